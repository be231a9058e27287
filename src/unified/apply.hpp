#pragma once
// Applying one event pulled from another device of the shop to the local shop database.
//
// The event is untrusted JSON in pull form (`eventId`, `kind`, `author`, `login`, `ts`,
// `payload`). A field that is missing or of another type takes its default or makes the event a
// no-op; a bad field is never an error. Only a storage or hashing failure throws, and the caller
// (receive_remote_events) then abandons its whole shop transaction.
//
// Runs inside the caller's shop transaction, under the Local mutex the sync round holds; it takes
// no lock of its own and uses the connection one statement at a time.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/db.hpp"

namespace kuv::unified {

enum class ApplyOutcome {
  kUnchanged,  // nothing to do, the record was already there, or the event cannot be used
  kChanged,    // local rows were written
  kDeferred,   // something the event refers to is missing here; nothing was written
};

// Two roles decide. The sender's, the event's `role` as the service attached it: only the exact
// text "owner" speaks for an owner's device; from anyone else only what a cashier can do at a
// till applies (that cashier's own baskets and till sessions, and a sale into her session that
// passes every rule the till's checkout enforces, held against this device's catalogue and its
// earlier skus and prices), and every other event answers kUnchanged. The receiving device's,
// `role`, the account row's: the money records (`repay`, `refund`, `expense`, `addContact`) apply
// only when it is exactly "owner", and costs are kept on an owner's device only. Stock changes go
// through the stock totals (stock_ledger.hpp), each as the change its sender made, and every change
// of the stock shown is journaled once, on every device. An event naming a product by a sku it
// carried before reaches that product. The author recorded is
// always the event's `author`. Unknown kinds answer kUnchanged.
ApplyOutcome apply_remote_event(db::Connection& shop, const std::string& role,
                                const nlohmann::json& event);

}  // namespace kuv::unified
