#pragma once
// The outbox of a linked device: every changing op wrote its events into the shop database's
// `sync_pending` and its cashier-account changes into `staff_pending`, in the op's own
// transaction (unified/capture.hpp). After each successful changing op of `stock_request`, and
// at the start of every sync round, those rows move into the profile's sync database (`outbox`
// and `staff_outbox`), from which the sync round pushes them.
//
// Every event id queued here is also written into `applied_events`, under the device's own login
// (applied_key in unified/receive.hpp), so the device skips its own event when the service hands
// it back. An id, once there, is never queued again; a staff update
// carries an id of its own for the same reason, so that a row moved once is never moved twice.
//
// Threading: runs on the command thread while it holds the Local mutex (the sync round's flush
// holds it too). The sync database is opened per call and closed at its end.
//
// Failures throw the store's error. The op has already committed by then, with its events: what
// was not moved stays pending for the next flush.

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"

namespace kuv::db {
class Connection;
}

namespace kuv::unified {

// Hands a successful op's effects to the sync database of `folder`. On a device whose sync
// database has no account row nothing happens: captured events wait in the shop database until
// the device is linked. Otherwise it flushes them (flush_pending_to_outbox). `payload` and
// `answer` are the op's; the events were already written by the op itself. Not for `lock`,
// `start`, `login`, `state`, `report`, `accounts` or `assistant`.
void queue_linked_local_op(const std::filesystem::path& folder, ShopStore& store,
                           const nlohmann::json& payload, const nlohmann::json& answer);

// Moves every row of the shop's `sync_pending` into `outbox` and of `staff_pending` into
// `staff_outbox`, in capture order and keeping the capture time and the protected passwords as
// they are, in one transaction of the sync database, then empties both. A row whose id is
// already in `applied_events` is dropped, not queued. A failure before the commit leaves both
// databases as they were.
void flush_pending_to_outbox(db::Connection& shop, db::Connection& sync);

// Records the id in `applied_events`, then queues the event with the current time; a second
// event of the same id is ignored. Each statement commits by itself.
void enqueue_outbox_event(db::Connection& sync, const std::string& event_id,
                          const std::string& kind, const nlohmann::json& payload);

}  // namespace kuv::unified
