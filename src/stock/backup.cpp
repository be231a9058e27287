/*
 * Copies the live database under a temporary name, checks that copy, and only then renames it to
 * the day's file. A failure before the rename leaves the earlier copy of the day in place, and the
 * guard object removes the temporary file.
 */
#include "stock/backup.hpp"

#include <system_error>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/store.hpp"
#include "stock/system_errors.hpp"
#include "stock/text.hpp"

namespace kuv {

namespace fs = std::filesystem;

namespace {

std::string local_date(db::Connection& conn) {
  db::Statement st = conn.prepare("SELECT strftime('%Y-%m-%d','now','localtime')");
  if (!st.step()) db::fail_no_row();
  return st.text(0);
}

// Removes the temporary file of a copy that did not reach its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    // A leftover costs only disk space; the next opening removes it.
    if (!kept_) remove_temporary(path_);
  }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

void daily_backup(db::Connection& conn, const fs::path& folder, bool force) {
  const fs::path day_file = folder / ("stock-" + local_date(conn) + ".sqlite3");
  if (!force && fs::exists(day_file)) return;

  // Written in the destination folder, so the rename stays on one file system and needs no second
  // copy.
  TemporaryFile tmp(folder / (new_session_key() + ".tmp"));
  if (!is_valid_utf8(tmp.path().string())) throw Refusal("Dossier invalide");
  vacuum_into(conn, tmp.path().string());
  {
    // This scope closes the copy before it is renamed.
    db::Connection copy(tmp.path(), db::OpenOptions{.read_only = true});
    db::Statement check = copy.prepare("PRAGMA integrity_check");
    if (!check.step() || check.text(0) != "ok") throw Refusal("Copie invalide");
  }
  std::error_code error;
  fs::rename(tmp.path(), day_file, error);
  if (error) throw Refusal(file_failure_sentence(error, "dossier", folder, "réessayez"));
  // Reached only after the rename, when the temporary name no longer holds the copy.
  tmp.keep();
}

}  // namespace kuv
