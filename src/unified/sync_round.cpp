#include "unified/sync_round.hpp"
#include "unified/gates.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/http_client.hpp"
#include "stock/backup.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock/router.hpp"
#include "unified/outbox.hpp"
#include "unified/profiles.hpp"
#include "unified/receive.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kHttpOk = 200;
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kFirstRefusalStatus = 400;
constexpr std::uint16_t kFirstServerErrorStatus = 500;

constexpr const char* kDisconnected =
    "Cet appareil a été déconnecté à distance par la propriétaire.";
constexpr const char* kSyncRefused = "Erreur de synchronisation.";
constexpr const char* kIncompatibleReply = "Réponse incompatible avec ce profil. Envois conservés.";
constexpr const char* kOtherProfileOpen = "Le coffre ouvert ne correspond pas au profil actif.";
constexpr const char* kEventTooLarge = "Événement trop volumineux pour le cloud : ";

// The service takes an event's payload up to 256 KiB and a request body up to 4 MiB; a batch is
// kept well under the latter, so that staff updates and the request's own members always fit.
constexpr std::size_t kMaxEventPayloadBytes = 262'144;
constexpr std::size_t kMaxPushBodyBytes = 3'145'728;

// The open store of Local (the caller holds its mutex); a store that failed to open answers its
// open error.
ShopStore& open_store(Local& local) {
  if (!local.store) throw Refusal(local.open_error);
  return *local.store;
}

void set_last_error(UnifiedService& service, std::optional<std::string> text) {
  try {
    service.last_error.store(std::move(text));
  } catch (const std::system_error&) {
    // The status reads the same lock and reports its own failure; the round goes on.
  }
}

// What the account row says about where and as whom this device syncs.
struct SyncAccount {
  std::string base_url;
  std::string role;
  std::string login;
  std::string device_token;
  std::int64_t cursor = 0;
  bool revoked = false;
};

std::optional<SyncAccount> read_sync_account(db::Connection& sync) {
  db::Statement st = sync.prepare(
      "SELECT base_url, role, login, device_token, cursor, revoked FROM account WHERE id=1");
  if (!st.step()) return std::nullopt;
  return SyncAccount{st.text(0),  st.text(1),      st.text(2), open_device_token(st.text(3)),
                     st.int64(4), st.int64(5) != 0};
}

std::string read_shop_id(db::Connection& sync) {
  db::Statement st = sync.prepare("SELECT shop_id FROM account WHERE id=1");
  if (!st.step()) db::fail_no_row();
  return st.text(0);
}

// The oldest outbox rows in push form that one request can carry, and the ids of those rows.
struct EventBatch {
  json events = json::array();
  std::vector<std::int64_t> ids;
  bool cut = false;                      // rows that would fit were left for the next one
  std::optional<std::string> too_large;  // the first event no request can ever carry
};

// Takes rows in outbox order while the batch holds fewer than 50 events and the body stays
// within its limit. A payload above the service's limit is passed over and stays in the outbox:
// the service would refuse the whole request for it, round after round, and the events behind
// it would never leave.
EventBatch read_event_batch(db::Connection& sync, std::size_t body_bytes) {
  EventBatch batch;
  db::Statement st =
      sync.prepare("SELECT id, event_id, kind, payload, ts FROM outbox ORDER BY id ASC");
  while (st.step()) {
    const std::string payload = st.text(3);
    if (payload.size() > kMaxEventPayloadBytes) {
      if (!batch.too_large) batch.too_large = st.text(1);
      continue;
    }
    json event{{"eventId", st.text(1)},
               {"kind", st.text(2)},
               {"payload", parse_stored_json(payload)},
               {"ts", st.int64(4)}};
    // The comma that joins it to the one before.
    const std::size_t event_bytes = event.dump().size() + 1;
    if (batch.ids.size() == static_cast<std::size_t>(kEventBatchSize) ||
        body_bytes + event_bytes > kMaxPushBodyBytes) {
      batch.cut = true;
      break;
    }
    body_bytes += event_bytes;
    batch.ids.push_back(st.int64(0));
    batch.events.push_back(std::move(event));
  }
  return batch;
}

