/*
 * Reads every list named by snapshot_lists() into one JSON object, under the list's own key, with
 * ticket lists going through a reader of their own.
 */
#include "support/snapshot_reference.hpp"

#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/snapshot.hpp"
#include "stock_pos/pos.hpp"

namespace kuv::testing {

nlohmann::json snapshot_document(db::Connection& conn) {
  nlohmann::json state = nlohmann::json::object();
  for (const SnapshotList& list : snapshot_lists()) {
    if (list.details) {
      state[list.key] = ticket_rows_json(conn, list.sql);
    } else {
      db::Statement st = conn.prepare(list.sql);
      state[list.key] = rows_to_json(st);
    }
  }
  return state;
}

std::string page_text(const nlohmann::json& value) {
  // An indent of -1 keeps the text on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kuv::testing
