#include "stock/store.hpp"

#include <regex>
#include <system_error>

#include "lib/platform/private_files.hpp"
#include "stock/errors.hpp"
#include "stock/schema.hpp"
#include "stock/system_errors.hpp"
#include "stock/text.hpp"

namespace kuv {

namespace fs = std::filesystem;

namespace {

const char* const kDatabaseFile = "stock.sqlite3";
const char* const kLockFile = "run.lock";
const char* const kDamaged = "Base endommagée. Utilisez une sauvegarde.";

// Names of the copies a shop leaves beside its database: the day's copies and the one-time
// copies taken before upgrades.
const std::regex kDatedCopy(R"(stock-\d{4}-\d{2}-\d{2}\.sqlite3)");
const std::regex kOneTimeCopy(R"(avant-[a-z0-9-]+\.sqlite3)");
// The temporary file of a dated copy (a random session key) and its journal.
const std::regex kDatedCopyTemporary(R"([0-9a-f]{64}\.tmp(-journal)?)");

bool any_file_named(const fs::path& folder, const std::regex& pattern) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (std::regex_match(it->path().filename().string(), pattern)) return true;
  }
  return false;
}

bool holds_copies_of_a_shop(const fs::path& folder) {
  return any_file_named(folder, kDatedCopy) || any_file_named(folder, kOneTimeCopy);
}

// A dated copy that a kill interrupted leaves its full-size temporary file behind. The caller
// holds the folder's lock, so no copy of this folder is in progress anywhere.
void remove_interrupted_dated_copies(const fs::path& folder) {
  std::vector<fs::path> leftovers;
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (std::regex_match(it->path().filename().string(), kDatedCopyTemporary)) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& leftover : leftovers) {
    std::error_code ignored;  // one left now is removed at the next opening
    fs::remove(leftover, ignored);
  }
}

bool has_shop_schema(db::Connection& conn) {
  return conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='products'").step();
}

std::string first_row_text(db::Connection& conn, const char* sql) {
  db::Statement st = conn.prepare(sql);
  return st.step() ? st.text(0) : std::string();
}

void rename_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    throw Refusal(file_failure_sentence(error, "dossier", from.parent_path(), "relancez KUV POS"));
  }
}

// Writes a copy under its .tmp name. A copy that fails here removes its own temporary file, so
// that the next opening simply tries again: the leftover rules below are for a copy that a
// crash interrupted, which could not clean up after itself.
void write_temporary(db::Connection& conn, const fs::path& tmp, const fs::path& final_path) {
  if (!is_valid_utf8(tmp.string())) throw Refusal("Chemin invalide");
  try {
    vacuum_into(conn, tmp.string());
  } catch (const StoreError& e) {
    remove_temporary(tmp);
    if ((e.code() & 0xff) == SQLITE_FULL) {
      throw Refusal("Plus de place sur le disque du dossier « " + tmp.parent_path().string() +
                    " » pour la copie de sécurité " + final_path.filename().string() +
                    ". Libérez de la place, puis relancez KUV POS.");
    }
    throw;
  }
}

// Writes the copy under its .tmp name, then gives it the final name.
void write_copy(db::Connection& conn, const fs::path& tmp, const fs::path& final_path) {
  write_temporary(conn, tmp, final_path);
  try {
    rename_file(tmp, final_path);
  } catch (...) {
    remove_temporary(tmp);
    throw;
  }
}

