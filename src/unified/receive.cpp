#include "unified/receive.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "stock/clock.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "unified/apply.hpp"
#include "unified/remote_event.hpp"
#include "unified/sync_db.hpp"
#include "unified/till_form.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr const char* kOwnerRole = "owner";
constexpr const char* kUnreadableRow = "Événement en attente illisible.";

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A parked row is named by its sender's login and its id.
struct ParkedId {
  std::string login;
  std::string event_id;
};

// Anything but an explicit false (the boolean, or the integer 0) keeps an account enabled.
bool record_enabled(const json& record) {
  const json& enabled = payload_field(record, "enabled");
  if (enabled.is_boolean()) return enabled == true;
  if (enabled.is_number_integer()) return enabled != 0;
  return true;
}

// The owner's list is the truth for the accounts it names. A change of name or of the enabled
// flag keeps the revision: the router shuts a disabled cashier out by the flag, and a renamed one
// keeps the open session. An account this device never saw gets a password nobody knows.
// An account changed here while the exchange was in flight still has its update waiting in the
// staff outbox: the list of the reply is older than that change and must not undo it (a cashier
// just disabled would be let in again until the next round).
bool follow_staff(db::Connection& shop, db::Connection& sync, const json& staff) {
  bool changed = false;
  for (const json& record : staff) {
    const std::string login = field_text(record, "login").value_or("");
    if (login.empty()) continue;
    if (sync.query("SELECT 1 FROM staff_outbox WHERE login=?", login).step()) continue;
    const std::string name = field_text(record, "name").value_or(login);
    const int enabled = record_enabled(record) ? 1 : 0;
    if (shop.execute("UPDATE cashiers SET name=?, enabled=? WHERE login=? AND (name<>? OR "
                     "enabled<>?)",
                     name, enabled, login, name, enabled) > 0) {
      changed = true;
      continue;
    }
    if (shop.query("SELECT 1 FROM cashiers WHERE login=?", login).step()) continue;
    const std::string hash = unusable_password_hash();
    shop.execute("INSERT INTO cashiers(login, name, hash, enabled, revision) VALUES(?,?,?,?,1)",
                 login, name, hash, enabled);
    changed = true;
  }
  return changed;
}

DeferredRow deferred_record(const std::string& id, const json& event) {
  const std::optional<std::int64_t> ts = field_int(event, "ts");
  return DeferredRow{.event_id = id,
                     .kind = field_text(event, "kind").value_or(""),
                     .author = field_text(event, "author").value_or(""),
                     .login = field_text(event, "login").value_or(""),
                     .ts = ts ? *ts : unix_now(),
                     .payload = payload_field(event, "payload").dump(),
                     .attempts = 0,
                     .role = field_text(event, "role").value_or("")};
}

json rebuilt_event(const DeferredRow& row) {
  return json{{"eventId", row.event_id},
              {"kind", row.kind},
              {"author", row.author},
              {"login", row.login},
              {"role", row.role},
              {"ts", row.ts},
              {"payload", json::parse(row.payload)}};
}

// The bare id stands for the rows that files written before the key named the sender hold.
bool already_recorded(db::Connection& shop, const std::string& login, const std::string& id) {
  return shop
      .query("SELECT 1 FROM sync_received WHERE event_id IN (?, ?)", applied_key(login, id), id)
      .step();
}

// The events of one call, in arrival order.
struct Progress {
  std::vector<std::string> applied;  // applied keys
  std::vector<ParkedId> to_delete;
  std::vector<ParkedId> to_count;
  std::vector<DeferredRow> new_deferred;
  bool changed = false;

  void applied_one(const std::string& login, const std::string& id, ApplyOutcome outcome) {
    applied.push_back(applied_key(login, id));
    to_delete.push_back(ParkedId{login, id});
    if (outcome == ApplyOutcome::kChanged) changed = true;
  }
  bool deferred_now(const DeferredRow& parked) const {
    return std::any_of(new_deferred.begin(), new_deferred.end(), [&](const DeferredRow& row) {
      return row.event_id == parked.event_id && row.login == parked.login;
    });
  }
};

// Who receives: the account's role, and on a till its login.
struct Receiver {
  std::string role;
  std::string login;

  bool till() const { return role != kOwnerRole; }
};

Receiver receiver_of(db::Connection& sync, const std::string& role) {
  return Receiver{role, account_login(sync)};
}

// The one seam where a till's events are cut down to what a till keeps (unified/till_form.hpp),
// whatever the service sent, before they reach the appliers or the parked rows. None when a till
// keeps nothing of the event. An owner's device takes the event as it is.
std::optional<json> as_kept(const Receiver& receiver, const json& event) {
  if (!receiver.till()) return event;
  const std::string login = field_text(event, "login").value_or("");
  std::optional<json> payload =
      till_payload(field_text(event, "kind").value_or(""), payload_field(event, "payload"),
                   !login.empty() && login == receiver.login);
  if (!payload) return std::nullopt;
  json kept = event;
  kept["payload"] = std::move(*payload);
  return kept;
}

