#pragma once
// The owner's state snapshot: everything the page lists, rebuilt from the database after every
// owner op. On a large shop it is tens of megabytes, so its table lists are written as JSON text
// straight from the rows as SQLite steps them (see json_text.hpp), never built as a document.

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "stock/json_text.hpp"

namespace kuv::db {
class Connection;
class Statement;
}  // namespace kuv::db

namespace kuv {

// One list of the snapshot: its key and its query. `details` lists are read with
// ticket_rows_json (a parsed detail per row), the others as rows_to_json reads them.
struct SnapshotList {
  const char* key;
  const char* sql;
  bool details;
};

// The eight lists, in the order the snapshot reads them.
std::span<const SnapshotList> snapshot_lists();

// Keys: products, journal, parked, tickets, contacts, purchases, repayments, refunds; each value
// the text of the list's JSON array. The lists are read in the order above; the first failure
// (a store error, a NULL, real or blob in a listed column) ends the call.
ObjectText stock_state(db::Connection& conn);

// One object per row keyed by column name, leaving out a column named `request`. Integers become
// numbers and texts strings; any other stored value (NULL, real, blob) fails the whole call.
nlohmann::json rows_to_json(db::Statement& statement);

// The same rows as the text of rows_to_json's array, dumped, appended to `out`, written as the
// rows are stepped. On a failure `out` holds a part of the text.
void append_rows_json(std::string& out, db::Statement& statement);

}  // namespace kuv
