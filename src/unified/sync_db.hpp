#pragma once
// The sync database of a profile, `sync-130.sqlite3`: the one account row that ties the device
// to the shop's online account, and the tables of event synchronisation (`outbox`,
// `staff_outbox`, `applied_events`, `deferred_events`).
//
// The file is never kept open: every operation opens its own connection with open_sync_db, which
// creates the folder, the file and the tables when missing, and closes it when done. Connections
// wait up to 4 seconds for another one's write; nothing here takes a lock of its own.
//
// Failures throw: Refusal with the French sentence of the case, or the storage or file-system
// error with its own text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stock/db.hpp"

namespace kuv::unified {

// Creates the folder and its parents, opens (creating) `sync-130.sqlite3` with a 4-second busy
// time-out and creates the five tables.
db::Connection open_sync_db(const std::filesystem::path& folder);

// Whether the folder's account row is an active link to the cloud this program was built for:
// not revoked, with a device token, bound with the built-in cloud base URL. Asking creates an
// empty sync database in the folder when there is none.
bool is_linked_online(const std::filesystem::path& folder);

// The texts of an account row, as an online binding writes them.
struct AccountRowValues {
  std::string base_url;
  std::string shop_id;
  std::string phone;
  std::string shop_name;
  std::string role;
  std::string login;
  std::string user_name;
  std::string owner_name;
  std::string device_id;
  std::string device_token;
};

// Writes the account row after an online binding. `existing`: the folder already held this
// identity's row, which is then updated (its cursor, last sync and pending approvals kept, and
// `revoked` back to 0); refused with "Profil incohérent" when the stored identity is absent or
// another. Otherwise the row is inserted; refused with "Coffre déjà attribué" when a row is
// already there. The shop name stored is the trimmed shop name, or the owner name when that is
// blank. The statements run one by one, outside a transaction.
void store_account_row(const std::filesystem::path& folder, const AccountRowValues& values,
                       bool existing);

// The device token as the account row's `device_token` column holds it: protected like the staff
// outbox's passwords, so that a copy of the file gives nobody the device's credential; the empty
// text (a disconnected device) stays empty.
std::string seal_device_token(const std::string& token);
// The token back from the column. A clear token, as files written before the protection hold
// it until their next opening rewrites it, is taken as it is. A protected form that does not turn
// back (altered, or made under another user's key) fails the read.
std::string open_device_token(const std::string& stored);

// Stores the trimmed shop name when one is given and it is not blank; otherwise does nothing.
void store_account_info(db::Connection& conn, const std::optional<std::string>& shop_name);

// The login the account row names (empty without one): the service attaches it to this device's
// events, so its own events are recorded, and a till's own-login events recognised, under it.
std::string account_login(db::Connection& sync);

// A cashier-account change waiting in the staff outbox, its password turned back to plain text.
struct StaffUpdateRow {
  std::int64_t id = 0;
  std::string login;
  std::string name;
  std::optional<std::string> password;  // none: the change sets no password
  bool enabled = false;
};

// The most staff updates one sync exchange pushes.
inline constexpr int kStaffBatchSize = 30;

// The form a cashier password is kept in while it waits to be pushed, in the staff outbox or in
// the shop database's `staff_pending`: protected for this user (an empty password stays empty,
// none stays none).
std::optional<std::string> protect_staff_password(const std::optional<std::string>& password);

// Queues a cashier-account change. A password is stored only in its protected form (an empty
// password stays empty); none is stored as NULL.
void queue_staff_update(db::Connection& sync, const std::string& login, const std::string& name,
                        const std::optional<std::string>& password, bool enabled);
void queue_staff_update(const std::filesystem::path& folder, const std::string& login,
                        const std::string& name, const std::optional<std::string>& password,
                        bool enabled);

// The oldest staff updates, at most kStaffBatchSize, in queue order, with their passwords turned
// back. A stored password that does not turn back (altered, or protected under another user's
// key) fails the read.
std::vector<StaffUpdateRow> read_staff_outbox(db::Connection& sync);
std::vector<StaffUpdateRow> read_staff_outbox(const std::filesystem::path& folder);

}  // namespace kuv::unified