json staff_update_json(const StaffUpdateRow& row) {
  json update{{"login", row.login}, {"name", row.name}, {"enabled", row.enabled}};
  if (row.password && !row.password->empty()) update["password"] = *row.password;
  return update;
}

// Exactly the JSON boolean true; any other value counts as false.
bool is_true(const json& value) {
  return value.is_boolean() && value.get<bool>();
}

// The reply's member is a text equal byte for byte to the request's.
bool same_text(const json& reply, const json& request, const char* name) {
  const json& value = payload_field(reply, name);
  return value.is_string() && value == request.at(name);
}

// Whether a 200 reply speaks of this profile and carries a usable event list and cursor.
std::optional<std::int64_t> accepted_cursor(const json& reply, const json& request) {
  if (!same_text(reply, request, "shopId") || !same_text(reply, request, "role") ||
      !same_text(reply, request, "login") || !payload_field(reply, "events").is_array()) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> cursor = json_int64(payload_field(reply, "cursor"));
  if (!cursor || *cursor < request.at("after").get<std::int64_t>()) return std::nullopt;
  return cursor;
}

// The service revoked this device: it keeps its outbox for a later login, but it has no token
// to push with any more, and nobody stays logged in on it.
void disconnect(UnifiedService& service, SharedLocal& shared, db::Connection& sync) {
  sync.execute("UPDATE account SET revoked=1, device_token='' WHERE id=1");
  try {
    std::unique_lock<std::mutex> hold(shared.mutex);
    Local& local = shared.local;
    if (local.store) {
      try {
        run_stock_op(local, json{{"op", "lock"}, {"key", local.session.key}});
      } catch (const std::exception&) {
        // Ignored: the session is replaced right below whatever the lock answered.
      }
      local.session = new_session();
    }
  } catch (const std::system_error&) {
    // A Local that cannot be locked keeps its session; the revoked row already shuts it out.
  }
  set_last_error(service, kDisconnected);
  service.updated = true;
}

enum class Next { kStop, kAnotherExchange };

