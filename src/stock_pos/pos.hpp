#pragma once
// The sale handler: checkout, park and discard, and the two records they keep (the ticket's
// detail and the parked basket), stored as compact JSON with sorted keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// The payment methods and the bounds of a till's checkout; a sale another device's till made is
// judged by the same ones.
inline constexpr const char* kCash = "Espèces";
inline constexpr const char* kCredit = "Crédit";
inline constexpr const char* kMixed = "Mixte";
inline constexpr const char* kMobileMoney = "Mobile Money";
inline constexpr std::size_t kMaxCartLines = 200;
inline constexpr std::size_t kMaxReferenceBytes = 64;

// Runs `checkout`, `park` or `discard` in one transaction. `owner_hash` is the owner's password
// hash in an owner session and absent in a cashier session (the cashier flag). Answers the new
// ticket number after a checkout, the stored one after a replayed checkout, 0 otherwise; a
// refusal throws with its sentence and leaves the database unchanged.
std::int64_t handle_pos_op(db::Connection& conn, const nlohmann::json& payload,
                           const std::string& author, const std::optional<std::string>& owner_hash);

// Runs a query without parameters whose first column is a `detail` text: one object per row, the
// parsed detail, with `number` and `ts` added when the query has exactly three columns.
nlohmann::json ticket_rows_json(db::Connection& conn, std::string_view query);

// "V-" followed by the ticket number zero-padded to six digits.
std::string ticket_label(std::int64_t number);

// Reads `customer`, checks that it names a contact of kind Client, and writes `customer` and
// `customerName` into the detail; otherwise "Choisissez un client enregistré.".
void customer_name(db::Connection& conn, const nlohmann::json& payload, nlohmann::json& detail);
// A real calendar date written YYYY-MM-DD that is not before today's local date.
bool is_valid_due_date(db::Connection& conn, const std::string& text);
// True when a byte is not an ASCII letter or digit, "-", "." or "_".
bool reference_has_bad_char(std::string_view text);
// Position by position on `id`, `qty` and `price`; the arrays have the same length.
bool cart_lines_differ(const nlohmann::json& a, const nlohmann::json& b);
std::int64_t delete_parked(db::Connection& conn, const std::string& request);

}  // namespace kuv