void take_upgrade_copies(db::Connection& conn, const fs::path& folder) {
  if (!fs::exists(folder / "avant-commerce-cloud.sqlite3")) {
    if (fs::exists(folder / "avant-commerce-cloud.tmp")) {
      throw Refusal("Sauvegarde interrompue. Vérifiez avant-commerce-cloud.tmp.");
    }
    write_copy(conn, folder / "avant-commerce-cloud.tmp", folder / "avant-commerce-cloud.sqlite3");
  }

  bool has_label_codes =
      conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='label_codes'").step();
  if (!has_label_codes && !fs::exists(folder / "avant-codes-110.sqlite3")) {
    if (fs::exists(folder / "avant-codes-110.tmp")) {
      throw Refusal("Vérifiez la copie avant-codes-110.tmp avant de poursuivre.");
    }
    write_copy(conn, folder / "avant-codes-110.tmp", folder / "avant-codes-110.sqlite3");
  }

  const fs::path sharing = folder / "avant-partage-120.sqlite3";
  if (!fs::exists(sharing)) {
    const fs::path tmp = folder / "avant-partage-120.tmp";
    if (!is_valid_utf8(tmp.string())) throw Refusal("Chemin invalide");
    // A leftover from an interrupted copy holds nothing worth keeping: the database it came
    // from is still here.
    fs::remove(tmp);
    write_temporary(conn, tmp, sharing);
    {
      db::Connection copy(tmp, db::OpenOptions{.read_only = true});
      if (copy_quick_check(copy) != "ok") throw Refusal("Copie de sécurité 1.2.0 invalide");
    }
    rename_file(tmp, sharing);
  }
}

// A file too damaged for the check to run at all is as damaged as one the check refuses.
bool passes_quick_check(db::Connection& conn) {
  try {
    return copy_quick_check(conn) == "ok";
  } catch (const StoreError& e) {
    if (e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB) return false;
    throw;
  }
}

}  // namespace

Session new_session() {
  return Session{"", std::nullopt, active_clock().now()};
}

void remove_temporary(const fs::path& tmp) {
  std::error_code ignored;  // nothing more can be done about a file we could not even remove
  fs::remove(tmp, ignored);
  fs::remove(fs::path(tmp.string() + "-journal"), ignored);
}

void vacuum_into(db::Connection& conn, const std::string& path) {
  conn.execute("VACUUM INTO ?", path);
  platform::make_file_private(path);
}

std::string copy_quick_check(db::Connection& conn) {
  return first_row_text(conn, "PRAGMA quick_check");
}

std::unique_ptr<ShopStore> open_shop_store(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw Refusal(file_failure_sentence(error, "dossier de la boutique", folder, "réessayez"));
  }
  platform::make_folder_private(folder);

  platform::LockResult lock = [&] {
    try {
      return platform::lock_exclusive(folder / kLockFile);
    } catch (const std::system_error& e) {
      throw Refusal(
          file_failure_sentence(e.code(), "dossier de la boutique", folder, "relancez KUV POS"));
    }
  }();
  if (lock.outcome == platform::LockOutcome::kHeldElsewhere) {
    throw Refusal("Fermez la version précédente de KUV POS avant de continuer.");
  }
  if (lock.outcome == platform::LockOutcome::kLocked) remove_interrupted_dated_copies(folder);

  // Set-up is offered only to a folder that never held a shop. A database that was emptied, that
  // holds something else, or that is gone while its copies are still here must not become a new
  // empty shop: its first change would replace the day's copy, the only one left of that work.
  // Without any copy there is no such work to lose: a file that holds no shop yet (the engine
  // creates it empty the moment it opens it, so a first opening killed early leaves one) opens as
  // a new shop.
  const fs::path database = folder / kDatabaseFile;
  const bool existed = fs::exists(database);
  const bool beside_copies = holds_copies_of_a_shop(folder);
  if (!existed && beside_copies) throw Refusal(kDamaged);
  const bool emptied = existed && fs::file_size(database, error) == 0 && !error;
  if (emptied && beside_copies) throw Refusal(kDamaged);
  db::Connection conn(database);

  if (existed && !emptied) {
    if (!passes_quick_check(conn)) throw Refusal(kDamaged);
    if (has_shop_schema(conn)) {
      take_upgrade_copies(conn, folder);
    } else if (beside_copies) {
      throw Refusal(kDamaged);
    }
  }
  create_shop_schema(conn);
  platform::make_file_private(database);

  return std::unique_ptr<ShopStore>(new ShopStore{std::move(lock.file), std::move(conn), folder});
}

Local Local::open(const fs::path& folder) {
  Local local;
  try {
    local.store = open_shop_store(folder);
  } catch (const std::exception& e) {
    local.open_error = e.what();
  }
  local.session = new_session();
  return local;
}

}  // namespace kuv
