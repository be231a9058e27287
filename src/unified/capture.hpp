#pragma once
// Capture of local operations as sync events. Every changing op writes its events into the shop
// database's `sync_pending` (a cashier-account change: a row of `staff_pending`) inside the
// operation's own transaction, so that after any crash an operation and its event both exist or
// neither does; the outbox (unified/outbox.hpp) later moves these rows into the sync database.
// Each event is read back from the rows the op stored, since those are what the other devices
// must see.
//
// Every function here works on the shop store's single connection, on the thread of the command
// that holds the Local mutex. Failures throw: Refusal with a French sentence, the store's own
// error, or the JSON reader's text for a stored ticket detail that does not parse. A caller that
// runs the capture inside its transaction lets the exception roll the whole operation back.
//
// Payloads are JSON objects stored as compact text with their keys in ascending order:
//   checkout       {request, ts, shift_req, lines, detail, stock: [{sku, qty_delta, held_delta}]}
//                  (stock: the change of the stock totals the sale made, one per line's sku)
//   expense        {request, ts, category, amount, note, author}
//   product_state  {product: ProductSnapshot with op, qty_delta, held_delta; journal: row or null}
//                  for a stock move, for each product a `generateLabels` names (op "Code-barres",
//                  id "lbl:<product>:<label code>") and for the stock a refund puts back (op and
//                  delta of its journal row, id "prod:<product>:refund:<request>")
//   park          {request, detail}             id "park:<request>:<random>"
//   discard       {request}                     id "discard:<request>:<random>"
//   repay         {request, ticket_req, amount, ts, author}               id "repay:<request>"
//   refund        {request, ticket_req, sku, qty, amount, reduction, cost, restock, reason,
//                  seller, author, ts, lines: [{sku, qty, restock}]}      id "refund:<request>"
//   openTill      {shift_req, login, author, ts, float}                   id "open:<request>"
//   closeTill     {shift_req, login, author, ts, counted, note}           id "close:<request>"
//   addContact    {kind, name, phone}   id "contact:" + 24 hex digits of the card's digest
// A `staff_pending` row holds the cashier's login, name and enabled flag after the change, and
// for a creation or a reset the password as typed in its protected form (sync_db.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
class Statement;
}  // namespace kuv::db

namespace kuv::unified {

inline constexpr const char* kCheckoutKind = "checkout";
inline constexpr const char* kExpenseKind = "expense";
inline constexpr const char* kProductStateKind = "product_state";

// Records the op of `payload` (its `op`, trimmed) as events in `sync_pending`, or as a staff
// update in `staff_pending`: `checkout`, `expense`, the stock-move kinds, `park`, `discard`,
// `repay`, `refund`, `openTill`, `closeTill`, `addContact`, `generateLabels` and the four cashier
// ops. Called by the op's handler inside its transaction, after the op's own writes. `old_sku`
// is the product's sku before the op, as product_sku_by_id gave it before a `Modification` ran;
// the other callers pass none.
//
// A missing row to read back (ticket, expense, product, basket, repayment, refund, till session,
// account), or a product id that is not an integer of at least 0, captures nothing and is no
// failure. An op outside those kinds is refused with
// "Opération non prise en charge"; an expense without a text `request` with
// "Identifiant de dépense absent".
void capture_local_op_event(db::Connection& shop, const nlohmann::json& payload,
                            const std::optional<std::string>& old_sku);

// Writes one pending event; an id that is already pending keeps its first row.
void queue_pending_event(db::Connection& shop, const std::string& event_id, const std::string& kind,
                         const nlohmann::json& payload);

// The product's sku as it stands, asked before a `Modification` runs so that its event can name
// the sku the other devices know the product by. None for every other op, for an `id` that is
// not an integer, for a missing product, and when the store fails: the edit itself then reports
// what went wrong.
std::optional<std::string> product_sku_by_id(db::Connection& shop, const nlohmann::json& payload);

// The product's state as the other devices rebuild it: sku, old_sku (text or null),
// former_skus (the skus it carried before, latest first), name, category, unit, cost, price,
// threshold, qty, reserved, archived (0 or 1), label_code and codes (its codes but the sku, joined
// by ", "). None when no product has that id.
std::optional<nlohmann::json> product_snapshot(db::Connection& shop, std::int64_t product,
                                               const std::optional<std::string>& old_sku);

// A journal row as events carry it, from a statement whose columns are, in this order:
// request, ts, kind, delta, balance, held, reason, doc, author, cost.
nlohmann::json journal_row_object(const db::Statement& row);

// 16 bytes of the operating system's random source as 32 lower-case hexadecimal digits. When
// the source fails this throws rather than hand out an id that might repeat.
std::string new_event_id();

}  // namespace kuv::unified
