/*
 * Opens a profile's sync database and reads or writes its account row and staff outbox. Each
 * opening creates missing tables and then brings older files up to the current form, so the other
 * functions can count on the current columns and constraints. Device tokens and staff passwords
 * are protected on their way into a column and turned back on their way out, with the empty text
 * passing through unchanged. The overloads that take a folder open a connection of their own,
 * while those that take a connection work on the caller's.
 */
#include "unified/sync_db.hpp"

#include <string_view>
#include <system_error>

#include "client/http_client.hpp"
#include "lib/platform/protect.hpp"
#include "stock/errors.hpp"
#include "stock/system_errors.hpp"
#include "stock/text.hpp"
#include "unified/profiles.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 4000;

// secure_delete: a token or password replaced or deleted is overwritten in the file, not left
// in a free slot of its page.
constexpr const char* kSchema = R"sql(PRAGMA synchronous=FULL;
PRAGMA secure_delete=ON;
CREATE TABLE IF NOT EXISTS account(
  id INTEGER PRIMARY KEY CHECK(id=1),
  base_url TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  phone TEXT NOT NULL,
  shop_name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  login TEXT NOT NULL,
  user_name TEXT NOT NULL,
  owner_name TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_token TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0,
  pending_approvals INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  ts INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS staff_outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  login TEXT NOT NULL,
  name TEXT NOT NULL,
  password TEXT,
  enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS applied_events(
  event_id TEXT PRIMARY KEY);
)sql";

// One parked event per sender's login and id: another login's event under the same id is
// another event (see applied_key).
constexpr const char* kDeferredTable = R"sql(CREATE TABLE IF NOT EXISTS deferred_events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  author TEXT NOT NULL,
  login TEXT NOT NULL,
  ts INTEGER NOT NULL,
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT '',
  UNIQUE(login, event_id));
)sql";

// Parked events of older files lack the sender's role, which the retry needs to judge them; the
// service's login "owner" has only ever stood for the owner's devices.
void add_deferred_role(db::Connection& conn) {
  db::Transaction tx(conn);
  // SQLite refuses to add a column that already exists, so this test lets the step run at every
  // opening. A table just made from kDeferredTable has the column and returns here, with nothing
  // changed and so nothing to commit.
  if (conn.prepare("SELECT 1 FROM pragma_table_info('deferred_events') WHERE name='role'").step()) {
    return;
  }
  // SQLite accepts a new NOT NULL column only with a non-null default. Parked rows from other
  // logins therefore keep an empty role, and only those of "owner" are filled in.
  conn.exec_batch(
      "ALTER TABLE deferred_events ADD COLUMN role TEXT NOT NULL DEFAULT '';"
      "UPDATE deferred_events SET role='owner' WHERE login='owner';");
  tx.commit();
}

// Older files keep one parked event per id, whoever sent it. SQLite cannot drop an inline
// UNIQUE, so the table is built again under the newer constraint, its rows and ids kept, in one
// transaction.
void key_deferred_by_sender(db::Connection& conn) {
  db::Transaction tx(conn);
  // Joins the column names of each unique index: the older constraint gives "event_id", while the
  // newer one covers two columns and gives a longer text that does not match.
  const bool keyed_by_id =
      conn.prepare(
              "SELECT 1 FROM pragma_index_list('deferred_events') l WHERE l.\"unique\" AND "
              "(SELECT group_concat(name) FROM pragma_index_info(l.name))='event_id'")
          .step();
  if (!keyed_by_id) return;
  // The old table must give up its name first, or the IF NOT EXISTS in kDeferredTable would find
  // it and create nothing.
  conn.exec_batch("ALTER TABLE deferred_events RENAME TO deferred_events_by_id;");
  conn.exec_batch(kDeferredTable);
  // The copy names role, so add_deferred_role must have run before. Keeping the ids also keeps the
  // parked order, and AUTOINCREMENT goes on above the highest id copied.
  conn.exec_batch(
      "INSERT INTO deferred_events(id, event_id, kind, author, login, ts, payload, attempts, role) "
      "SELECT id, event_id, kind, author, login, ts, payload, attempts, role "
      "FROM deferred_events_by_id ORDER BY id;"
      "DROP TABLE deferred_events_by_id;");
  tx.commit();
}

void update_existing_row(db::Connection& conn, const fs::path& folder, const AccountRowValues& v,
                         const std::string& shop_name) {
  // The row may only be refreshed for the identity it already holds. Shop id, role and login are
  // therefore compared here and left out of the UPDATE, so a binding to another account cannot
  // take over this profile's queued events and cursor.
  std::optional<AccountIdentity> stored = read_account_identity(folder);
  if (!stored || identity_differs(*stored, AccountIdentity{v.shop_id, v.role, v.login})) {
    throw Refusal("Profil incohérent");
  }
  conn.execute(
      "UPDATE account SET base_url=?, phone=?, shop_name=?, user_name=?, owner_name=?, "
      "device_id=?, device_token=?, revoked=0 WHERE id=1",
      v.base_url, v.phone, shop_name, v.user_name, v.owner_name, v.device_id,
      seal_device_token(v.device_token));
}

void insert_new_row(db::Connection& conn, const AccountRowValues& v, const std::string& shop_name) {
  // The table can hold a single row, with id 1. Looking first turns a second binding into a
  // readable refusal instead of a constraint error from the INSERT.
  if (conn.prepare("SELECT 1 FROM account").step()) throw Refusal("Coffre déjà attribué");
  conn.execute(
      "INSERT INTO account(id, base_url, shop_id, phone, shop_name, role, login, user_name, "
      "owner_name, device_id, device_token, cursor, last_sync, revoked) "
      "VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)",
      v.base_url, v.shop_id, v.phone, shop_name, v.role, v.login, v.user_name, v.owner_name,
      v.device_id, seal_device_token(v.device_token));
}

