#pragma once
// Capture of local operations as sync events. A sale, an expense and every catalogue or stock
// move write one row into the shop database's `sync_pending` inside the operation's own
// transaction, so an operation and its event are committed or abandoned together; the outbox
// (unified/outbox.hpp) later moves these rows into the sync database.
//
// Every function here works on the shop store's single connection, on the thread of the command
// that holds the Local mutex. Failures throw: Refusal with a French sentence, the store's own
// error, or the JSON reader's text for a stored ticket detail that does not parse. A caller that
// runs the capture inside its transaction lets the exception roll the whole operation back.
//
// Payloads are JSON objects stored as compact text with their keys in ascending order:
//   checkout       {request, ts, shift_req, lines, detail}
//   expense        {request, ts, category, amount, note, author}
//   product_state  {product: ProductSnapshot with op, qty_delta, held_delta; journal: row or null}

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

// Records the op of `payload` (its `op`, trimmed) as an event in `sync_pending`: `checkout`,
// `expense` or one of the stock-move kinds. `old_sku` is the product's sku before the op, as
// product_sku_by_id gave it before a `Modification` ran; the other callers pass none.
//
// A missing ticket, expense row or product, or a product id that is not an integer of at least
// 0, captures nothing and is no failure. An op outside those kinds is refused with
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

// The product's state as the other devices rebuild it: sku, old_sku (text or null), name,
// category, unit, cost, price, threshold, qty, reserved, archived (0 or 1), label_code and codes
// (its codes but the sku, joined by ", "). None when no product has that id.
std::optional<nlohmann::json> product_snapshot(db::Connection& shop, std::int64_t product,
                                               const std::optional<std::string>& old_sku);

// A journal row as events carry it, from a statement whose columns are, in this order:
// request, ts, kind, delta, balance, held, reason, doc, author, cost.
nlohmann::json journal_row_object(const db::Statement& row);

// 16 bytes of the operating system's random source as 32 lower-case hexadecimal digits. When
// the source fails this throws rather than hand out an id that might repeat.
std::string new_event_id();

}  // namespace kuv::unified
