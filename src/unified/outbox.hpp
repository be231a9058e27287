#pragma once
// The outbox of a linked device: after each successful changing op of `stock_request`, the op's
// effects go into the profile's sync database, from which the sync round pushes them. Events
// captured in the shop database's `sync_pending` (unified/capture.hpp) move into `outbox`; the
// ops that are not captured there (parked and discarded baskets, repayments, refunds, till
// openings and closings, contacts, label codes) get their events here, read back from the rows
// the op stored; cashier-account changes become rows of `staff_outbox`.
//
// Every event id queued here is also written into `applied_events`, so the device skips its own
// event when the service hands it back. An id, once there, is never queued again.
//
// Threading: runs on the command thread while it holds the Local mutex (the sync round's flush
// holds it too). The sync database is opened per call and closed at its end.
//
// Failures throw the store's or the JSON reader's error. The op has already committed by then:
// a captured event that was not moved stays in `sync_pending` for the next flush, while an event
// of an uncaptured op that failed here is not produced again.
//
// Payloads, as compact JSON with sorted keys:
//   park          {request, detail}
//   discard       {request}
//   repay         {request, ticket_req, amount, ts, author}
//   refund        {request, ticket_req, sku, qty, amount, reduction, cost, restock, reason,
//                  seller, author, ts, lines: [{sku, qty, restock}]}
//   openTill      {shift_req, login, author, ts, float}
//   closeTill     {shift_req, login, author, ts, counted, note}
//   addContact    {kind, name, phone}
//   product_state {product, journal} for each product a `generateLabels` names (op "Code-barres")

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"

namespace kuv::db {
class Connection;
}

namespace kuv::unified {

// Hands a successful op's effects to the sync database of `folder`. On a device whose sync
// database has no account row nothing happens: captured events wait in `sync_pending` until
// the device is linked. Otherwise it flushes `sync_pending`, then queues the op's own events
// or staff update. `answer` is the op's answer; every event is read back from the stored rows
// instead, since those are what the other devices must see. Not for `lock`, `start`, `login`,
// `state`, `report`, `accounts` or `assistant`.
void queue_linked_local_op(const std::filesystem::path& folder, ShopStore& store,
                           const nlohmann::json& payload, const nlohmann::json& answer);

// Moves every row of the shop's `sync_pending` into `outbox`, in capture order and keeping the
// capture time, in one transaction of the sync database, then empties `sync_pending`. A row
// whose id is already in `applied_events` is dropped, not queued. A failure before the commit
// leaves both databases as they were.
void flush_pending_to_outbox(db::Connection& shop, db::Connection& sync);

// Records the id in `applied_events`, then queues the event with the current time; a second
// event of the same id is ignored. Each statement commits by itself.
void enqueue_outbox_event(db::Connection& sync, const std::string& event_id,
                          const std::string& kind, const nlohmann::json& payload);

}  // namespace kuv::unified
