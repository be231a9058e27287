// The embedded CloudStore: one SQLite file shared by every server thread through one writing
// connection and a mutex. SQLite lets one writer in at a time anyway, and the slow part of a
// request (Argon2id) happens before the store is called, so the mutex costs little and keeps the
// transactions simple: nothing else can touch the file between a read and the write it decides.
// Pulls, which may read much, run on reading connections beside the writer.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "service/event_forms.hpp"
#include "service/store.hpp"
#include "stock/db.hpp"
#include "unified/till_form.hpp"

namespace kuv::cloud {

namespace {

constexpr int kBusyTimeoutMs = 5000;

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS shops(
  id TEXT PRIMARY KEY,
  phone TEXT NOT NULL,
  phone_key TEXT NOT NULL UNIQUE,
  shop_name TEXT NOT NULL,
  owner_name TEXT NOT NULL,
  owner_hash TEXT NOT NULL,
  recovery_hash TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cashiers(
  shop TEXT NOT NULL REFERENCES shops(id),
  login TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  hash TEXT,
  PRIMARY KEY(shop, login)
);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  shop TEXT NOT NULL REFERENCES shops(id),
  role TEXT NOT NULL CHECK(role IN ('owner', 'cashier')),
  login TEXT NOT NULL,
  user_name TEXT NOT NULL,
  label TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0 CHECK(revoked IN (0, 1))
);
CREATE INDEX IF NOT EXISTS devices_by_shop ON devices(shop);
CREATE TABLE IF NOT EXISTS invitations(
  code_hash TEXT PRIMARY KEY,
  shop TEXT NOT NULL REFERENCES shops(id),
  login TEXT NOT NULL,
  expires INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0 CHECK(used IN (0, 1))
);
CREATE TABLE IF NOT EXISTS approvals(
  id TEXT PRIMARY KEY,
  shop TEXT NOT NULL REFERENCES shops(id),
  label TEXT NOT NULL,
  verify_code TEXT NOT NULL,
  candidate_hash TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending', 'approved', 'refused')),
  expires INTEGER NOT NULL,
  device TEXT REFERENCES devices(id),
  replaces_hash TEXT,
  source TEXT
);
CREATE INDEX IF NOT EXISTS approvals_by_shop ON approvals(shop, status, expires);
CREATE TABLE IF NOT EXISTS events(
  shop TEXT NOT NULL REFERENCES shops(id),
  seq INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ts INTEGER,
  payload TEXT NOT NULL,
  author TEXT NOT NULL,
  login TEXT NOT NULL,
  device TEXT NOT NULL REFERENCES devices(id),
  role TEXT,
  cashier_payload TEXT,
  UNIQUE(shop, seq),
  UNIQUE(shop, login, event_id)
);
CREATE INDEX IF NOT EXISTS events_by_device ON events(shop, device, seq);
DROP TABLE IF EXISTS shop_usage;
CREATE TABLE IF NOT EXISTS shop_storage(
  shop TEXT PRIMARY KEY REFERENCES shops(id),
  bytes INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  minute_events INTEGER NOT NULL
);
DROP TABLE IF EXISTS login_failures;
CREATE TABLE IF NOT EXISTS attempts(
  id INTEGER PRIMARY KEY,
  phone_key TEXT NOT NULL,
  login TEXT NOT NULL,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_by_key ON attempts(phone_key, scope, login, source);
CREATE INDEX IF NOT EXISTS attempts_by_time ON attempts(at);
)SQL";

// Columns that files written before them lack; each is added, then filled, at the next opening.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"approvals", "replaces_hash", "TEXT"},
    {"approvals", "source", "TEXT"},
    {"events", "role", "TEXT"},
    {"events", "cashier_payload", "TEXT"},
};

// BEGIN IMMEDIATE takes the write lock at once, so a transaction that reads and then writes
// never fails half-way on a lock another process took in between.
class WriteTransaction {
 public:
  explicit WriteTransaction(db::Connection& conn) : conn_(conn) {
    conn_.exec_batch("BEGIN IMMEDIATE");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (!done_ && conn_.in_transaction()) {
      sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  void commit() {
    conn_.exec_batch("COMMIT");
    done_ = true;
  }

 private:
  db::Connection& conn_;
  bool done_ = false;
};

const char* scope_name(FailureScope scope) {
  switch (scope) {
    case FailureScope::kLogin:
      return "login";
    case FailureScope::kRecovery:
      return "recovery";
    case FailureScope::kRegistration:
      return "registration";
    case FailureScope::kApproval:
      break;
  }
  return "approval";
}

std::optional<std::string> optional_text(const db::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.text(column);
}

std::optional<std::int64_t> optional_int(const db::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.int64(column);
}

// What one stored event takes: its texts (the id twice, since the index that keeps it unique
// per shop holds a copy) and a fixed overhead for its row and index entries.
std::int64_t stored_event_bytes(std::string_view event_id, std::string_view kind,
                                std::string_view author, std::string_view login,
                                std::string_view payload, std::string_view cashier_payload) {
  return static_cast<std::int64_t>(2 * event_id.size() + kind.size() + author.size() +
                                   login.size() + payload.size() + cashier_payload.size()) +
         kEventRowOverheadBytes;
}

// Adds the virtual-machine steps a statement takes while it lives to `total`: the engine's own
// measure of the rows it walked, those its WHERE passed over included.
class StepCount {
 public:
  StepCount(const db::Statement& st, std::int64_t& total) : st_(st), total_(total) {
    sqlite3_stmt_status(st_.raw(), SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  StepCount(const StepCount&) = delete;
  StepCount& operator=(const StepCount&) = delete;
  ~StepCount() { total_ += sqlite3_stmt_status(st_.raw(), SQLITE_STMTSTATUS_VM_STEP, 1); }

 private:
  const db::Statement& st_;
  std::int64_t& total_;
};

constexpr const char* kShopColumns =
    "SELECT id, phone, phone_key, shop_name, owner_name, owner_hash, recovery_hash, created "
    "FROM shops ";

ShopRecord read_shop(const db::Statement& st) {
  return ShopRecord{st.text(0), st.text(1), st.text(2), st.text(3),
                    st.text(4), st.text(5), st.text(6), st.int64(7)};
}

constexpr const char* kDeviceColumns =
    "SELECT id, shop, role, login, user_name, label, created, last_seen, revoked FROM devices ";

DeviceRecord read_device(const db::Statement& st) {
  return DeviceRecord{st.text(0), st.text(1),  st.text(2),  st.text(3),      st.text(4),
                      st.text(5), st.int64(6), st.int64(7), st.int64(8) != 0};
}

class SqliteStore final : public CloudStore {
 public:
  SqliteStore(const std::filesystem::path& file, SqliteStoreOptions options)
      : file_(file),
        options_(std::move(options)),
        folder_(std::filesystem::absolute(file).parent_path()),
        conn_(file, db::OpenOptions{.read_only = false, .busy_timeout_ms = kBusyTimeoutMs}) {
    // journal_mode answers a row; the batch runner ignores it.
    conn_.exec_batch("PRAGMA journal_mode=WAL");
    conn_.exec_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
    add_missing_columns();
    key_events_by_sender();
    conn_.exec_batch(kSchema);
    // The write-ahead log is copied back into the database by a thread of its own, so that no
    // request waits behind the copy of what a large push wrote (the automatic checkpoint runs
    // inside whichever commit passes its threshold, under the store's lock).
    conn_.exec_batch("PRAGMA wal_autocheckpoint=0;");
    checkpointer_ = std::thread([this, file] { checkpoint_until_stopped(file); });
  }

  ~SqliteStore() override {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    checkpointer_.join();
  }

  VolumeSpace volume_space() override {
    if (options_.volume) return options_.volume();
    std::error_code ec;
    std::filesystem::space_info space = std::filesystem::space(folder_, ec);
    if (ec) return {};
    return VolumeSpace{space.available, space.capacity};
  }

  bool create_shop(const ShopRecord& shop, const DeviceRecord& device,
                   const std::string& token_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    int inserted = conn_.execute(
        "INSERT INTO shops(id, phone, phone_key, shop_name, owner_name, owner_hash, "
        "recovery_hash, created) VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(phone_key) DO NOTHING",
        shop.id, shop.phone, shop.phone_key, shop.shop_name, shop.owner_name, shop.owner_hash,
        shop.recovery_hash, shop.created);
    if (inserted == 0) return false;
    insert_device(device, token_hash);
    tx.commit();
    return true;
  }

  std::optional<ShopRecord> shop_by_phone(std::string_view phone_key) override {
    std::lock_guard lock(mutex_);
    auto st = conn_.query(std::string(kShopColumns) + "WHERE phone_key=?", phone_key);
    if (!st.step()) return std::nullopt;
    return read_shop(st);
  }

  std::optional<ShopRecord> shop_by_id(std::string_view shop_id) override {
    std::lock_guard lock(mutex_);
    return find_shop(conn_, shop_id);
  }

  std::optional<CashierRecord> find_cashier(std::string_view shop_id,
                                            std::string_view login) override {
    std::lock_guard lock(mutex_);
    return cashier_row(shop_id, login);
  }

  void link_device(DeviceRecord& device, const std::string& token_hash,
                   const std::optional<std::string>& replaces_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    link(device, token_hash, replaces_hash);
    tx.commit();
  }

  bool recover_owner(const std::string& shop_id, const std::string& expected_recovery_hash,
                     const std::string& owner_hash, const std::string& recovery_hash,
                     DeviceRecord& device, const std::string& token_hash,
                     const std::optional<std::string>& replaces_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    int changed = conn_.execute(
        "UPDATE shops SET owner_hash=?, recovery_hash=? WHERE id=? AND recovery_hash=?", owner_hash,
        recovery_hash, shop_id, expected_recovery_hash);
    if (changed == 0) return false;
    link(device, token_hash, replaces_hash);
    revoke_other_owner_devices(shop_id, device.id);
    end_open_approvals(shop_id);
    tx.commit();
    return true;
  }

  AttemptDecision begin_attempt(const AttemptKey& key, std::int64_t now, std::int64_t window,
                                std::int64_t per_source) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    conn_.execute("DELETE FROM attempts WHERE at<=?", now - window);
    AttemptDecision decision;
    {
      auto st = conn_.query(
          "SELECT count(*) FROM attempts WHERE phone_key=? AND scope=? AND login=? AND source=?",
          key.phone_key, scope_name(key.scope), key.login, key.source);
      st.step();
      decision.allowed = st.int64(0) < per_source;
    }
    if (decision.allowed) {
      conn_.execute(
          "INSERT INTO attempts(phone_key, login, source, scope, at) VALUES(?, ?, ?, ?, ?)",
          key.phone_key, key.login, key.source, scope_name(key.scope), now);
      decision.id = sqlite3_last_insert_rowid(conn_.raw());
    }
    {
      auto st = conn_.query("SELECT count(*) FROM attempts WHERE phone_key=? AND scope=?",
                            key.phone_key, scope_name(key.scope));
      st.step();
      decision.phone_attempts = st.int64(0);
    }
    tx.commit();
    return decision;
  }

  void forget_attempt(std::int64_t id) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    conn_.execute("DELETE FROM attempts WHERE id=?", id);
    tx.commit();
  }

  std::optional<DeviceRecord> device_by_token(std::string_view token_hash) override {
    std::lock_guard lock(mutex_);
    auto st = conn_.query(std::string(kDeviceColumns) + "WHERE token_hash=?", token_hash);
    if (!st.step()) return std::nullopt;
    return read_device(st);
  }

  void touch(const Caller& caller) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    tx.commit();
  }

  void revoke_self(const Caller& caller) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    conn_.execute("UPDATE devices SET revoked=1 WHERE id=?", caller.device.id);
    tx.commit();
  }

