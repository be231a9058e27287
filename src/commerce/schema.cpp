/*
 * Creates the tables and indexes for expenses, contacts, refunds and repayments. Each statement
 * does nothing when its object exists, so both functions can run again on a filled database.
 */
#include "stock/schema.hpp"
#include "stock/db.hpp"

namespace kuv {

void init_expenses_schema(db::Connection& conn) {
  // The `tickets_date` index needs the `tickets` table, so that table must be created before this
  // batch runs.
  conn.exec_batch(R"sql(
CREATE TABLE IF NOT EXISTS expenses(id INTEGER PRIMARY KEY, request TEXT UNIQUE NOT NULL,
  ts INTEGER NOT NULL DEFAULT(unixepoch()), amount INTEGER NOT NULL CHECK(amount>0),
  category TEXT NOT NULL, note TEXT NOT NULL, author TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS tickets_date ON tickets(ts);
CREATE INDEX IF NOT EXISTS expenses_date ON expenses(ts);
)sql");
}

void init_commerce_schema(db::Connection& conn) {
  // The UNIQUE constraints carry the replay rules: a contact is identified by kind, name and phone
  // together, a refund or repayment by its `request`.
  conn.exec_batch(R"sql(
CREATE TABLE IF NOT EXISTS contacts(id INTEGER PRIMARY KEY, kind TEXT NOT NULL,
  name TEXT NOT NULL, phone TEXT NOT NULL, UNIQUE(kind,name,phone));
CREATE TABLE IF NOT EXISTS refunds(id INTEGER PRIMARY KEY,
  ticket INTEGER NOT NULL REFERENCES tickets(id), product INTEGER NOT NULL,
  qty INTEGER NOT NULL, amount INTEGER NOT NULL, reduction INTEGER NOT NULL,
  cost INTEGER NOT NULL, restock INTEGER NOT NULL, reason TEXT NOT NULL, seller TEXT NOT NULL,
  author TEXT NOT NULL, ts INTEGER DEFAULT(unixepoch()), request TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS repayments(id INTEGER PRIMARY KEY,
  ticket INTEGER NOT NULL REFERENCES tickets(id), amount INTEGER NOT NULL CHECK(amount>0),
  ts INTEGER DEFAULT(unixepoch()), author TEXT NOT NULL, request TEXT UNIQUE NOT NULL);
)sql");
}

}  // namespace kuv
