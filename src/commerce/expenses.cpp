/*
 * Checks an expense payload, then lets the unique `request` column decide whether the expense is
 * new or a repeat.
 */
#include "commerce/expenses.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"

namespace kuv {

bool add_expense(db::Connection& conn, const nlohmann::json& payload, const std::string& author) {
  const std::int64_t amount = read_int_field(payload, "amount");
  // Zero is refused here with a readable sentence, before the table's CHECK(amount>0) could reject
  // the insert.
  if (amount == 0) throw Refusal("Le montant doit être positif.");
  const std::string request = read_required_text_field(payload, "request");
  const std::string category = read_required_text_field(payload, "category");
  const std::string note = read_required_text_field(payload, "note");
  // A conflict on `request` changes no row, so the count is 0 and the answer false; the values
  // recorded first stay.
  return conn.execute(
             "INSERT INTO expenses(request,amount,category,note,author) VALUES(?,?,?,?,?) ON "
             "CONFLICT(request) DO NOTHING",
             request, amount, category, note, author) == 1;
}

}  // namespace kuv
