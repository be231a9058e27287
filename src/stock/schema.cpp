#include "stock/schema.hpp"

#include "stock/db.hpp"

namespace kuv {

namespace {

// Pragmas have no effect inside a transaction, so they are set before the schema's.
const char* const kPragmas = R"sql(
PRAGMA foreign_keys=ON;
PRAGMA synchronous=FULL;
)sql";

const char* const kBatch1 = R"sql(
CREATE TABLE IF NOT EXISTS owner(id INTEGER PRIMARY KEY CHECK(id=1), name TEXT, hash TEXT);
CREATE TABLE IF NOT EXISTS products(id INTEGER PRIMARY KEY, sku TEXT UNIQUE, name TEXT,
  category TEXT, unit TEXT, cost INTEGER, price INTEGER, threshold INTEGER,
  qty INTEGER CHECK(qty>=0), reserved INTEGER DEFAULT 0 CHECK(reserved BETWEEN 0 AND qty),
  archived INTEGER DEFAULT 0, rev INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS codes(code TEXT PRIMARY KEY, product INTEGER REFERENCES products(id));
CREATE TABLE IF NOT EXISTS journal(id INTEGER PRIMARY KEY, request TEXT UNIQUE,
  ts INTEGER DEFAULT(unixepoch()), product INTEGER REFERENCES products(id), sku TEXT, name TEXT,
  unit TEXT, kind TEXT, delta INTEGER, balance INTEGER, held INTEGER, reason TEXT, doc TEXT,
  author TEXT, cost INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS receipt ON journal(product,doc) WHERE kind='Réception' AND doc<>'';
)sql";

const char* const kBatch2 = R"sql(
CREATE TABLE IF NOT EXISTS sync_pending(event_id TEXT PRIMARY KEY, kind TEXT NOT NULL,
  payload TEXT NOT NULL, ts INTEGER NOT NULL DEFAULT(unixepoch()));
CREATE TABLE IF NOT EXISTS sync_received(event_id TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS staff_pending(event_id TEXT PRIMARY KEY, login TEXT NOT NULL,
  name TEXT NOT NULL, password TEXT, enabled INTEGER NOT NULL);
)sql";

const char* const kLabelCodes = R"sql(
CREATE TABLE IF NOT EXISTS label_codes(product INTEGER PRIMARY KEY REFERENCES products(id),
  code TEXT NOT NULL UNIQUE);
)sql";

// The running totals of every stock change of a product, unclamped, from which its quantity and
// reservation are derived (unified/stock_ledger.hpp). A product without totals yet starts from
// what it shows.
const char* const kStockLedger = R"sql(
CREATE TABLE IF NOT EXISTS stock_ledger(product INTEGER PRIMARY KEY REFERENCES products(id)
  ON DELETE CASCADE, qty INTEGER NOT NULL, held INTEGER NOT NULL);
INSERT OR IGNORE INTO stock_ledger(product, qty, held) SELECT id, qty, reserved FROM products;
)sql";

// Each sku and price a product carried before an edit changed it. Other devices go on naming a
// product by the sku and price they last heard of; these rows let what they did still reach it.
const char* const kCatalogueHistory = R"sql(
CREATE TABLE IF NOT EXISTS catalogue_history(product INTEGER NOT NULL REFERENCES products(id)
  ON DELETE CASCADE, sku TEXT NOT NULL, price INTEGER NOT NULL, PRIMARY KEY(product, sku, price));
CREATE INDEX IF NOT EXISTS catalogue_history_sku ON catalogue_history(sku);
)sql";

// The fixed tables look rows up by columns that carry no index of their own; on a shop of real
// size these lookups decide between an answer in a blink and a frozen till. They change no
// answer, and older files gain them at their next opening.
const char* const kLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS codes_product ON codes(product);
CREATE INDEX IF NOT EXISTS journal_product ON journal(product,kind,ts);
CREATE INDEX IF NOT EXISTS journal_ts ON journal(ts);
CREATE INDEX IF NOT EXISTS refunds_ticket ON refunds(ticket,product);
CREATE INDEX IF NOT EXISTS repayments_ticket ON repayments(ticket);
CREATE INDEX IF NOT EXISTS tickets_author ON tickets(json_extract(detail,'$.author'));
CREATE INDEX IF NOT EXISTS tickets_reference ON tickets(json_extract(detail,'$.reference'));
CREATE INDEX IF NOT EXISTS tickets_customer ON tickets(json_extract(detail,'$.customer'));
CREATE INDEX IF NOT EXISTS tickets_credit ON tickets(id) WHERE json_extract(detail,'$.customer') IS NOT NULL;
CREATE INDEX IF NOT EXISTS parked_author ON parked(json_extract(detail,'$.author'));
CREATE INDEX IF NOT EXISTS till_open_login ON till_open(login);
)sql";

}  // namespace

void create_shop_schema(db::Connection& conn) {
  conn.exec_batch(kPragmas);
  // One transaction: a first opening killed halfway leaves either the whole schema or none of
  // it, never a file with some tables of a shop and no way to tell it from a damaged one.
  db::Transaction schema(conn);
  conn.exec_batch(kBatch1);
  conn.exec_batch(kBatch2);
  init_pos_schema(conn);
  init_expenses_schema(conn);
  init_accounts_schema(conn);
  conn.exec_batch(kLabelCodes);
  init_commerce_schema(conn);
  init_tills_schema(conn);
  conn.exec_batch(kLookupIndexes);
  conn.exec_batch(kStockLedger);
  conn.exec_batch(kCatalogueHistory);
  schema.commit();
}

}  // namespace kuv
