#include "client/report_readers.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include <string>

#include "dashboard/report.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"

namespace kuv {

using nlohmann::json;

namespace {

const char* const kDiscardsAndCorrections =
    "SELECT ts,author,'discard',amount,'' FROM discarded UNION ALL SELECT "
    "ts,coalesce(author,''),'inventory',delta,coalesce(name,'Article') FROM journal WHERE "
    "kind='Inventaire' AND delta<>0 ORDER BY 1 DESC";
const char* const kRefunds = "SELECT ts,seller,ticket,amount,reduction,cost,qty FROM refunds";
const char* const kRepayments = "SELECT ts,author,ticket,amount FROM repayments";
// The session id is compared without its column's affinity (`+o.id`): with it, SQLite cannot use
// the `shift_sales` index for the join and reads every ticket's detail once per session.
// Amounts as the period report counts them, so that no ticket an older file holds makes a sum
// overflow.
std::string shifts_query() {
  const std::string total = counted_amount_sql("t.detail", "$.total");
  return "SELECT o.id,o.author,o.ts,o.float,x.ts,x.counted,x.expected,x.note,count(t.id), "
         "coalesce(sum(CASE WHEN json_extract(t.detail,'$.method')='Mixte' THEN " +
         counted_amount_sql("t.detail", "$.cash") +
         " WHEN json_extract(t.detail,'$.method')='Espèces' THEN " + total +
         " ELSE 0 END),0), coalesce(sum(CASE WHEN json_extract(t.detail,'$.method')='Mobile "
         "Money' THEN " +
         total + " ELSE " + counted_amount_sql("t.detail", "$.mobile") +
         " END),0) FROM till_open o LEFT JOIN till_close x USING(id) LEFT JOIN tickets t ON "
         "json_extract(t.detail,'$.shift')=+o.id GROUP BY o.id ORDER BY o.id DESC";
}

// Looked up by name rather than by trying the query: a missing table is a normal case of an
// older file, while any other failure of the query must still end the report.
bool table_exists(db::Connection& conn, const char* name) {
  return conn.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", name).step();
}

// Sessions still open, and sums over stored details, legitimately hold NULL or a real number.
json cell(const db::Statement& st, int column) {
  switch (st.column_type(column)) {
    case SQLITE_INTEGER:
      return st.int64(column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(st.raw(), column);
    case SQLITE_TEXT:
      return st.text(column);
    case SQLITE_NULL:
      return nullptr;
    default:
      throw StoreError("Valeur inattendue dans la colonne " + st.column_name(column) + ".",
                       SQLITE_MISMATCH);
  }
}

// One object per row, the columns under the given keys in order, plus `kind` when given.
void append_rows(db::Connection& conn, const char* sql, std::initializer_list<const char*> keys,
                 const char* kind, json& out) {
  db::Statement st = conn.prepare(sql);
  while (st.step()) {
    json row = json::object();
    if (kind != nullptr) row["kind"] = kind;
    int column = 0;
    for (const char* key : keys) row[key] = cell(st, column++);
    out.push_back(std::move(row));
  }
}

}  // namespace

json load_report_events(db::Connection& conn) {
  json events = json::array();
  if (!table_exists(conn, "discarded")) return events;
  append_rows(conn, kDiscardsAndCorrections, {"ts", "author", "kind", "value", "name"}, nullptr,
              events);
  if (!table_exists(conn, "refunds")) return events;
  append_rows(conn, kRefunds, {"ts", "author", "ticket", "value", "reduction", "cost", "qty"},
              "refund", events);
  append_rows(conn, kRepayments, {"ts", "author", "ticket", "value"}, "repay", events);
  return events;
}

json load_report_shifts(db::Connection& conn) {
  json shifts = json::array();
  if (!table_exists(conn, "till_open")) return shifts;
  static const std::string kShifts = shifts_query();
  append_rows(conn, kShifts.c_str(),
              {"id", "author", "opened", "float", "closed", "counted", "expected", "note", "count",
               "cash", "mobile"},
              nullptr, shifts);
  return shifts;
}

}  // namespace kuv