// One exchange, steps 1 to 14 of the round.
Next exchange(UnifiedService& service, SharedLocal& shared) {
  const fs::path folder = open_active_profile(service.data_dir);
  {
    std::unique_lock<std::mutex> hold = take_lock(shared.mutex, "Session indisponible");
    const ShopStore& store = open_store(shared.local);
    if (!same_folder(store.folder, folder)) throw Refusal(kOtherProfileOpen);
  }

  db::Connection sync = open_sync_db(folder);
  const std::optional<SyncAccount> account = read_sync_account(sync);
  if (!account || account->revoked || account->device_token.empty()) return Next::kStop;

  {
    std::unique_lock<std::mutex> hold = take_lock(shared.mutex, "Base occupée");
    flush_pending_to_outbox(open_store(shared.local).db, sync);
  }

  const std::vector<StaffUpdateRow> staff_rows = read_staff_outbox(sync);
  json staff_updates = json::array();
  for (const StaffUpdateRow& row : staff_rows) staff_updates.push_back(staff_update_json(row));
  json request{{"shopId", read_shop_id(sync)}, {"role", account->role},
               {"login", account->login},      {"after", account->cursor},
               {"events", json::array()},      {"staffUpdates", std::move(staff_updates)}};
  EventBatch batch = read_event_batch(sync, request.dump().size());
  request["events"] = std::move(batch.events);

  auto sent =
      cloud::cloud_request(account->base_url, "/sync", "POST", account->device_token, request);
  if (!sent) {
    service.failed_rounds.fetch_add(1);
    set_last_error(service, sent.error());
    return Next::kStop;
  }
  const std::uint16_t status = sent->status;
  const json& reply = sent->body;

  if (status == kUnauthorized && is_true(payload_field(reply, "revoked"))) {
    disconnect(service, shared, sync);
    return Next::kStop;
  }
  if (status >= kFirstRefusalStatus) {
    if (status >= kFirstServerErrorStatus) service.failed_rounds.fetch_add(1);
    const json& error = payload_field(reply, "error");
    set_last_error(service, error.is_string() ? error.get<std::string>() : kSyncRefused);
    return Next::kStop;
  }
  const std::optional<std::int64_t> cursor =
      status == kHttpOk ? accepted_cursor(reply, request) : std::nullopt;
  if (!cursor) {
    set_last_error(service, kIncompatibleReply);
    return Next::kStop;
  }

  const bool more = is_true(payload_field(reply, "more"));
  const std::int64_t pending_approvals =
      json_int64(payload_field(reply, "pendingApprovals")).value_or(0);
  const json& pulled = payload_field(reply, "events");
  const json& staff = payload_field(reply, "staff");

  bool changed = false;
  if (!pulled.empty() || sync.prepare("SELECT 1 FROM deferred_events LIMIT 1").step() ||
      staff.is_array()) {
    std::unique_lock<std::mutex> hold = take_lock(shared.mutex, "Base locale occupée");
    ShopStore& store = open_store(shared.local);
    changed = receive_remote_events(store.db, sync, account->role, pulled, staff);
    if (changed) {
      try {
        daily_backup(store.db, store.folder, true);
      } catch (const std::exception&) {
        // Ignored: the pulled changes are committed; the next changing op copies the day again.
      }
    }
  }

  {
    db::Transaction tx(sync);
    // By the ids sent, not up to the last one: a row passed over for its size stays. An event
    // the service listed in `refusedEvents` was sent too, and goes with the others.
    for (const std::int64_t id : batch.ids) sync.execute("DELETE FROM outbox WHERE id=?", id);
    if (!staff_rows.empty()) {
      sync.execute("DELETE FROM staff_outbox WHERE id <= ?", staff_rows.back().id);
    }
    const json& shop_name = payload_field(reply, "shopName");
    store_account_info(sync, shop_name.is_string()
                                 ? std::optional<std::string>(shop_name.get<std::string>())
                                 : std::nullopt);
    sync.execute("UPDATE account SET cursor=?, last_sync=?, pending_approvals=? WHERE id=1",
                 *cursor, unix_now(), pending_approvals);
    tx.commit();
  }
  service.failed_rounds = 0;
  set_last_error(service, batch.too_large
                              ? std::optional<std::string>(kEventTooLarge + *batch.too_large + ".")
                              : std::nullopt);
  if (changed) service.updated = true;

  const bool full_batch =
      batch.cut || staff_rows.size() == static_cast<std::size_t>(kStaffBatchSize);
  // Rows too large to send do not count: they would make every call run all its exchanges.
  if (full_batch || more ||
      sync.query("SELECT 1 FROM outbox WHERE length(CAST(payload AS BLOB)) <= ? UNION ALL SELECT "
                 "1 FROM staff_outbox LIMIT 1",
                 static_cast<std::int64_t>(kMaxEventPayloadBytes))
          .step()) {
    return Next::kAnotherExchange;
  }
  return Next::kStop;
}

}  // namespace

json run_sync_round(UnifiedService& service, SharedLocal& local) {
  for (int counter = 0; exchange(service, local) == Next::kAnotherExchange;) {
    if (++counter >= kMaxExchangesPerRound) break;
  }
  return unified_status(service);
}

void run_follow_up_round(UnifiedService& service, SharedLocal& local) {
  try {
    const json status = run_sync_round(service, local);
    // The status that ends the round took the change notice; nobody reads this one, so the
    // notice goes back for the page's next status call.
    if (is_true(payload_field(status, "updated"))) service.updated = true;
  } catch (const std::exception&) {
    // Ignored: the operation that asked for the round has succeeded already, and the sync
    // thread tries again at its next pass.
  }
}

}  // namespace kuv::unified
