/*
 * Creates the cashier and account event tables when they are absent; a table that already exists
 * is left untouched, even if its columns differ from these.
 */
#include "stock/schema.hpp"
#include "stock/db.hpp"

namespace kuv {

void init_accounts_schema(db::Connection& conn) {
  conn.exec_batch(R"sql(
CREATE TABLE IF NOT EXISTS cashiers(login TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL,
  hash TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS account_events(id INTEGER PRIMARY KEY, ts INTEGER DEFAULT(unixepoch()),
  login TEXT NOT NULL, action TEXT NOT NULL, author TEXT NOT NULL);
)sql");
}

}  // namespace kuv
