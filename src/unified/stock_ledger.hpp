#pragma once
// The stock every device of a shop agrees on once all events are delivered.
//
// Devices change a product's stock at the same time and learn of each other's changes in any
// order. Clamping each change as it arrives (no stock below 0, no reservation above the stock)
// makes the result depend on that order. So each product keeps, in `stock_ledger`, the running
// totals of every quantity and reservation change ever made to it, unclamped; the quantity and
// reservation shown are derived from them by one fixed rule:
//
//   qty      = the quantity total brought into 0 .. 999 999 999
//   reserved = the reservation total brought into 0 .. qty
//
// Totals are sums, so they end the same on every device whatever the order, and so does what is
// shown. Every change of the shown quantity writes a journal row of exactly that change, so on
// each device the stock equals its journal's deltas summed.
//
// A local operation acts on what the device shows and is checked there as before; afterwards
// follow_local_stock brings the totals to what the operation wrote, and the answer is the change
// of the totals, which is what its event carries to the other devices.
//
// All functions work on the shop connection, inside the caller's transaction, and throw the
// store's errors.

#include <cstdint>
#include <string>

#include "stock/db.hpp"

namespace kuv::unified {

// What a product shows.
struct StockLevels {
  std::int64_t qty = 0;
  std::int64_t reserved = 0;

  bool operator==(const StockLevels&) const = default;
};

// A change of the running totals.
struct StockDelta {
  std::int64_t qty = 0;
  std::int64_t held = 0;
};

// What a change did to the shown levels.
struct StockChange {
  StockLevels before;
  StockLevels after;

  std::int64_t qty_change() const { return after.qty - before.qty; }
};

// A journal row of a change of a product's stock (or of a record about it, delta 0), as the
// appliers of pulled events write it: `levels` are the product's levels after the change.
struct JournalEntry {
  std::string request;
  std::int64_t ts = 0;
  std::int64_t product = 0;
  std::string sku;
  std::string name;
  std::string unit;
  std::string kind;
  std::int64_t delta = 0;
  StockLevels levels;
  std::string reason;
  std::string doc;
  std::string author;
  std::int64_t cost = 0;
};

// The one writer of those rows. Answers whether the row was written: a row with the same request
// (or, for a receipt, the same product and delivery note) already there keeps its place.
bool write_journal_entry(db::Connection& shop, const JournalEntry& entry);

// Adds the change to the product's totals and writes the levels derived from them (with a new
// revision when they moved). Missing totals, or totals that no longer match what the product
// shows (left behind by a write that did not follow them), start from the row as it stands; a
// product this device creates from a pulled event is therefore created with nothing in stock.
StockChange apply_stock_delta(db::Connection& shop, std::int64_t product, StockDelta delta);

// The product's running totals, as apply_stock_delta would start from them.
StockDelta stock_totals(db::Connection& shop, std::int64_t product);

// Called once after a local operation wrote the product's quantity and reservation: moves each
// total that the operation changed so that it shows what the operation wrote, and answers the
// change. A total the operation left alone keeps its value: a reservation beyond the stock that
// another device made is still owed, and shows again (written here too) once the new stock can
// hold it. A product without totals yet (one just created) starts from zero.
StockDelta follow_local_stock(db::Connection& shop, std::int64_t product);

}  // namespace kuv::unified
