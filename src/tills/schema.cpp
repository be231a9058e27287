/*
 * Creates the till session and discarded basket tables, the indexes over ticket details, and the
 * triggers that protect the histories. The tables named here but created elsewhere, such as
 * `tickets` and `journal`, must exist first, because SQLite refuses an index or trigger on a
 * missing table.
 */
#include <string>

#include "stock/db.hpp"
#include "stock/schema.hpp"

namespace kuv {

namespace {

// The shop's histories are append-only: every change or removal of one of their rows aborts.
const char* const kProtectedTables[] = {"refunds",    "repayments", "till_open",
                                        "till_close", "discarded",  "tickets",
                                        "expenses",   "journal",    "account_events"};

}  // namespace

void init_tills_schema(db::Connection& conn) {
  // A closing takes the id of its opening as primary key, so a session closes at most once. The
  // `payment_ref` index covers Mobile Money tickets only.
  conn.exec_batch(R"sql(
CREATE TABLE IF NOT EXISTS till_open(id INTEGER PRIMARY KEY,
  login TEXT NOT NULL REFERENCES cashiers(login), author TEXT NOT NULL,
  ts INTEGER NOT NULL DEFAULT(unixepoch()), float INTEGER NOT NULL CHECK(float>=0),
  request TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS till_close(id INTEGER PRIMARY KEY REFERENCES till_open(id),
  ts INTEGER NOT NULL DEFAULT(unixepoch()), counted INTEGER NOT NULL CHECK(counted>=0),
  expected INTEGER NOT NULL, note TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS discarded(id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL DEFAULT(unixepoch()), author TEXT NOT NULL, amount INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS shift_sales ON tickets(json_extract(detail,'$.shift'));
CREATE UNIQUE INDEX IF NOT EXISTS payment_ref ON tickets(json_extract(detail,'$.reference'))
  WHERE json_extract(detail,'$.method')='Mobile Money';
)sql");
  // Nine tables with two actions give eighteen triggers, named like protect_tickets_UPDATE.
  for (const char* table : kProtectedTables) {
    for (const char* action : {"UPDATE", "DELETE"}) {
      conn.exec_batch(std::string("CREATE TRIGGER IF NOT EXISTS protect_") + table + "_" + action +
                      " BEFORE " + action + " ON " + table +
                      " BEGIN SELECT RAISE(ABORT,'Historique protégé'); END;");
    }
  }
}

}  // namespace kuv