void first_pass(db::Connection& shop, db::Connection& sync, const Receiver& receiver,
                const json& events, Progress& progress) {
  if (!events.is_array()) return;
  for (const json& event : events) {
    const std::optional<std::string> id = field_text(event, "eventId");
    if (!id) continue;
    const std::string login = field_text(event, "login").value_or("");
    // The device's own events stand in applied_events since they were queued, so their echo
    // from the service ends here.
    if (already_recorded(shop, login, *id) || contains(progress.applied, applied_key(login, *id)) ||
        applied_recorded(sync, login, *id)) {
      continue;
    }
    const std::optional<json> kept = as_kept(receiver, event);
    // What a till keeps nothing of is recorded like any event that changed nothing.
    const ApplyOutcome outcome =
        kept ? apply_remote_event(shop, receiver.role, *kept) : ApplyOutcome::kUnchanged;
    if (outcome == ApplyOutcome::kDeferred) {
      // Not on the applied list: a second copy later in the batch is tried again.
      progress.new_deferred.push_back(deferred_record(*id, *kept));
    } else {
      progress.applied_one(login, *id, outcome);
    }
  }
}

// Each row commits by itself, so what was parked stays parked even when the call fails later.
void park_new_deferred(db::Connection& sync, const Progress& progress) {
  for (const DeferredRow& row : progress.new_deferred) {
    sync.execute(
        "INSERT OR IGNORE INTO deferred_events(event_id, kind, author, login, ts, payload, "
        "attempts, role) VALUES(?, ?, ?, ?, ?, ?, 0, ?)",
        row.event_id, row.kind, row.author, row.login, row.ts, row.payload, row.role);
  }
}

void retry_pass(db::Connection& shop, db::Connection& sync, const Receiver& receiver,
                Progress& progress) {
  for (const DeferredRow& row : collect_deferred_rows(sync)) {
    if (already_recorded(shop, row.login, row.event_id) ||
        contains(progress.applied, applied_key(row.login, row.event_id))) {
      progress.to_delete.push_back(ParkedId{row.login, row.event_id});
      continue;
    }
    // Rows parked by an older version may hold more than a till keeps.
    const std::optional<json> kept = as_kept(receiver, rebuilt_event(row));
    const ApplyOutcome outcome =
        kept ? apply_remote_event(shop, receiver.role, *kept) : ApplyOutcome::kUnchanged;
    if (outcome == ApplyOutcome::kDeferred) {
      if (!progress.deferred_now(row))
        progress.to_count.push_back(ParkedId{row.login, row.event_id});
    } else {
      progress.applied_one(row.login, row.event_id, outcome);
    }
  }
}

void record_in_sync_db(db::Connection& sync, const Progress& progress) {
  db::Transaction tx(sync);
  for (const std::string& key : progress.applied) {
    sync.execute("INSERT OR IGNORE INTO applied_events(event_id) VALUES(?)", key);
  }
  for (const ParkedId& parked : progress.to_delete) {
    sync.execute("DELETE FROM deferred_events WHERE login=? AND event_id=?", parked.login,
                 parked.event_id);
  }
  for (const ParkedId& parked : progress.to_count) {
    sync.execute("UPDATE deferred_events SET attempts = attempts + 1 WHERE login=? AND event_id=?",
                 parked.login, parked.event_id);
  }
  tx.commit();
}

}  // namespace

std::string applied_key(const std::string& login, const std::string& event_id) {
  return json::array({login, event_id}).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool applied_recorded(db::Connection& sync, const std::string& login, const std::string& event_id) {
  return sync
      .query("SELECT 1 FROM applied_events WHERE event_id IN (?, ?)", applied_key(login, event_id),
             event_id)
      .step();
}

DeferredRow deferred_row(const db::Statement& st) {
  constexpr int kTextColumns[] = {0, 1, 2, 3, 5, 7};
  constexpr int kIntegerColumns[] = {4, 6};
  const bool readable =
      std::all_of(std::begin(kTextColumns), std::end(kTextColumns),
                  [&](int column) { return st.column_type(column) == SQLITE_TEXT; }) &&
      std::all_of(std::begin(kIntegerColumns), std::end(kIntegerColumns),
                  [&](int column) { return st.column_type(column) == SQLITE_INTEGER; });
  if (!readable) throw StoreError(kUnreadableRow, SQLITE_MISMATCH);
  return DeferredRow{.event_id = st.text(0),
                     .kind = st.text(1),
                     .author = st.text(2),
                     .login = st.text(3),
                     .ts = st.int64(4),
                     .payload = st.text(5),
                     .attempts = st.int64(6),
                     .role = st.text(7)};
}

std::vector<DeferredRow> collect_deferred_rows(db::Connection& sync) {
  std::vector<DeferredRow> rows;
  db::Statement st = sync.prepare(
      "SELECT event_id, kind, author, login, ts, payload, attempts, role FROM deferred_events "
      "ORDER BY id ASC");
  while (st.step()) rows.push_back(deferred_row(st));
  return rows;
}

bool receive_remote_events(db::Connection& shop, db::Connection& sync, const std::string& role,
                           const json& events, const json& staff) {
  Progress progress;
  const Receiver receiver = receiver_of(sync, role);
  db::Transaction shop_tx(shop);
  if (role == kOwnerRole && staff.is_array() && follow_staff(shop, sync, staff))
    progress.changed = true;
  first_pass(shop, sync, receiver, events, progress);
  park_new_deferred(sync, progress);
  retry_pass(shop, sync, receiver, progress);

  for (const std::string& key : progress.applied) {
    shop.execute("INSERT OR IGNORE INTO sync_received(event_id) VALUES(?)", key);
  }
  shop_tx.commit();
  // Should this fail, the ids already stand in sync_received: the next call passes those events
  // over and deletes their parked rows.
  record_in_sync_db(sync, progress);
  return progress.changed;
}

}  // namespace kuv::unified
