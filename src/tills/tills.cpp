#include "tills/tills.hpp"

#include <string>

#include "dashboard/report.hpp"
#include "stock/db.hpp"

namespace kuv {

std::optional<std::int64_t> open_till_id(db::Connection& conn, const std::string& login) {
  db::Statement st = conn.query(
      "SELECT o.id FROM till_open o LEFT JOIN till_close x USING(id) WHERE o.login=? AND x.id IS "
      "NULL",
      login);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// The change handed back never stays in the drawer, and a Mixte ticket left only its cash part
// there: total less the mobile payment. Mobile Money tickets bring no cash at all.
std::int64_t expected_till_cash(db::Connection& conn, std::int64_t till) {
  // Amounts as the report counts them: a ticket no till writes, in an older file, adds nothing
  // and cannot make the sum overflow.
  static const std::string kExpected =
      "SELECT float+(SELECT coalesce(sum(" + counted_amount_sql("detail", "$.total") + "-" +
      counted_amount_sql("detail", "$.mobile") +
      "),0) FROM tickets WHERE json_extract(detail,'$.shift')=? AND "
      "json_extract(detail,'$.method') IN ('Espèces','Mixte')) FROM till_open WHERE id=?";
  db::Statement st = conn.query(kExpected, till, till);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

}  // namespace kuv
