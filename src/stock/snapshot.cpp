#include "stock/snapshot.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "stock/db.hpp"
#include "stock_pos/pos.hpp"

namespace kuv {

namespace {

const char* const kProducts =
    "SELECT p.*,coalesce((SELECT code FROM label_codes WHERE product=p.id),'') AS labelCode,"
    "coalesce((SELECT group_concat(code,', ') FROM codes WHERE product=p.id AND code<>p.sku),'') "
    "AS codes FROM products p ORDER BY name COLLATE NOCASE";
const char* const kJournal = "SELECT * FROM journal ORDER BY id DESC";
const char* const kParked = "SELECT detail FROM parked ORDER BY rowid DESC";
const char* const kTickets = "SELECT detail,id,ts FROM tickets ORDER BY id DESC LIMIT 50";
const char* const kContacts = "SELECT * FROM contacts ORDER BY name,id";
const char* const kPurchases =
    "SELECT id,ts,json_extract(detail,'$.customer') AS customer,"
    "json_extract(detail,'$.total') AS total,"
    "coalesce(json_extract(detail,'$.dueDate'),'') AS dueDate,"
    "coalesce(json_extract(detail,'$.debt'),0) AS debt,"
    "coalesce(json_extract(detail,'$.debt'),0)"
    "-coalesce((SELECT sum(amount) FROM repayments WHERE ticket=tickets.id),0)"
    "-coalesce((SELECT sum(reduction) FROM refunds WHERE ticket=tickets.id),0) AS balance "
    "FROM tickets WHERE json_extract(detail,'$.customer') IS NOT NULL ORDER BY id DESC";
const char* const kRepayments = "SELECT * FROM repayments ORDER BY id DESC";
const char* const kRefunds = "SELECT * FROM refunds ORDER BY id DESC";

nlohmann::json table(db::Connection& conn, const char* sql) {
  db::Statement st = conn.prepare(sql);
  return rows_to_json(st);
}

}  // namespace

nlohmann::json rows_to_json(db::Statement& st) {
  const int columns = st.column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) names.push_back(st.column_name(c));

  nlohmann::json rows = nlohmann::json::array();
  while (st.step()) {
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < columns; ++c) {
      const std::string& name = names[static_cast<std::size_t>(c)];
      if (name == "request") continue;
      switch (st.column_type(c)) {
        case SQLITE_INTEGER:
          row.emplace(name, st.int64(c));
          break;
        case SQLITE_TEXT:
          row.emplace(name, st.text(c));
          break;
        default:
          throw StoreError("Valeur inattendue dans la colonne " + name + ".", SQLITE_MISMATCH);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json stock_state(db::Connection& conn) {
  nlohmann::json state = nlohmann::json::object();
  state["products"] = table(conn, kProducts);
  state["journal"] = table(conn, kJournal);
  state["parked"] = ticket_rows_json(conn, kParked);
  state["tickets"] = ticket_rows_json(conn, kTickets);
  state["contacts"] = table(conn, kContacts);
  state["purchases"] = table(conn, kPurchases);
  state["repayments"] = table(conn, kRepayments);
  state["refunds"] = table(conn, kRefunds);
  return state;
}

}  // namespace kuv
