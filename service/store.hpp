#pragma once
// What the service keeps, behind one small interface: shops, their cashiers and devices,
// invitations, device approvals, each shop's event stream and the record of failed logins.
//
// Contract shared by every implementation:
// - Secrets arrive already hashed (Argon2id PHC strings for passwords and recovery codes,
//   SHA-256 hex for device tokens and invitation codes); a store never sees a secret in clear.
// - Each call that writes does all its writes in one transaction: it happens whole or not at all.
// - Calls that take a Caller first move that device's last-seen time to Caller::now in the same
//   transaction, and throw RevokedDevice (writing nothing) when the device has been revoked
//   since it was authenticated.
// - Every call may be made from any thread at any time.
// - Event sequence numbers of a shop grow with commit order, so a reader never sees a number
//   appear below one it has already been handed. (A backend with concurrent writers must
//   serialise a shop's appends to keep this, for instance by locking the shop row.)

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::cloud {

inline constexpr const char* kOwnerRole = "owner";
inline constexpr const char* kCashierRole = "cashier";
inline constexpr const char* kOwnerLogin = "owner";

struct ShopRecord {
  std::string id;
  std::string phone;      // as registered, trimmed
  std::string phone_key;  // its digits-and-plus form, unique across shops
  std::string shop_name;
  std::string owner_name;
  std::string owner_hash;
  std::string recovery_hash;
  std::int64_t created = 0;
};

struct CashierRecord {
  std::string login;
  std::string name;
  bool enabled = true;
  std::optional<std::string> hash;  // none until a password is chosen or set
};

struct DeviceRecord {
  std::string id;
  std::string shop;
  std::string role;   // kOwnerRole or kCashierRole
  std::string login;  // kOwnerLogin for the owner
  std::string user_name;
  std::string label;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
  bool revoked = false;
};

// An authenticated device and the time of its request.
struct Caller {
  DeviceRecord device;
  std::int64_t now = 0;
};

class RevokedDevice : public std::exception {
 public:
  const char* what() const noexcept override { return "device revoked"; }
};

// A push that would take the shop's stored bytes past its quota; nothing was written.
class ShopFull : public std::exception {
 public:
  const char* what() const noexcept override { return "shop storage full"; }
};

// A push that would take the shop past the events it may store within the current minute;
// nothing was written.
class EventRateExceeded : public std::exception {
 public:
  const char* what() const noexcept override { return "too many events this minute"; }
};

// What a stored event costs the shop's quota beyond its texts (id, kind, author, login, payload,
// cashier form): its row's other columns and its index entries.
inline constexpr std::int64_t kEventRowOverheadBytes = 256;

struct InvitationRecord {
  std::string shop;
  std::string login;
  std::int64_t expires = 0;
  bool used = false;
};

inline constexpr const char* kApprovalPending = "pending";
inline constexpr const char* kApprovalApproved = "approved";
inline constexpr const char* kApprovalRefused = "refused";

struct ApprovalRecord {
  std::string id;
  std::string shop;
  std::string label;
  std::string verify_code;
  std::string candidate_hash;
  std::string password_hash;  // becomes the owner's when the approved request is polled
  std::string status = kApprovalPending;
  std::int64_t expires = 0;
  // The token digest the requesting device held for the shop, if any: once approved, that
  // device's row takes the candidate token instead of a new row being added.
  std::optional<std::string> replaces_hash;
  // The network address the request came from: each address holds one pending request of a
  // shop at a time, so that nobody fills the owner's list from one or a few addresses.
  std::string source;
};

// What an attempt is counted as: logins and recoveries count their failures, approval
// requests and shop registrations every request.
enum class FailureScope { kLogin, kRecovery, kApproval, kRegistration };

// One attempt at a throttled endpoint: the phone's key, the login tried ("owner" for the
// owner) and the address it came from.
struct AttemptKey {
  std::string phone_key;
  std::string login;
  std::string source;
  FailureScope scope = FailureScope::kLogin;
};

struct AttemptDecision {
  bool allowed = false;
  std::int64_t id = 0;              // the attempt recorded when allowed
  std::int64_t phone_attempts = 0;  // of the phone and scope, from every address, this one too
};

// One event as a device pushed it; the payload is compact JSON text.
struct PushedEvent {
  std::string event_id;
  std::string kind;
  std::optional<std::int64_t> ts;
  std::string payload;
  // The payload a till of another login receives (other_till_payload); none when such a till
  // receives nothing of the event.
  std::optional<std::string> cashier_payload;
};

// One event of the stream as another device receives it: for a cashier device the payload is
// the form a till receives (service/event_forms.hpp). `role` is that of the device that pushed
// it.
struct StoredEvent {
  std::int64_t seq = 0;
  std::string event_id;
  std::string kind;
  std::optional<std::int64_t> ts;
  std::string payload;
  std::string author;
  std::string login;
  std::string role;
};

// A cashier upsert from an owner device; an absent member keeps the stored value (or takes the
// default of a new cashier: the login as name, enabled, no password).
struct StaffChange {
  std::string login;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> password_hash;
};

struct SyncWrite {
  std::int64_t after = 0;
  std::vector<PushedEvent> events;  // appended unless the shop holds the event id already
  std::vector<StaffChange> staff;   // applied as given: the caller filters by role and login
  std::string author;               // stored with each appended event
  // The most bytes the shop may hold, every stored byte of its events counted; a push past it
  // throws ShopFull.
  std::int64_t storage_quota = 0;
  // The most events the shop may store within one minute of Caller::now (minutes counted from
  // the epoch); a push past it throws EventRateExceeded. Repeated events cost nothing.
  std::int64_t events_per_minute = std::numeric_limits<std::int64_t>::max();
  std::size_t pull_limit = 200;
  // Handed each event the caller may receive, above `after` and pushed by other devices, in
  // sequence order, until pull_limit were taken or it answers false (the event not taken: the
  // page is full). Called inside the store's transaction, so it must not call the store.
  std::function<bool(const StoredEvent&)> take;
};

struct SyncRead {
  // The sequence number of the last event taken, or when every remaining one was examined the
  // highest of the shop; never below `after`.
  std::int64_t cursor = 0;
  // Events remain beyond the cursor for the caller.
  bool more = false;
  std::int64_t pending_approvals = 0;  // pending, unexpired approvals of the shop
  std::vector<CashierRecord> staff;    // every cashier of the shop (hashes left out)
  std::string shop_name;
  // The work the pull took, in the backend's own unit (SQLite: virtual-machine steps). It grows
  // with the events handed on, never with the caller's own events passed over; the tests and
  // benchmarks read it.
  std::int64_t pull_steps = 0;
};

struct DeviceList {
  std::vector<DeviceRecord> devices;      // not revoked, oldest first
  std::vector<ApprovalRecord> approvals;  // pending and unexpired, oldest first
};

enum class JoinOutcome { kJoined, kInvitationGone, kCashierDisabled };
enum class ClaimOutcome { kApproved, kPending, kGone };

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::kGone;
  std::optional<DeviceRecord> device;  // with kApproved: the device of the approved request
};

