/*
 * Ties SQLite handles to C++ scope. A Connection lends compiled statements out of a cache; a
 * Statement binds, steps and reads its row, and its destructor hands the handle back to the
 * connection that lent it, so statements must end before their connection does. Engine errors that
 * are reported pass through one function, which throws StoreError with a sentence and the code.
 * Transaction builds on this: an exception before commit() has finished unwinds into its rollback.
 */
#include "stock/db.hpp"

#include "lib/platform/private_files.hpp"
#include "stock/system_errors.hpp"

namespace kuv::db {

namespace {
constexpr const char* kNoRowMessage = "Enregistrement introuvable.";

// The engine's failures reach the shopkeeper: known ones in French, naming the database's folder.
[[noreturn]] void throw_engine_failure(int code, const std::string& message,
                                       const std::filesystem::path& database) {
  throw StoreError(engine_failure_sentence(code, message, database.parent_path()), code);
}
}  // namespace

[[noreturn]] void fail_no_row() {
  throw StoreError(kNoRowMessage, SQLITE_NOTFOUND);
}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  // The moved-from statement must forget the handle, or both destructors would put it in the cache
  // and it would later be finalized twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // An unfinished SELECT keeps its read open until the reset, even when the caller stopped at the
  // first row. Clearing the bindings then leaves the next borrower with NULL parameters instead of
  // this caller's values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  owner_->give_back(std::move(sql_), stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) owner_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so a temporary string may be
  // bound and gone before the first step.
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) owner_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) owner_->fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  owner_->fail(rc);
}

int Statement::run() {
  while (step()) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection; a SELECT does
  // not reset that number, so the answer has meaning only after a change.
  return sqlite3_changes(owner_->db_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  return std::string(text_view(column));
}

std::string_view Statement::text_view(int column) const {
  // The text is fetched before its byte count because fetching may convert the value, and the
  // count must describe the converted form. A NULL column reads as empty text; is_null tells the
  // two apart.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Connection::Connection(const std::filesystem::path& path, OpenOptions options) {
  int flags =
      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
      (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message and has to be
    // closed; without one, only the code's general text is left.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw_engine_failure(rc, message, path);
  }
  // The engine writes a new database at its first change with the process's default mode: one
  // that others could read is made the user's alone whenever it is opened for writing (SQLite
  // gives its journals the mode of their database).
  if (!options.read_only) platform::make_file_private(path);
  // Codes stay primary ones: a busy database answers 5 (SQLITE_BUSY), not a variant such as 261,
  // which is 5 + 256.
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection::~Connection() {
  // Cached statements are finalized first, since sqlite3_close_v2 keeps the database open for as
  // long as one of them remains.
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      Statement st(this, std::move(it->first), it->second);
      // The entry leaves the cache while it is lent, so preparing the same text again during that
      // time compiles a second handle and the two do not disturb each other's rows.
      cache_.erase(it);
      return st;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(this, std::string(sql), stmt);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  cache_.emplace_front(std::move(sql), stmt);
  // Returned statements enter at the front, so the back holds the one unused for longest: the 17th
  // handed back pushes it out.
  while (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

void Connection::exec_batch(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // The message is copied before its buffer is freed, because the throw still needs it.
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw_engine_failure(rc, message, database_path());
  }
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::filesystem::path Connection::database_path() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? std::filesystem::path(name) : std::filesystem::path();
}

void Connection::fail(int code) const {
  const char* message = sqlite3_errmsg(db_);
  throw_engine_failure(code, message ? message : sqlite3_errstr(code), database_path());
}

Transaction::Transaction(Connection& conn) : conn_(conn) {
  conn_.exec_batch("BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (done_) return;
  // A failed statement may already have ended the transaction; the rollback then has nothing
  // to undo and its error says only that.
  if (conn_.in_transaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  conn_.exec_batch("COMMIT");
  // Reached only when COMMIT succeeded. If it throws, for instance on a busy database, done_ stays
  // false and the destructor rolls back.
  done_ = true;
}

}  // namespace kuv::db
