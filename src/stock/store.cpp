#include "stock/store.hpp"

#include <system_error>

#include "stock/errors.hpp"
#include "stock/schema.hpp"
#include "stock/text.hpp"

namespace kuv {

namespace fs = std::filesystem;

namespace {

const char* const kDatabaseFile = "stock.sqlite3";
const char* const kLockFile = "run.lock";

std::string first_row_text(db::Connection& conn, const char* sql) {
  db::Statement st = conn.prepare(sql);
  return st.step() ? st.text(0) : std::string();
}

void rename_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) throw std::runtime_error(error.message());
}

// Writes the copy under its .tmp name, then gives it the final name.
void write_copy(db::Connection& conn, const fs::path& tmp, const fs::path& final_path) {
  if (!is_valid_utf8(tmp.string())) throw Refusal("Chemin invalide");
  vacuum_into(conn, tmp.string());
  rename_file(tmp, final_path);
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
    vacuum_into(conn, tmp.string());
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

void vacuum_into(db::Connection& conn, const std::string& path) {
  conn.execute("VACUUM INTO ?", path);
}

std::string copy_quick_check(db::Connection& conn) {
  return first_row_text(conn, "PRAGMA quick_check");
}

std::unique_ptr<ShopStore> open_shop_store(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error(error.message());

  platform::LockResult lock = platform::lock_exclusive(folder / kLockFile);
  if (lock.outcome == platform::LockOutcome::kHeldElsewhere) {
    throw Refusal("Fermez la version précédente de KUV POS avant de continuer.");
  }

  const fs::path database = folder / kDatabaseFile;
  bool existed = fs::exists(database);
  db::Connection conn(database);

  if (existed) {
    if (!passes_quick_check(conn)) throw Refusal("Base endommagée. Utilisez une sauvegarde.");
    take_upgrade_copies(conn, folder);
  }
  create_shop_schema(conn);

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