// The volume holding a store's data, in bytes: what may still be written on it, and its size.
// A total of 0 says the reading failed.
struct VolumeSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

class CloudStore {
 public:
  virtual ~CloudStore() = default;

  // The volume holding the store's data, read now.
  virtual VolumeSpace volume_space() = 0;

  // Shops and logins.
  // Creates the shop and its owner's first device; false (nothing written) when a shop already
  // holds the phone key.
  virtual bool create_shop(const ShopRecord& shop, const DeviceRecord& device,
                           const std::string& token_hash) = 0;
  virtual std::optional<ShopRecord> shop_by_phone(std::string_view phone_key) = 0;
  virtual std::optional<ShopRecord> shop_by_id(std::string_view shop_id) = 0;
  virtual std::optional<CashierRecord> find_cashier(std::string_view shop_id,
                                                    std::string_view login) = 0;
  // Links a device for a login that the caller has just checked. When `replaces_hash` is the
  // token digest of a device of the same shop, role and login, that device's row takes the new
  // token, label and user name (and is live again) instead of a row being added; `device` then
  // comes back as that row.
  virtual void link_device(DeviceRecord& device, const std::string& token_hash,
                           const std::optional<std::string>& replaces_hash) = 0;
  // Sets the owner password and recovery code, links the device (as link_device does), revokes
  // every other owner device of the shop and refuses every approval not yet collected, provided the
  // shop's recovery hash is still `expected_recovery_hash`; false (nothing written) otherwise, so
  // one code opens at most one recovery.
  virtual bool recover_owner(const std::string& shop_id, const std::string& expected_recovery_hash,
                             const std::string& owner_hash, const std::string& recovery_hash,
                             DeviceRecord& device, const std::string& token_hash,
                             const std::optional<std::string>& replaces_hash) = 0;

