#pragma once
// The owner's state snapshot: everything the page lists, rebuilt from the database after every
// owner op.

#include <nlohmann/json_fwd.hpp>
#include <span>

namespace kuv::db {
class Connection;
class Statement;
}  // namespace kuv::db

namespace kuv {

// One list of the snapshot: its key and its query. `details` lists are read with
// ticket_rows_json (a parsed detail per row), the others with rows_to_json.
struct SnapshotList {
  const char* key;
  const char* sql;
  bool details;
};

// The eight lists, in the order the snapshot reads them.
std::span<const SnapshotList> snapshot_lists();

// Keys: products, journal, parked, tickets, contacts, purchases, repayments, refunds.
nlohmann::json stock_state(db::Connection& conn);

// One object per row keyed by column name, leaving out a column named `request`. Integers become
// numbers and texts strings; any other stored value (NULL, real, blob) fails the whole call.
nlohmann::json rows_to_json(db::Statement& statement);

}  // namespace kuv
