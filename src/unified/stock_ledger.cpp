#include "unified/stock_ledger.hpp"

#include <algorithm>
#include <optional>

#include "stock/readers.hpp"
#include "unified/remote_event.hpp"

namespace kuv::unified {

namespace {

std::int64_t shown_qty(std::int64_t total) {
  return std::clamp<std::int64_t>(total, 0, kMaxAmount);
}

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

}  // namespace

StockChange apply_stock_delta(db::Connection& shop, std::int64_t product, StockDelta delta) {
  StockChange change;
  change.before = product_levels(shop, product);
  std::optional<StockDelta> totals = read_totals(shop, product);
  if (!totals || shown(*totals) != change.before) {
    totals = StockDelta{change.before.qty, change.before.reserved};
  }
  totals->qty = add_saturated(totals->qty, delta.qty);
  totals->held = add_saturated(totals->held, delta.held);
  write_totals(shop, product, *totals);
  change.after = shown(*totals);
  if (change.after != change.before) {
    shop.execute("UPDATE products SET qty=?, reserved=?, rev=rev+1 WHERE id=?", change.after.qty,
                 change.after.reserved, product);
  }
  return change;
}

StockDelta follow_local_stock(db::Connection& shop, std::int64_t product) {
  const StockLevels levels = product_levels(shop, product);
  StockDelta totals = read_totals(shop, product).value_or(StockDelta{});
  StockDelta delta;
  // Each total moves only where what it shows differs, so that what a local op did not touch
  // (a reservation beyond the stock that another device made) stays for the others to see.
  if (shown_qty(totals.qty) != levels.qty) {
    delta.qty = sub_saturated(levels.qty, totals.qty);
    totals.qty = levels.qty;
  }
  if (shown_reserved(totals.held, levels.qty) != levels.reserved) {
    delta.held = sub_saturated(levels.reserved, totals.held);
    totals.held = levels.reserved;
  }
  write_totals(shop, product, totals);
  return delta;
}

}  // namespace kuv::unified
