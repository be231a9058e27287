/*
 * Formats ticket numbers for display and turns rows of stored ticket details back into JSON.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock_pos/pos.hpp"

namespace kuv {

std::string ticket_label(std::int64_t number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "V-%06lld", static_cast<long long>(number));
  return buffer;
}

nlohmann::json ticket_rows_json(db::Connection& conn, std::string_view query) {
  db::Statement st = conn.prepare(query);
  // The columns are read by position: detail, then number, then time.
  const bool numbered = st.column_count() == 3;
  nlohmann::json rows = nlohmann::json::array();
  while (st.step()) {
    nlohmann::json detail = parse_stored_json(st.text(0));
    if (numbered) {
      // Checked first because the keys below can only be set on an object.
      if (!detail.is_object()) throw Refusal("Ticket invalide");
      detail["number"] = st.int64(1);
      detail["ts"] = st.int64(2);
    }
    rows.push_back(std::move(detail));
  }
  return rows;
}

}  // namespace kuv
