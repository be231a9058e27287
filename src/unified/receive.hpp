#pragma once
// Receiving what one /sync reply brought down: the events of the shop's other devices, applied
// to the shop database exactly once per event id, and the owner's list of cashier records.
//
// Ownership and threads: the caller (the sync round) holds the Local mutex and the sync guard,
// and owns both connections; nothing here takes a lock. Neither connection may be inside a
// transaction when the call begins.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "stock/db.hpp"

namespace kuv::unified {

// Applies the pulled `events` (an array of events in pull form) and, on an owner's device, brings
// the cashier accounts in line with `staff` (an array of {login, name, enabled}; any other value
// is ignored). Answers whether local data changed. On a till (any role but "owner") each event is
// first cut down to what a till keeps (unified/till_form.hpp), the till's own login read from the
// account row; an event a till keeps nothing of is recorded as applied, unchanged.
//
// An event already recorded (in the shop's `sync_received` or the sync database's
// `applied_events`, under its applied_key) is passed over. An event whose reference is missing here
// is parked in `deferred_events`, and every parked event is tried again in each call until it
// applies.
//
// Throws the first storage, hashing or JSON error met. The shop transaction is then rolled back;
// the rows parked by this call stay, and the same events are expected again with the next pull.
bool receive_remote_events(db::Connection& shop, db::Connection& sync, const std::string& role,
                           const nlohmann::json& events, const nlohmann::json& staff);

// What records an event as applied or parked here: its sender's login and its id, written as the
// JSON text of [login, id]. Retries of one login's event share it; another login's event under
// the same id is another event, so that no till can hide a record of another device by pushing
// something first under the id that record will take. (Owner devices share the login "owner".)
std::string applied_key(const std::string& login, const std::string& event_id);

// Whether the sync database records the event as applied: under its key, or under its bare id
// as files written before the key named the sender recorded it.
bool applied_recorded(db::Connection& sync, const std::string& login, const std::string& event_id);

// One row of `deferred_events`, unique per login and event id.
struct DeferredRow {
  std::string event_id;
  std::string kind;
  std::string author;
  std::string login;
  std::int64_t ts = 0;
  std::string payload;  // compact JSON text
  std::int64_t attempts = 0;
  std::string role;  // the sender's, as the service attached it
};

// Reads (event_id, kind, author, login, ts, payload, attempts, role) from the statement's current
// row.
DeferredRow deferred_row(const db::Statement& st);
// Every parked event, in the order it was parked.
std::vector<DeferredRow> collect_deferred_rows(db::Connection& sync);

}  // namespace kuv::unified
