#include "stock/snapshot.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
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

// The columns in the order of the object's keys: each row is then written, or built by appending
// at the end of its map instead of searching it, which is most of a large shop's time. A column
// named `request` is left out; of two columns of one name the first is kept, as a map keeps it.
struct Column {
  std::string name;
  int index;
};

std::vector<Column> object_columns(db::Statement& st) {
  std::vector<Column> columns;
  for (int c = 0; c < st.column_count(); ++c) {
    std::string name = st.column_name(c);
    if (name != "request") columns.push_back({std::move(name), c});
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const Column& a, const Column& b) { return a.name < b.name; });
  columns.erase(std::unique(columns.begin(), columns.end(),
                            [](const Column& a, const Column& b) { return a.name == b.name; }),
                columns.end());
  return columns;
}

[[noreturn]] void fail_unexpected_value(const Column& column) {
  throw StoreError("Valeur inattendue dans la colonne " + column.name + ".", SQLITE_MISMATCH);
}

}  // namespace

nlohmann::json rows_to_json(db::Statement& st) {
  const std::vector<Column> columns = object_columns(st);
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
          fail_unexpected_value(column);
      }
    }
    array.push_back(std::move(row));
  }
  return rows;
}

void append_rows_json(std::string& out, db::Statement& st) {
  const std::vector<Column> columns = object_columns(st);
  // Each member's key, quoted and followed by its colon, written once for every row.
  std::vector<std::string> keys;
  for (const Column& column : columns) {
    std::string key(keys.empty() ? "" : ",");
    append_json_string(key, column.name);
    keys.push_back(key + ':');
  }
  out += '[';
  bool first = true;
  while (st.step()) {
    out += first ? "{" : ",{";
    first = false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      out += keys[c];
      const int index = columns[c].index;
      switch (st.column_type(index)) {
        case SQLITE_INTEGER:
          append_json_integer(out, st.int64(index));
          break;
        case SQLITE_TEXT:
          append_json_string(out, st.text_view(index));
          break;
        default:
          fail_unexpected_value(columns[c]);
      }
    }
    out += '}';
  }
  out += ']';
}

std::span<const SnapshotList> snapshot_lists() {
  return kLists;
}

ObjectText stock_state(db::Connection& conn) {
  // Each list's text is reserved at the size it had the last time, a little more: on a large
  // shop the journal's twenty megabytes would otherwise be copied over and over as they grow.
  static std::array<std::atomic<std::size_t>, std::size(kLists)> last_sizes{};
  ObjectText state;
  for (std::size_t i = 0; i < std::size(kLists); ++i) {
    const SnapshotList& list = kLists[i];
    std::string text;
    text.reserve(last_sizes[i].load(std::memory_order_relaxed) / 16 * 17);
    if (list.details) {
      // At most fifty tickets and the few parked baskets: each stored detail is parsed anyway,
      // to add the ticket's number and time.
      append_json_value(text, ticket_rows_json(conn, list.sql));
    } else {
      db::Statement st = conn.prepare(list.sql);
      append_rows_json(text, st);
    }
    last_sizes[i].store(text.size(), std::memory_order_relaxed);
    state.set(list.key, std::move(text));
  }
  return state;
}

}  // namespace kuv
