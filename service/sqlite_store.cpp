// The embedded CloudStore: one SQLite file shared by every server thread through one connection
// and a mutex. SQLite lets one writer in at a time anyway, and the slow part of a request
// (Argon2id) happens before the store is called, so the mutex costs little and keeps the
// transactions simple: nothing else can touch the file between a read and the write it decides.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  replaces_hash TEXT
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
CREATE TABLE IF NOT EXISTS shop_usage(
  shop TEXT PRIMARY KEY REFERENCES shops(id),
  payload_bytes INTEGER NOT NULL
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
  explicit SqliteStore(const std::filesystem::path& file)
      : conn_(file, db::OpenOptions{.read_only = false, .busy_timeout_ms = kBusyTimeoutMs}) {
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
    return find_shop(shop_id);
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

  std::int64_t pending_approval_count(std::string_view shop_id, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    return pending_count(shop_id, now);
  }

  bool create_approval(const ApprovalRecord& approval, std::int64_t now,
                       std::int64_t max_pending) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    if (pending_count(approval.shop, now) >= max_pending) return false;
    conn_.execute(
        "INSERT INTO approvals(id, shop, label, verify_code, candidate_hash, password_hash, "
        "status, expires, replaces_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        approval.id, approval.shop, approval.label, approval.verify_code, approval.candidate_hash,
        approval.password_hash, approval.status, approval.expires, approval.replaces_hash);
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
    auto owner = find_shop(shop);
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
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    touch_caller(caller);
    const std::string& shop = caller.device.shop;
    append_events(caller, write);
    for (const StaffChange& change : write.staff) upsert_cashier(shop, change);

    SyncRead read;
    pull_events(caller, write, read);
    if (caller.device.role == kOwnerRole) {
      read.pending_approvals = pending_count(shop, caller.now);
      auto st = conn_.query("SELECT login, name, enabled FROM cashiers WHERE shop=? ORDER BY login",
                            shop);
      while (st.step()) {
        read.staff.push_back(CashierRecord{st.text(0), st.text(1), st.int64(2) != 0, {}});
      }
    }
    auto owner = find_shop(shop);
    if (owner) read.shop_name = owner->shop_name;
    tx.commit();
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

  std::int64_t pending_count(std::string_view shop, std::int64_t now) {
    auto st = conn_.query(
        "SELECT count(*) FROM approvals WHERE shop=? AND status='pending' AND expires>?", shop,
        now);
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

  void revoke_other_owner_devices(const std::string& shop, const std::string& kept_id) {
    conn_.execute("UPDATE devices SET revoked=1 WHERE shop=? AND role=? AND id<>? AND revoked=0",
                  shop, kOwnerRole, kept_id);
  }

  std::optional<ShopRecord> find_shop(std::string_view shop_id) {
    auto st = conn_.query(std::string(kShopColumns) + "WHERE id=?", shop_id);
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
    std::int64_t added_bytes = 0;
    for (const PushedEvent& event : write.events) {
      int added = conn_.execute(
          "INSERT INTO events(shop, seq, event_id, kind, ts, payload, author, login, device, role, "
          "cashier_payload) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(shop, login, event_id) DO NOTHING",
          shop, seq + 1, event.event_id, event.kind, event.ts, event.payload, write.author,
          caller.device.login, caller.device.id, caller.device.role, event.cashier_payload);
      seq += added;
      if (added > 0) added_bytes += static_cast<std::int64_t>(event.payload.size());
    }
    if (added_bytes == 0) return;
    // The running total of a shop written before it was kept starts from what it holds. The sum
    // reads every stored payload of the shop: it runs once, never at each push.
    if (!conn_.query("SELECT 1 FROM shop_usage WHERE shop=?", shop).step()) {
      conn_.execute(
          "INSERT INTO shop_usage(shop, payload_bytes) SELECT ?, coalesce(sum(length(CAST(payload "
          "AS BLOB))), 0) - ? FROM events WHERE shop=?",
          shop, added_bytes, shop);
    }
    conn_.execute("UPDATE shop_usage SET payload_bytes=payload_bytes+? WHERE shop=?", added_bytes,
                  shop);
    auto st = conn_.query("SELECT payload_bytes FROM shop_usage WHERE shop=?", shop);
    st.step();
    if (st.int64(0) > write.storage_quota) throw ShopFull();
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

  void pull_events(const Caller& caller, const SyncWrite& write, SyncRead& read) {
    const std::string& shop = caller.device.shop;
    const bool cashier = caller.device.role != kOwnerRole;
    std::size_t taken = 0;
    std::int64_t last_taken = write.after;
    {
      // A cashier device reads the form a till receives; rows it never receives are passed
      // over without their payload being read.
      auto st = conn_.query(
          "SELECT e.seq, e.event_id, e.kind, e.ts, e.author, e.login, "
          "coalesce(e.role, d.role, 'cashier'), e.payload, e.cashier_payload FROM events e "
          "LEFT JOIN devices d ON d.id=e.device "
          "WHERE e.shop=? AND e.seq>? AND e.device<>? ORDER BY e.seq",
          shop, write.after, caller.device.id);
      while (st.step()) {
        std::string kind = st.text(2);
        std::optional<std::string> till_form;
        if (cashier) {
          till_form = till_payload_for(caller, st);
          if (!till_form) continue;
        }
        if (taken == write.pull_limit) {
          read.more = true;
          break;
        }
        StoredEvent event{st.int64(0),
                          st.text(1),
                          std::move(kind),
                          optional_int(st, 3),
                          cashier ? std::move(*till_form) : st.text(7),
                          st.text(4),
                          st.text(5),
                          st.text(6)};
        if (!write.take(event)) {
          read.more = true;
          break;
        }
        ++taken;
        last_taken = event.seq;
      }
    }
    if (read.more) {
      read.cursor = last_taken;
      return;
    }
    // Everything above `after` was examined: the caller's own events, and those it never
    // receives, are passed over for good.
    auto st = conn_.query("SELECT coalesce(max(seq), 0) FROM events WHERE shop=?", shop);
    st.step();
    read.cursor = std::max(write.after, st.int64(0));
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
      lock.lock();
    }
    try {
      own.exec_batch("PRAGMA wal_checkpoint(PASSIVE);");
    } catch (const std::exception&) {
      // The next opening of the database copies what is left in the log.
    }
  }

  static constexpr std::chrono::milliseconds kCheckpointEvery{500};

  std::mutex mutex_;
  db::Connection conn_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace

std::unique_ptr<CloudStore> open_sqlite_store(const std::filesystem::path& file) {
  return std::make_unique<SqliteStore>(file);
}

}  // namespace kuv::cloud
