/*
 * Keeps a product's unclamped running totals in step with the clamped levels in its products row.
 * Changes from elsewhere go through apply_stock_delta, which moves the totals first and derives
 * the row from them. Local operations run the other way: they write the row, then
 * follow_local_stock moves the totals and answers the difference. Both paths rely on the same
 * clamping, so a total and a row are in agreement exactly when the clamped total equals the row.
 */
#include "unified/stock_ledger.hpp"

#include <algorithm>
#include <optional>

#include "stock/readers.hpp"
#include "unified/remote_event.hpp"

namespace kuv::unified {

namespace {

// Only the shown value is clamped: a total of -3 shows 0, and a later +5 makes the total 2, which
// shows 2 and not 5.
std::int64_t shown_qty(std::int64_t total) {
  return std::clamp<std::int64_t>(total, 0, kMaxAmount);
}

// qty has to come out of shown_qty: a negative upper bound would break std::clamp's precondition.
std::int64_t shown_reserved(std::int64_t total, std::int64_t qty) {
  return std::clamp<std::int64_t>(total, 0, qty);
}

StockLevels shown(const StockDelta& totals) {
  const std::int64_t qty = shown_qty(totals.qty);
  return StockLevels{qty, shown_reserved(totals.held, qty)};
}

StockLevels product_levels(db::Connection& shop, std::int64_t product) {
  db::Statement st = shop.query("SELECT qty, reserved FROM products WHERE id=?", product);
  if (!st.step()) db::fail_no_row();
  return StockLevels{st.int64(0), st.int64(1)};
}

// No row is kept apart from a row of zeros, because the callers start from different values when
// totals are missing.
std::optional<StockDelta> read_totals(db::Connection& shop, std::int64_t product) {
  db::Statement st = shop.query("SELECT qty, held FROM stock_ledger WHERE product=?", product);
  if (!st.step()) return std::nullopt;
  return StockDelta{st.int64(0), st.int64(1)};
}

void write_totals(db::Connection& shop, std::int64_t product, const StockDelta& totals) {
  shop.execute(
      "INSERT INTO stock_ledger(product, qty, held) VALUES(?,?,?) ON CONFLICT(product) DO UPDATE "
      "SET qty=excluded.qty, held=excluded.held",
      product, totals.qty, totals.held);
}

// Missing totals, or totals that no longer show what the product shows, start from the row.
StockDelta totals_showing(db::Connection& shop, std::int64_t product, const StockLevels& levels) {
  // Totals of -2 and 0 match a row showing 0 and 0, so the hidden -2 is kept. If the row shows 5
  // and 0, the totals no longer explain it and restart at 5 and 0.
  const std::optional<StockDelta> totals = read_totals(shop, product);
  if (!totals || shown(*totals) != levels) return StockDelta{levels.qty, levels.reserved};
  return *totals;
}

}  // namespace

StockDelta stock_totals(db::Connection& shop, std::int64_t product) {
  return totals_showing(shop, product, product_levels(shop, product));
}

// An ignored conflict changes no row, so the count is 0 and the answer is false.
bool write_journal_entry(db::Connection& shop, const JournalEntry& entry) {
  return shop.execute(
             "INSERT INTO journal(request, ts, product, sku, name, unit, kind, delta, balance, "
             "held, reason, doc, author, cost) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT "
             "DO NOTHING",
             entry.request, entry.ts, entry.product, entry.sku, entry.name, entry.unit, entry.kind,
             entry.delta, entry.levels.qty, entry.levels.reserved, entry.reason, entry.doc,
             entry.author, entry.cost) > 0;
}

StockChange apply_stock_delta(db::Connection& shop, std::int64_t product, StockDelta delta) {
  StockChange change;
  change.before = product_levels(shop, product);
  StockDelta totals = totals_showing(shop, product, change.before);
  totals.qty = add_saturated(totals.qty, delta.qty);
  totals.held = add_saturated(totals.held, delta.held);
  // Written even when the shown levels stay put: with 0 shown, a delta of -2 is visible only in
  // the totals, and losing it would make the next increase show too much.
  write_totals(shop, product, totals);
  change.after = shown(totals);
  // rev rises only when the row really changes, so a change hidden by the clamp leaves the
  // product's revision alone.
  if (change.after != change.before) {
    shop.execute("UPDATE products SET qty=?, reserved=?, rev=rev+1 WHERE id=?", change.after.qty,
                 change.after.reserved, product);
  }
  return change;
}

// Example: totals 3 and 5 show 3 and 3. A local receipt writes quantity 10 and leaves 3 reserved,
// so the quantity delta is 7 and the held delta 0. The totals become 10 and 5, and the row's
// reservation is raised to 5.
StockDelta follow_local_stock(db::Connection& shop, std::int64_t product) {
  const StockLevels levels = product_levels(shop, product);
  StockDelta totals = read_totals(shop, product).value_or(StockDelta{});
  const StockLevels before = shown(totals);
  StockDelta delta;
  // Each total moves only where the op changed what it showed, so that what a local op did not
  // touch (a reservation beyond the stock that another device made) stays for everyone.
  if (before.qty != levels.qty) {
    // Measured from the total, not from what was shown: a total of -2 shows 0, so a local write of
    // 4 gives a delta of 6, which brings the total to 4.
    delta.qty = sub_saturated(levels.qty, totals.qty);
    totals.qty = levels.qty;
  }
  if (before.reserved != levels.reserved) {
    delta.held = sub_saturated(levels.reserved, totals.held);
    totals.held = levels.reserved;
  }
  write_totals(shop, product, totals);
  // A kept reservation that the new stock can hold again shows, here as on the other devices.
  const StockLevels after = shown(totals);
  if (after != levels) {
    shop.execute("UPDATE products SET reserved=? WHERE id=?", after.reserved, product);
  }
  return delta;
}

}  // namespace kuv::unified