  DeviceList list_devices(const Caller& caller) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    DeviceList list;
    {
      auto st = conn_.query(
          std::string(kDeviceColumns) + "WHERE shop=? AND revoked=0 ORDER BY created, id",
          caller.device.shop);
      while (st.step()) list.devices.push_back(read_device(st));
    }
    list.approvals = pending_approvals(caller.device.shop, caller.now);
    tx.commit();
    return list;
  }

  std::optional<int> revoke_device(const Caller& caller, std::string_view device_id) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    bool found;
    {
      auto st =
          conn_.query("SELECT 1 FROM devices WHERE id=? AND shop=?", device_id, caller.device.shop);
      found = st.step();
    }
    int revoked = 0;
    if (found) {
      revoked = conn_.execute("UPDATE devices SET revoked=1 WHERE id=? AND revoked=0", device_id);
    }
    tx.commit();
    if (!found) return std::nullopt;
    return revoked;
  }

  int revoke_other_devices(const Caller& caller) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    int revoked = conn_.execute("UPDATE devices SET revoked=1 WHERE shop=? AND id<>? AND revoked=0",
                                caller.device.shop, caller.device.id);
    tx.commit();
    return revoked;
  }

  void replace_recovery(const Caller& caller, const std::string& recovery_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    conn_.execute("UPDATE shops SET recovery_hash=? WHERE id=?", recovery_hash, caller.device.shop);
    tx.commit();
  }

  bool create_invitation(const Caller& caller, std::string_view login, const std::string& code_hash,
                         std::int64_t expires) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    auto cashier = cashier_row(caller.device.shop, login);
    bool invited = cashier && cashier->enabled;
    if (invited) {
      conn_.execute("INSERT INTO invitations(code_hash, shop, login, expires) VALUES(?, ?, ?, ?)",
                    code_hash, caller.device.shop, login, expires);
    }
    tx.commit();
    return invited;
  }

  std::optional<InvitationRecord> find_invitation(std::string_view code_hash) override {
    std::lock_guard lock(mutex_);
    return invitation_row(code_hash);
  }

  JoinOutcome join(std::string_view code_hash, std::int64_t now, const std::string& password_hash,
                   DeviceRecord& device, const std::string& token_hash,
                   const std::optional<std::string>& replaces_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    auto invitation = invitation_row(code_hash);
    if (!invitation || invitation->used || now >= invitation->expires ||
        invitation->shop != device.shop || invitation->login != device.login) {
      return JoinOutcome::kInvitationGone;
    }
    auto cashier = cashier_row(invitation->shop, invitation->login);
    if (!cashier || !cashier->enabled) return JoinOutcome::kCashierDisabled;
    conn_.execute("UPDATE invitations SET used=1 WHERE code_hash=?", code_hash);
    conn_.execute("UPDATE cashiers SET hash=? WHERE shop=? AND login=?", password_hash,
                  invitation->shop, invitation->login);
    link(device, token_hash, replaces_hash);
    tx.commit();
    return JoinOutcome::kJoined;
  }

  std::int64_t pending_approval_count(std::string_view shop_id, std::int64_t now,
                                      std::string_view source) override {
    std::lock_guard lock(mutex_);
    auto st = conn_.query(
        "SELECT count(*) FROM approvals WHERE shop=? AND status='pending' AND expires>? "
        "AND source IS NOT ?",
        shop_id, now, source);
    st.step();
    return st.int64(0);
  }

  bool create_approval(const ApprovalRecord& approval, std::int64_t now,
                       std::int64_t max_pending) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    conn_.execute("UPDATE approvals SET status=? WHERE shop=? AND source=? AND status='pending'",
                  kApprovalRefused, approval.shop, approval.source);
    if (pending_count(conn_, approval.shop, now) >= max_pending) return false;
    conn_.execute(
        "INSERT INTO approvals(id, shop, label, verify_code, candidate_hash, password_hash, "
        "status, expires, replaces_hash, source) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        approval.id, approval.shop, approval.label, approval.verify_code, approval.candidate_hash,
        approval.password_hash, approval.status, approval.expires, approval.replaces_hash,
        approval.source);
    tx.commit();
    return true;
  }

  bool decide_approval(const Caller& caller, std::string_view approval_id, bool approve) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    int decided = conn_.execute(
        "UPDATE approvals SET status=? WHERE id=? AND shop=? AND status='pending' AND expires>?",
        approve ? kApprovalApproved : kApprovalRefused, approval_id, caller.device.shop,
        caller.now);
    tx.commit();
    return decided > 0;
  }

  ClaimResult claim_approval(std::string_view approval_id, std::string_view candidate_hash,
                             std::int64_t now, const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    std::string shop, label, password_hash, status;
    std::optional<std::string> claimed_by, replaces_hash;
    {
      auto st = conn_.query(
          "SELECT shop, label, password_hash, status, device, replaces_hash FROM approvals "
          "WHERE id=? AND candidate_hash=? AND expires>?",
          approval_id, candidate_hash, now);
      if (!st.step()) return {};
      shop = st.text(0);
      label = st.text(1);
      password_hash = st.text(2);
      status = st.text(3);
      claimed_by = optional_text(st, 4);
      replaces_hash = optional_text(st, 5);
    }
    if (status == kApprovalPending) return {ClaimOutcome::kPending, std::nullopt};
    if (status != kApprovalApproved) return {};
    if (claimed_by) {
      // The approved answer may have been lost on its way: the same device is answered again.
      auto st = conn_.query(std::string(kDeviceColumns) + "WHERE id=? AND revoked=0", *claimed_by);
      if (!st.step()) return {};
      return {ClaimOutcome::kApproved, read_device(st)};
    }
    auto owner = find_shop(conn_, shop);
    if (!owner) return {};
    DeviceRecord device{device_id, shop, kOwnerRole, kOwnerLogin, owner->owner_name,
                        label,     now,  now,        false};
    conn_.execute("UPDATE shops SET owner_hash=? WHERE id=?", password_hash, shop);
    link(device, std::string(candidate_hash), replaces_hash);
    revoke_other_owner_devices(shop, device.id);
    conn_.execute("UPDATE approvals SET device=? WHERE id=?", device.id, approval_id);
    tx.commit();
    return {ClaimOutcome::kApproved, device};
  }

  SyncRead sync(const Caller& caller, const SyncWrite& write) override {
    const std::string& shop = caller.device.shop;
    {
      std::lock_guard lock(mutex_);
      WriteTransaction tx(conn_);
      touch_caller(caller);
      append_events(caller, write);
      for (const StaffChange& change : write.staff) upsert_cashier(shop, change);
      tx.commit();
    }

    // The pull reads beside the writer, from a snapshot taken after the push's commit.
    Reader reader(*this);
    db::Connection& conn = reader.conn();
    db::Transaction snapshot(conn);
    SyncRead read;
    pull_events(conn, caller, write, read);
    if (caller.device.role == kOwnerRole) {
      read.pending_approvals = pending_count(conn, shop, caller.now);
      auto st =
          conn.query("SELECT login, name, enabled FROM cashiers WHERE shop=? ORDER BY login", shop);
      while (st.step()) {
        read.staff.push_back(CashierRecord{st.text(0), st.text(1), st.int64(2) != 0, {}});
      }
    }
    auto owner = find_shop(conn, shop);
    if (owner) read.shop_name = owner->shop_name;
    snapshot.commit();
    return read;
  }

 private:
  bool has_column(const char* table, const char* column) {
    auto st = conn_.query("SELECT 1 FROM pragma_table_info(?) WHERE name=?", table, column);
    return st.step();
  }

  // Files written before a column existed gain it here; the events' new columns are filled
  // from what the file already knows, once.
  void add_missing_columns() {
    if (!has_column("events", "seq")) return;  // a new file: the schema makes everything
    WriteTransaction tx(conn_);
    bool events_changed = false;
    for (const AddedColumn& added : kAddedColumns) {
      if (has_column(added.table, added.column)) continue;
      // Table and column names come from the constant list above, never from outside.
      conn_.exec_batch(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column +
                       " " + added.definition);
      events_changed = events_changed || std::string_view(added.table) == "events";
    }
    // The tills' forms of these events are worked out when the events are keyed by sender.
    if (events_changed) {
      conn_.execute(
          "UPDATE events SET role=(SELECT role FROM devices WHERE devices.id=events.device) "
          "WHERE role IS NULL");
    }
    tx.commit();
  }

  // Files written when a shop held one event per id, whoever pushed it, let a cashier's device
  // take first the id that another device's record would carry and so hide that record. Events
  // are now unique per shop, sending login and id; SQLite cannot drop an inline UNIQUE, so the
  // table is built again under the schema's definition, every row and sequence number kept, in
  // one transaction (the indexes of the old table go with it and the schema makes them again).
  void key_events_by_sender() {
    const bool keyed_by_id =
        conn_
            .query(
                "SELECT 1 FROM pragma_index_list('events') l WHERE l.\"unique\" AND "
                "(SELECT group_concat(name) FROM pragma_index_info(l.name))='shop,event_id'")
            .step();
    if (!keyed_by_id) return;
    WriteTransaction tx(conn_);
    conn_.exec_batch("ALTER TABLE events RENAME TO events_by_id;");
    conn_.exec_batch(kSchema);
    conn_.exec_batch(
        "INSERT INTO events(shop, seq, event_id, kind, ts, payload, author, login, device, role, "
        "cashier_payload) SELECT shop, seq, event_id, kind, ts, payload, author, login, device, "
        "role, cashier_payload FROM events_by_id ORDER BY rowid;"
        "DROP TABLE events_by_id;");
    // Such files also hold the older forms for tills, which were the payload less its costs:
    // each event gets the form a till of another login receives (the parse runs once, here).
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> forms;
    {
      auto st = conn_.query("SELECT rowid, kind, payload FROM events");
      while (st.step()) {
        forms.emplace_back(st.int64(0),
                           till_payload_of_stored(st.text(1), st.text(2), /*own_login=*/false));
      }
    }
    for (const auto& [rowid, form] : forms) {
      conn_.execute("UPDATE events SET cashier_payload=? WHERE rowid=?", form, rowid);
    }
    tx.commit();
  }

  static std::int64_t pending_count(db::Connection& conn, std::string_view shop, std::int64_t now) {
    auto st =
        conn.query("SELECT count(*) FROM approvals WHERE shop=? AND status='pending' AND expires>?",
                   shop, now);
    st.step();
    return st.int64(0);
  }

  // The row of `replaces_hash` takes the device's token when it is a device of the same shop,
  // role and login; otherwise the device is added.
  void link(DeviceRecord& device, const std::string& token_hash,
            const std::optional<std::string>& replaces_hash) {
    if (replaces_hash) {
      std::optional<DeviceRecord> held;
      {
        auto st = conn_.query(std::string(kDeviceColumns) + "WHERE token_hash=?", *replaces_hash);
        if (st.step()) held = read_device(st);
      }
      if (held && held->shop == device.shop && held->role == device.role &&
          held->login == device.login) {
        conn_.execute(
            "UPDATE devices SET token_hash=?, label=?, user_name=?, last_seen=?, revoked=0 "
            "WHERE id=?",
            token_hash, device.label, device.user_name, device.last_seen, held->id);
        device.id = held->id;
        device.created = held->created;
        device.revoked = false;
        return;
      }
    }
    insert_device(device, token_hash);
  }

  // A recovery proves the owner: a request pending or approved before it, still to be collected,
  // would otherwise replace the password just chosen and sign out the device that recovered.
  void end_open_approvals(const std::string& shop) {
    conn_.execute(
        "UPDATE approvals SET status=? WHERE shop=? AND status IN ('pending', 'approved') "
        "AND device IS NULL",
        kApprovalRefused, shop);
  }

  void revoke_other_owner_devices(const std::string& shop, const std::string& kept_id) {
    conn_.execute("UPDATE devices SET revoked=1 WHERE shop=? AND role=? AND id<>? AND revoked=0",
                  shop, kOwnerRole, kept_id);
  }

  static std::optional<ShopRecord> find_shop(db::Connection& conn, std::string_view shop_id) {
    auto st = conn.query(std::string(kShopColumns) + "WHERE id=?", shop_id);
    if (!st.step()) return std::nullopt;
    return read_shop(st);
  }

  std::optional<CashierRecord> cashier_row(std::string_view shop_id, std::string_view login) {
    auto st = conn_.query(
        "SELECT login, name, enabled, hash FROM cashiers WHERE shop=? AND login=?", shop_id, login);
    if (!st.step()) return std::nullopt;
    return CashierRecord{st.text(0), st.text(1), st.int64(2) != 0, optional_text(st, 3)};
  }

  std::optional<InvitationRecord> invitation_row(std::string_view code_hash) {
    auto st = conn_.query("SELECT shop, login, expires, used FROM invitations WHERE code_hash=?",
                          code_hash);
    if (!st.step()) return std::nullopt;
    return InvitationRecord{st.text(0), st.text(1), st.int64(2), st.int64(3) != 0};
  }

  std::vector<ApprovalRecord> pending_approvals(const std::string& shop, std::int64_t now) {
    std::vector<ApprovalRecord> approvals;
    auto st = conn_.query(
        "SELECT id, label, verify_code, expires FROM approvals "
        "WHERE shop=? AND status='pending' AND expires>? ORDER BY expires, id",
        shop, now);
    while (st.step()) {
      ApprovalRecord approval;
      approval.id = st.text(0);
      approval.shop = shop;
      approval.label = st.text(1);
      approval.verify_code = st.text(2);
      approval.expires = st.int64(3);
      approvals.push_back(std::move(approval));
    }
    return approvals;
  }

  void insert_device(const DeviceRecord& device, const std::string& token_hash) {
    conn_.execute(
        "INSERT INTO devices(id, shop, role, login, user_name, label, token_hash, created, "
        "last_seen, revoked) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        device.id, device.shop, device.role, device.login, device.user_name, device.label,
        token_hash, device.created, device.last_seen, device.revoked ? 1 : 0);
  }

  void touch_caller(const Caller& caller) {
    int changed = conn_.execute("UPDATE devices SET last_seen=? WHERE id=? AND revoked=0",
                                caller.now, caller.device.id);
    if (changed == 0) throw RevokedDevice();
  }

  void append_events(const Caller& caller, const SyncWrite& write) {
    if (write.events.empty()) return;
    const std::string& shop = caller.device.shop;
    std::int64_t seq;
    {
      auto st = conn_.query("SELECT coalesce(max(seq), 0) FROM events WHERE shop=?", shop);
      st.step();
      seq = st.int64(0);
    }
    std::int64_t added_bytes = 0, added_events = 0;
    for (const PushedEvent& event : write.events) {
      int added = conn_.execute(
          "INSERT INTO events(shop, seq, event_id, kind, ts, payload, author, login, device, role, "
          "cashier_payload) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(shop, login, event_id) DO NOTHING",
          shop, seq + 1, event.event_id, event.kind, event.ts, event.payload, write.author,
          caller.device.login, caller.device.id, caller.device.role, event.cashier_payload);
      seq += added;
      if (added > 0) {
        added_bytes +=
            stored_event_bytes(event.event_id, event.kind, write.author, caller.device.login,
                               event.payload, event.cashier_payload.value_or(""));
        ++added_events;
      }
    }
    charge_shop(shop, added_bytes, added_events, caller.now, write);
  }

  // Counts what a push stored against the shop's quota and its events of the minute; past either
  // it throws, and the push's transaction rolls back whole.
  void charge_shop(const std::string& shop, std::int64_t bytes, std::int64_t events,
                   std::int64_t now, const SyncWrite& write) {
    if (events == 0) return;
    const std::int64_t minute = now / 60;
    int charged = conn_.execute(
        "UPDATE shop_storage SET bytes=bytes+?, minute_events=CASE WHEN minute=? THEN "
        "minute_events+? ELSE ? END, minute=? WHERE shop=?",
        bytes, minute, events, events, minute, shop);
    if (charged == 0) {
      // The first push of a shop, or of a file written before every stored byte was counted:
      // the total starts from what the shop holds (the push included). It reads every event of
      // the shop, once, never at each push.
      conn_.execute(
          "INSERT INTO shop_storage(shop, bytes, minute, minute_events) VALUES(?, ?, ?, ?)", shop,
          held_bytes(shop), minute, events);
    }
    auto st = conn_.query("SELECT bytes, minute_events FROM shop_storage WHERE shop=?", shop);
    st.step();
    if (st.int64(1) > write.events_per_minute) throw EventRateExceeded();
    if (st.int64(0) > write.storage_quota) throw ShopFull();
  }

  std::int64_t held_bytes(const std::string& shop) {
    std::int64_t bytes = 0;
    auto st = conn_.query(
        "SELECT event_id, kind, author, login, payload, coalesce(cashier_payload, '') FROM events "
        "WHERE shop=?",
        shop);
    while (st.step()) {
      bytes += stored_event_bytes(st.text_view(0), st.text_view(1), st.text_view(2),
                                  st.text_view(3), st.text_view(4), st.text_view(5));
    }
    return bytes;
  }

  void upsert_cashier(const std::string& shop, const StaffChange& change) {
    auto stored = cashier_row(shop, change.login);
    std::string name = change.name.value_or(stored ? stored->name : change.login);
    bool enabled = change.enabled.value_or(stored ? stored->enabled : true);
    if (!enabled) {
      conn_.execute(
          "UPDATE devices SET revoked=1 WHERE shop=? AND role=? AND login=? AND revoked=0", shop,
          kCashierRole, change.login);
    }
    std::optional<std::string> hash =
        change.password_hash ? change.password_hash : (stored ? stored->hash : std::nullopt);
    conn_.execute(
        "INSERT INTO cashiers(shop, login, name, enabled, hash) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(shop, login) DO UPDATE SET name=excluded.name, enabled=excluded.enabled, "
        "hash=excluded.hash",
        shop, change.login, name, enabled ? 1 : 0, hash);
  }

  // What a till of the caller's login receives of the pulled row (columns of pull_events), or
  // none. Another login's event carries its form from the push; one of the till's own login
  // (pushed by another device of the same cashier) is shaped here.
  static std::optional<std::string> till_payload_for(const Caller& caller,
                                                     const db::Statement& st) {
    const std::string kind = st.text(2);
    if (st.text(5) == caller.device.login) {
      return till_payload_of_stored(kind, st.text(7), /*own_login=*/true);
    }
    if (!unified::till_receives(kind, /*own_login=*/false)) return std::nullopt;
    if (st.is_null(8)) return till_payload_of_stored(kind, st.text(7), /*own_login=*/false);
    return st.text(8);
  }

  // The other devices' events come in sequence order from one lane per device, each lane
  // finding its next event through events_by_device: the caller's own events are never walked,
  // however many it wrote.
  static void pull_events(db::Connection& conn, const Caller& caller, const SyncWrite& write,
                          SyncRead& read) {
    const std::string& shop = caller.device.shop;
    const bool cashier = caller.device.role != kOwnerRole;
    using Lane = std::pair<std::int64_t, std::string>;  // next sequence number, device
    std::priority_queue<Lane, std::vector<Lane>, std::greater<>> lanes;
    auto next_of = [&](std::string device, std::int64_t after) {
      auto st = conn.query(
          "SELECT seq FROM events WHERE shop=? AND device=? AND seq>? ORDER BY seq LIMIT 1", shop,
          device, after);
      StepCount count(st, read.pull_steps);
      if (st.step()) lanes.emplace(st.int64(0), std::move(device));
    };
    std::vector<std::string> others;
    {
      auto st = conn.query("SELECT id FROM devices WHERE shop=? AND id<>?", shop, caller.device.id);
      StepCount count(st, read.pull_steps);
      while (st.step()) others.push_back(st.text(0));
    }
    for (std::string& device : others) next_of(std::move(device), write.after);

    std::size_t taken = 0;
    std::int64_t last_taken = write.after;
    while (!lanes.empty()) {
      Lane lane = lanes.top();
      lanes.pop();
      std::optional<StoredEvent> event = event_at(conn, caller, lane.first, cashier, read);
      next_of(std::move(lane.second), lane.first);
      if (!event) continue;
      if (taken == write.pull_limit || !write.take(*event)) {
        read.more = true;
        break;
      }
      ++taken;
      last_taken = event->seq;
    }
    if (read.more) {
      read.cursor = last_taken;
      return;
    }
    // Everything above `after` was examined: the caller's own events, and those it never
    // receives, are passed over for good.
    auto st = conn.query("SELECT coalesce(max(seq), 0) FROM events WHERE shop=?", shop);
    StepCount count(st, read.pull_steps);
    st.step();
    read.cursor = std::max(write.after, st.int64(0));
  }

  // The event of that sequence number as the caller receives it: a cashier device reads the
  // cashier form, and none for the kinds it never receives (their payload is not read).
  static std::optional<StoredEvent> event_at(db::Connection& conn, const Caller& caller,
                                             std::int64_t seq, bool cashier, SyncRead& read) {
    // A cashier device reads the form a till receives; rows it never receives are passed over
    // without their payload being read.
    auto st = conn.query(
        "SELECT e.seq, e.event_id, e.kind, e.ts, e.author, e.login, "
        "coalesce(e.role, d.role, 'cashier'), e.payload, e.cashier_payload FROM events e "
        "LEFT JOIN devices d ON d.id=e.device WHERE e.shop=? AND e.seq=?",
        caller.device.shop, seq);
    StepCount count(st, read.pull_steps);
    if (!st.step()) return std::nullopt;
    std::string kind = st.text(2);
    std::optional<std::string> till_form;
    if (cashier) {
      till_form = till_payload_for(caller, st);
      if (!till_form) return std::nullopt;
    }
    return StoredEvent{seq,
                       st.text(1),
                       std::move(kind),
                       optional_int(st, 3),
                       cashier ? std::move(*till_form) : st.text(7),
                       st.text(4),
                       st.text(5),
                       st.text(6)};
  }

  void checkpoint_until_stopped(const std::filesystem::path& file) {
    db::Connection own(file, db::OpenOptions{.read_only = false, .busy_timeout_ms = 0});
    std::unique_lock lock(stop_mutex_);
    while (!stop_.wait_for(lock, kCheckpointEvery, [this] { return stopping_; })) {
      lock.unlock();
      try {
        // PASSIVE never blocks a writer nor waits for a reader: it copies what it can.
        own.exec_batch("PRAGMA wal_checkpoint(PASSIVE);");
      } catch (const std::exception&) {
        // A busy database is copied at the next turn; the log only grows meanwhile.
      }
      if (wal_bytes() > options_.wal_limit_bytes) truncate_wal(own);
      lock.lock();
    }
    try {
      own.exec_batch("PRAGMA wal_checkpoint(PASSIVE);");
    } catch (const std::exception&) {
      // The next opening of the database copies what is left in the log.
    }
  }

  std::int64_t wal_bytes() const {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(file_.string() + "-wal", ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }

  // Under steady writes a passive checkpoint never catches up with the end of the log, and the
  // log is never started again from its beginning: it only grows. Past its bound it is copied
  // back whole and cut to nothing, with the writer's lock held so that writes wait for it
  // rather than fail; readers get a moment to leave their snapshots.
  void truncate_wal(db::Connection& own) {
    std::lock_guard lock(mutex_);
    sqlite3_busy_timeout(own.raw(), kTruncateWaitMs);
    // A reader that stays longer leaves the log as it is until the next turn.
    sqlite3_wal_checkpoint_v2(own.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(own.raw(), 0);
  }

  // A reading connection of the pool, borrowed for one call; one is opened when none is idle,
  // so there are never more than the calls reading at once.
  class Reader {
   public:
    explicit Reader(SqliteStore& store) : store_(store) {
      {
        std::lock_guard lock(store_.readers_mutex_);
        if (!store_.idle_readers_.empty()) {
          conn_ = std::move(store_.idle_readers_.back());
          store_.idle_readers_.pop_back();
        }
      }
      if (!conn_) {
        conn_ = std::make_unique<db::Connection>(
            store_.file_, db::OpenOptions{.read_only = false, .busy_timeout_ms = kBusyTimeoutMs});
        conn_->exec_batch("PRAGMA query_only=ON;");
      }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
      std::lock_guard lock(store_.readers_mutex_);
      store_.idle_readers_.push_back(std::move(conn_));
    }
    db::Connection& conn() { return *conn_; }

   private:
    SqliteStore& store_;
    std::unique_ptr<db::Connection> conn_;
  };

  static constexpr std::chrono::milliseconds kCheckpointEvery{500};
  static constexpr int kTruncateWaitMs = 1000;

  const std::filesystem::path file_;
  const SqliteStoreOptions options_;
  // The folder of the file, whose volume is read: a bare file name lies in the current folder.
  const std::filesystem::path folder_;
  // The writer: every call that writes holds mutex_ for its transaction. Pulls read beside it on
  // connections of their own (WAL lets them), so a long pull holds no other shop back.
  std::mutex mutex_;
  db::Connection conn_;
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<db::Connection>> idle_readers_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace

std::unique_ptr<CloudStore> open_sqlite_store(const std::filesystem::path& file,
                                              SqliteStoreOptions options) {
  return std::make_unique<SqliteStore>(file, std::move(options));
}

}  // namespace kuv::cloud
