#include "stock/snapshot.hpp"

#include <algorithm>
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

const SnapshotList kLists[] = {
    {"products", kProducts, false},     {"journal", kJournal, false},
    {"parked", kParked, true},          {"tickets", kTickets, true},
    {"contacts", kContacts, false},     {"purchases", kPurchases, false},
    {"repayments", kRepayments, false}, {"refunds", kRefunds, false},
};

}  // namespace

nlohmann::json rows_to_json(db::Statement& st) {
  // The columns in the order of the object's keys: each row is then built by appending at the
  // end of its map instead of searching it, which is most of the snapshot's time on a large shop.
  struct Column {
    std::string name;
    int index;
  };
  std::vector<Column> columns;
  for (int c = 0; c < st.column_count(); ++c) {
    std::string name = st.column_name(c);
    if (name != "request") columns.push_back({std::move(name), c});
  }
  std::sort(columns.begin(), columns.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });

  nlohmann::json rows = nlohmann::json::array();
  auto& array = rows.get_ref<nlohmann::json::array_t&>();
  while (st.step()) {
    nlohmann::json row = nlohmann::json::object();
    auto& object = row.get_ref<nlohmann::json::object_t&>();
    for (const Column& column : columns) {
      switch (st.column_type(column.index)) {
        case SQLITE_INTEGER:
          object.emplace_hint(object.end(), column.name, st.int64(column.index));
          break;
        case SQLITE_TEXT:
          object.emplace_hint(object.end(), column.name, st.text(column.index));
          break;
        default:
          throw StoreError("Valeur inattendue dans la colonne " + column.name + ".",
                           SQLITE_MISMATCH);
      }
    }
    array.push_back(std::move(row));
  }
  return rows;
}

std::span<const SnapshotList> snapshot_lists() {
  return kLists;
}

nlohmann::json stock_state(db::Connection& conn) {
  nlohmann::json state = nlohmann::json::object();
  for (const SnapshotList& list : kLists) {
    if (list.details) {
      state[list.key] = ticket_rows_json(conn, list.sql);
    } else {
      db::Statement st = conn.prepare(list.sql);
      state[list.key] = rows_to_json(st);
    }
  }
  return state;
}

}  // namespace kuv
