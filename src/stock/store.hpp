#pragma once
// The shop store of one profile: its database behind a single-writer lock, and the working
// session that goes with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/file_lock.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"

namespace kuv {

// The cashier part of a session.
struct CashierIdentity {
  std::string login;
  std::string label;  // the author label, "Name (@login)"
  std::int64_t revision = 0;
};

struct Session {
  std::string key;  // empty: no session
  std::optional<CashierIdentity> cashier;
  Clock::Instant last_use{};
};

// An empty session whose last use is now.
Session new_session();

// The open database of a profile folder. The lock is declared first so that it outlives the
// connection: the folder stays locked until the database is closed.
struct ShopStore {
  platform::LockFile lock;
  db::Connection db;
  std::filesystem::path folder;
};

// Opens `stock.sqlite3` in the folder: creates the folder, locks `run.lock`, checks an existing
// database, takes the one-time copies before upgrades and creates the whole schema. Throws
// std::runtime_error (Refusal or StoreError) whose text is meant for the user; nothing stays
// open after a failure.
std::unique_ptr<ShopStore> open_shop_store(const std::filesystem::path& folder);

// The shared record of the open store (or the text of its open error) and the session.
struct Local {
  std::unique_ptr<ShopStore> store;
  std::string open_error;
  Session session;

  // Opens the folder's store; a failure is kept as the open error every op answers.
  static Local open(const std::filesystem::path& folder);
};

// The one Local of the program, with the mutex every command, account operation and sync round
// takes around it. The shell owns it.
struct SharedLocal {
  std::mutex mutex;
  Local local;
};

// "VACUUM INTO ?" with the path bound as text.
void vacuum_into(db::Connection& conn, const std::string& path);
// Removes the temporary file of a copy that did not reach its final name, and the journal the
// engine may have left beside it; a file that cannot be removed is left.
void remove_temporary(const std::filesystem::path& tmp);
// The first row of "PRAGMA quick_check" on the given connection.
std::string copy_quick_check(db::Connection& conn);

}  // namespace kuv
