// The embedded CloudStore: one SQLite file shared by every server thread through one connection
// and a mutex. SQLite lets one writer in at a time anyway, and the slow part of a request
// (Argon2id) happens before the store is called, so the mutex costs little and keeps the
// transactions simple: nothing else can touch the file between a read and the write it decides.

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "service/store.hpp"
#include "stock/db.hpp"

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
  device TEXT REFERENCES devices(id)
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
  UNIQUE(shop, seq),
  UNIQUE(shop, event_id)
);
CREATE TABLE IF NOT EXISTS login_failures(
  phone_key TEXT NOT NULL,
  scope TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS login_failures_by_key ON login_failures(phone_key, scope, at);
CREATE INDEX IF NOT EXISTS login_failures_by_time ON login_failures(at);
)SQL";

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
  return scope == FailureScope::kLogin ? "login" : "recovery";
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
    conn_.exec_batch(kSchema);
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

  void add_device(const DeviceRecord& device, const std::string& token_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    insert_device(device, token_hash);
    tx.commit();
  }

  bool recover_owner(const std::string& shop_id, const std::string& expected_recovery_hash,
                     const std::string& owner_hash, const std::string& recovery_hash,
                     const DeviceRecord& device, const std::string& token_hash) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    int changed = conn_.execute(
        "UPDATE shops SET owner_hash=?, recovery_hash=? WHERE id=? AND recovery_hash=?", owner_hash,
        recovery_hash, shop_id, expected_recovery_hash);
    if (changed == 0) return false;
    insert_device(device, token_hash);
    tx.commit();
    return true;
  }

  std::int64_t failures_since(std::string_view phone_key, FailureScope scope,
                              std::int64_t since) override {
    std::lock_guard lock(mutex_);
    auto st =
        conn_.query("SELECT count(*) FROM login_failures WHERE phone_key=? AND scope=? AND at>?",
                    phone_key, scope_name(scope), since);
    st.step();
    return st.int64(0);
  }

  void record_failure(std::string_view phone_key, FailureScope scope, std::int64_t now,
                      std::int64_t forget_up_to) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    conn_.execute("DELETE FROM login_failures WHERE at<=?", forget_up_to);
    conn_.execute("INSERT INTO login_failures(phone_key, scope, at) VALUES(?, ?, ?)", phone_key,
                  scope_name(scope), now);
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
                   const DeviceRecord& device, const std::string& token_hash) override {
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
    insert_device(device, token_hash);
    tx.commit();
    return JoinOutcome::kJoined;
  }

  void create_approval(const ApprovalRecord& approval) override {
    std::lock_guard lock(mutex_);
    WriteTransaction tx(conn_);
    conn_.execute(
        "INSERT INTO approvals(id, shop, label, verify_code, candidate_hash, password_hash, "
        "status, expires) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        approval.id, approval.shop, approval.label, approval.verify_code, approval.candidate_hash,
        approval.password_hash, approval.status, approval.expires);
    tx.commit();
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
    std::optional<std::string> claimed_by;
    {
      auto st = conn_.query(
          "SELECT shop, label, password_hash, status, device FROM approvals "
          "WHERE id=? AND candidate_hash=? AND expires>?",
          approval_id, candidate_hash, now);
      if (!st.step()) return {};
      shop = st.text(0);
      label = st.text(1);
      password_hash = st.text(2);
      status = st.text(3);
      claimed_by = optional_text(st, 4);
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
    insert_device(device, std::string(candidate_hash));
    conn_.execute("UPDATE approvals SET device=? WHERE id=?", device_id, approval_id);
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
      {
        auto st = conn_.query(
            "SELECT count(*) FROM approvals WHERE shop=? AND status='pending' AND expires>?", shop,
            caller.now);
        st.step();
        read.pending_approvals = st.int64(0);
      }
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
    for (const PushedEvent& event : write.events) {
      int added = conn_.execute(
          "INSERT INTO events(shop, seq, event_id, kind, ts, payload, author, login, device) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(shop, event_id) DO NOTHING",
          shop, seq + 1, event.event_id, event.kind, event.ts, event.payload, write.author,
          caller.device.login, caller.device.id);
      seq += added;
    }
  }

  void upsert_cashier(const std::string& shop, const StaffChange& change) {
    auto stored = cashier_row(shop, change.login);
    std::string name = change.name.value_or(stored ? stored->name : change.login);
    bool enabled = change.enabled.value_or(stored ? stored->enabled : true);
    std::optional<std::string> hash =
        change.password_hash ? change.password_hash : (stored ? stored->hash : std::nullopt);
    conn_.execute(
        "INSERT INTO cashiers(shop, login, name, enabled, hash) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(shop, login) DO UPDATE SET name=excluded.name, enabled=excluded.enabled, "
        "hash=excluded.hash",
        shop, change.login, name, enabled ? 1 : 0, hash);
  }

  void pull_events(const Caller& caller, const SyncWrite& write, SyncRead& read) {
    const std::string& shop = caller.device.shop;
    {
      // One row past the page tells whether more remain.
      auto st = conn_.query(
          "SELECT seq, event_id, kind, ts, payload, author, login FROM events "
          "WHERE shop=? AND seq>? AND device<>? ORDER BY seq LIMIT ?",
          shop, write.after, caller.device.id, static_cast<std::int64_t>(write.pull_limit + 1));
      while (st.step()) {
        read.events.push_back(StoredEvent{st.int64(0), st.text(1), st.text(2), optional_int(st, 3),
                                          st.text(4), st.text(5), st.text(6)});
      }
    }
    if (read.events.size() > write.pull_limit) {
      read.events.pop_back();
      read.more = true;
      read.cursor = read.events.empty() ? write.after : read.events.back().seq;
      return;
    }
    // Everything above `after` was examined: the caller's own events are passed over for good.
    auto st = conn_.query("SELECT coalesce(max(seq), 0) FROM events WHERE shop=?", shop);
    st.step();
    read.cursor = std::max(write.after, st.int64(0));
  }

  std::mutex mutex_;
  db::Connection conn_;
};

}  // namespace

std::unique_ptr<CloudStore> open_sqlite_store(const std::filesystem::path& file) {
  return std::make_unique<SqliteStore>(file);
}

}  // namespace kuv::cloud
