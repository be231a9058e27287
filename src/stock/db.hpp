#pragma once
// A thin layer over the SQLite C API: a connection with a small cache of prepared statements,
// statements with typed binding and row reading, and a transaction guard that rolls back
// unless committed. Every value reaches SQL through a bound parameter.
//
// Threading: a Connection is used by one thread at a time (the callers hold the Local mutex);
// it is opened without SQLite's own mutex.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stock/errors.hpp"

namespace kuv::db {

class Connection;

// A prepared statement borrowed from its connection's cache. When it goes out of scope it is
// reset and handed back to the cache, so the next prepare of the same text skips the compile.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is there, false when the statement is done.
  bool step();
  // Runs the statement to its end and answers the number of rows it changed.
  int run();

  int column_count() const;
  std::string column_name(int column) const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  // The same text without a copy, valid until the next step or the statement's end.
  std::string_view text_view(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

  Connection* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

struct OpenOptions {
  bool read_only = false;
  int busy_timeout_ms = 5000;
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheSize = 16;

  // Opens (and, unless read-only, creates) the database; file names may be URIs.
  explicit Connection(const std::filesystem::path& path, OpenOptions options = {});
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Compiles, or takes from the cache, the statement of this text.
  Statement prepare(std::string_view sql);

  template <typename... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    st.bind_all(args...);
    return st;
  }

  // Runs one statement with its parameters and answers the number of rows it changed.
  template <typename... Args>
  int execute(std::string_view sql, const Args&... args) {
    return query(sql, args...).run();
  }

  // Runs a batch of statements without parameters (schema text).
  void exec_batch(const std::string& sql);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  [[noreturn]] void fail(int code) const;
  // The file of the main database, empty for one in memory.
  std::filesystem::path database_path() const;

 private:
  friend class Statement;
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recently used first
};

// BEGIN DEFERRED on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// The failure of a query that had to find a row and found none.
[[noreturn]] void fail_no_row();

}  // namespace kuv::db
