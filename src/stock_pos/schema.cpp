/*
 * Creates the tables for sold tickets and parked baskets, where a unique `request` lets a repeated
 * sale be recognised.
 */
#include "stock/schema.hpp"
#include "stock/db.hpp"

namespace kuv {

void init_pos_schema(db::Connection& conn) {
  conn.exec_batch(R"sql(
CREATE TABLE IF NOT EXISTS tickets(id INTEGER PRIMARY KEY, request TEXT UNIQUE NOT NULL,
  ts INTEGER DEFAULT(unixepoch()), detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS parked(request TEXT PRIMARY KEY, detail TEXT NOT NULL);
)sql");
}

}  // namespace kuv