// A file written before the token was protected holds it in clear: it is rewritten protected the
// first time the file is opened.
void protect_clear_token(db::Connection& conn) {
  // The token is copied out so that the inner block can end the SELECT before the UPDATE writes
  // the same row. Once rewritten, the token has the protected form and later openings skip it; an
  // empty token is skipped as well.
  std::optional<std::string> clear;
  {
    db::Statement st = conn.prepare("SELECT device_token FROM account WHERE id=1");
    if (st.step() && !st.text(0).empty() && !platform::is_protected_form(st.text(0))) {
      clear = st.text(0);
    }
  }
  if (clear) {
    conn.execute("UPDATE account SET device_token=? WHERE id=1", seal_device_token(*clear));
  }
}

}  // namespace

// NULL stays NULL and the empty text stays empty: neither is a secret, and the push leaves both
// out.
std::optional<std::string> protect_staff_password(const std::optional<std::string>& password) {
  if (!password || password->empty()) return password;
  return platform::protect_secret(*password);
}

db::Connection open_sync_db(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists is not an error here; only a real failure to create it sets the
  // code and becomes a refusal.
  fs::create_directories(folder, error);
  if (error) throw Refusal(file_failure_sentence(error, "dossier du profil", folder, "réessayez"));
  db::Connection conn(folder / kSyncDatabaseFile,
                      db::OpenOptions{.busy_timeout_ms = kBusyTimeoutMs});
  conn.exec_batch(kSchema);
  conn.exec_batch(kDeferredTable);
  protect_clear_token(conn);
  // This step comes before key_deferred_by_sender, whose copy reads the role column.
  add_deferred_role(conn);
  key_deferred_by_sender(conn);
  return conn;
}

bool is_linked_online(const fs::path& folder) {
  db::Connection conn = open_sync_db(folder);
  // The token can be tested for emptiness without turning it back, because seal_device_token
  // leaves an empty token empty and protects any other.
  return conn
      .query("SELECT 1 FROM account WHERE id=1 AND revoked=0 AND device_token<>'' AND base_url=?",
             cloud::builtin_base_url())
      .step();
}

void store_account_row(const fs::path& folder, const AccountRowValues& values, bool existing) {
  db::Connection conn = open_sync_db(folder);
  // A shop name of only spaces trims to nothing, so the owner name takes its place, untrimmed at
  // this point.
  std::string shop_name = trim_unicode(values.shop_name);
  if (shop_name.empty()) shop_name = values.owner_name;
  if (existing) {
    update_existing_row(conn, folder, values, shop_name);
  } else {
    insert_new_row(conn, values, shop_name);
  }
  store_account_info(conn, shop_name);
}

std::string seal_device_token(const std::string& token) {
  if (token.empty()) return token;
  return platform::protect_secret(token);
}

std::string open_device_token(const std::string& stored) {
  // The form of the stored text decides, so clear and protected tokens can both be read without a
  // separate marker. The empty token of a disconnected device also comes back unchanged if it
  // lacks the protected form.
  if (!platform::is_protected_form(stored)) return stored;
  return platform::unprotect_secret(stored);
}

void store_account_info(db::Connection& conn, const std::optional<std::string>& shop_name) {
  // None and blank both leave the stored name alone, so an answer without a usable shop name
  // cannot erase a known one. Without an account row the UPDATE matches nothing.
  if (!shop_name) return;
  std::string trimmed = trim_unicode(*shop_name);
  if (trimmed.empty()) return;
  conn.execute("UPDATE account SET shop_name=? WHERE id=1", trimmed);
}

// Works on the caller's connection, so the queued row belongs to whatever transaction the caller
// has open there. Each call adds a row, even for a login already queued, and the id order keeps
// the later change after the earlier one.
void queue_staff_update(db::Connection& sync, const std::string& login, const std::string& name,
                        const std::optional<std::string>& password, bool enabled) {
  sync.execute("INSERT INTO staff_outbox(login, name, password, enabled) VALUES(?,?,?,?)", login,
               name, protect_staff_password(password), enabled ? 1 : 0);
}

void queue_staff_update(const fs::path& folder, const std::string& login, const std::string& name,
                        const std::optional<std::string>& password, bool enabled) {
  db::Connection sync = open_sync_db(folder);
  queue_staff_update(sync, login, name, password, enabled);
}

// Reading removes nothing, so the same rows come back until they are deleted elsewhere. If one
// password fails to turn back, the exception discards the rows gathered so far and the caller gets
// no partial batch.
std::vector<StaffUpdateRow> read_staff_outbox(db::Connection& sync) {
  std::vector<StaffUpdateRow> rows;
  // LIMIT 30 is kStaffBatchSize.
  db::Statement st = sync.prepare(
      "SELECT id, login, name, password, enabled FROM staff_outbox ORDER BY id ASC LIMIT 30");
  while (st.step()) {
    StaffUpdateRow row{st.int64(0), st.text(1), st.text(2), std::nullopt, st.int64(4) != 0};
    // NULL leaves the password as none, meaning no change, while an empty text becomes an empty
    // password. The empty text was stored unprotected, so it must not be passed to
    // unprotect_secret.
    if (!st.is_null(3)) {
      std::string stored = st.text(3);
      row.password = stored.empty() ? stored : platform::unprotect_secret(stored);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<StaffUpdateRow> read_staff_outbox(const fs::path& folder) {
  db::Connection sync = open_sync_db(folder);
  return read_staff_outbox(sync);
}

std::string account_login(db::Connection& sync) {
  db::Statement st = sync.prepare("SELECT login FROM account WHERE id=1");
  return st.step() ? st.text(0) : std::string();
}

}  // namespace kuv::unified