  // Throttled attempts. Forgets the attempts older than `now - window`; then, when fewer than
  // `per_source` attempts of the key's phone, login, address and scope remain, records this one at
  // `now` and allows it. Count and record are one transaction, so concurrent attempts can never
  // get more than `per_source` through.
  virtual AttemptDecision begin_attempt(const AttemptKey& key, std::int64_t now,
                                        std::int64_t window, std::int64_t per_source) = 0;
  // Forgets an allowed attempt, once it turned out to be no failure.
  virtual void forget_attempt(std::int64_t id) = 0;

  // Devices.
  virtual std::optional<DeviceRecord> device_by_token(std::string_view token_hash) = 0;
  virtual void touch(const Caller& caller) = 0;
  virtual void revoke_self(const Caller& caller) = 0;
  virtual DeviceList list_devices(const Caller& caller) = 0;
  // Revokes a device of the caller's shop: the number of devices revoked (0 when it already
  // was), or nothing when the shop has no such device. A device holds one token at a time, so
  // revoking its row ends every token it was ever given.
  virtual std::optional<int> revoke_device(const Caller& caller, std::string_view device_id) = 0;
  // Revokes every device of the caller's shop but the caller's; answers how many.
  virtual int revoke_other_devices(const Caller& caller) = 0;
  virtual void replace_recovery(const Caller& caller, const std::string& recovery_hash) = 0;

  // Invitations. False (only the touch written) when the caller's shop has no enabled cashier
  // of that login.
  virtual bool create_invitation(const Caller& caller, std::string_view login,
                                 const std::string& code_hash, std::int64_t expires) = 0;
  virtual std::optional<InvitationRecord> find_invitation(std::string_view code_hash) = 0;
  // Uses the invitation, gives its cashier the password and links the device (whose shop, role,
  // login and user name the caller filled from the invitation; as link_device does), checking
  // again that the invitation is unused and unexpired at `now` and the cashier still enabled.
  virtual JoinOutcome join(std::string_view code_hash, std::int64_t now,
                           const std::string& password_hash, DeviceRecord& device,
                           const std::string& token_hash,
                           const std::optional<std::string>& replaces_hash) = 0;

  // Device approvals.
  // Pending, unexpired approvals of the shop at `now` asked from addresses other than `source`.
  virtual std::int64_t pending_approval_count(std::string_view shop_id, std::int64_t now,
                                              std::string_view source) = 0;
  // Adds the approval in place of the pending one of the same shop and source (which is refused),
  // unless the shop already has `max_pending` pending, unexpired ones from other sources at
  // `now`; false (nothing written) then.
  virtual bool create_approval(const ApprovalRecord& approval, std::int64_t now,
                               std::int64_t max_pending) = 0;
  // Decides a pending, unexpired approval of the caller's shop; false when there is none.
  virtual bool decide_approval(const Caller& caller, std::string_view approval_id,
                               bool approve) = 0;
  // The poll of the requesting device. Pending, refused, expired or an id and candidate hash
  // that do not match answer what they are. The first poll of an approved request makes the
  // request's password the owner's, links the owner device `device_id` with the candidate hash
  // as its token hash (the row of the request's `replaces_hash` when that names an owner device
  // of the shop) and revokes every other owner device of the shop, since they all knew the old
  // password; later polls answer that same device while it is not revoked.
  virtual ClaimResult claim_approval(std::string_view approval_id, std::string_view candidate_hash,
                                     std::int64_t now, const std::string& device_id) = 0;

  // One /sync exchange of the caller: its pushes, then its pull. A staff change that disables a
  // cashier revokes that cashier's devices.
  virtual SyncRead sync(const Caller& caller, const SyncWrite& write) = 0;
};

// The embedded store: one SQLite file (created when missing) in WAL mode, with foreign keys,
// synchronous=FULL and a busy time-out. One writing connection serves every thread, each call
// holding the store's mutex for its statements only; password hashing happens before the call.
// The pull of a sync reads on a connection of its own beside the writer.
struct SqliteStoreOptions {
  // Reads the volume holding the file; empty reads the file system's own figures. Tests fake it.
  std::function<VolumeSpace()> volume;
  // Past this size the write-ahead log is copied back into the database and truncated, writes
  // waiting meanwhile: the log of a busy service otherwise only ever grows.
  std::int64_t wal_limit_bytes = std::int64_t{64} * 1024 * 1024;
};
std::unique_ptr<CloudStore> open_sqlite_store(const std::filesystem::path& file,
                                              SqliteStoreOptions options = {});

}  // namespace kuv::cloud
