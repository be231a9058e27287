/*
 * Builds the dashboard figures by running one query per source and adding the rows into a shared
 * Figures, which is turned into JSON at the end. Tickets, expenses, journal rows and refunds are
 * limited to the period, while the stock is taken as it is now. Several totals have more than one
 * source: refunds correct the sales and sold cost of tickets and add to the losses of the journal.
 * The steps only add and subtract, so their order does not affect the totals.
 */
#include "dashboard/report.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "dashboard/int128.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"

namespace kuv {

using nlohmann::json;

namespace {

constexpr std::size_t kRecentExpenses = 20;

struct Figures {
  Int128 sales = 0;
  Int128 sold_cost = 0;
  Int128 expenses = 0;
  Int128 losses = 0;
  Int128 discount = 0;
  Int128 stock = 0;
  Int128 potential = 0;
  std::int64_t count = 0;
  std::int64_t manual = 0;
  // These flags warn that a total includes something valued at zero: `missing` for the stock,
  // `incomplete` for the sold cost, `unknown_loss` for the losses. Once raised, nothing lowers
  // them.
  bool missing = false;
  bool incomplete = false;
  bool unknown_loss = false;
  json recent = json::array();
};

std::int64_t read_bound(const json& payload, const char* field, const char* refusal) {
  auto value = json_int64(payload_field(payload, field));
  if (!value) throw Refusal(refusal);
  return *value;
}

// One factor is widened before multiplying; otherwise the product would be computed in 64 bits and
// could overflow first. For example 10 000 000 000 times 1 000 000 000 is 10^19, above the 64-bit
// maximum of about 9.22 x 10^18.
Int128 times(std::int64_t a, std::int64_t b) {
  return static_cast<Int128>(a) * b;
}

void add_tickets(db::Connection& conn, const ReportPeriod& period, Figures& f) {
  db::Statement st =
      conn.query("SELECT detail FROM tickets WHERE ts>=? AND ts<?", period.from, period.to);
  while (st.step()) {
    // A detail that does not parse still counts as a ticket, one without any amount.
    const json detail = json::parse(st.text(0), nullptr, false);
    f.sales += counted_amount(detail, "total");
    f.discount += counted_amount(detail, "discount");
    ++f.count;
    const json& lines = payload_field(detail, "lines");
    // The ticket and its total are already counted at this point; without lines it simply adds no
    // sold cost.
    if (!lines.is_array()) continue;
    for (const json& line : lines) {
      const std::int64_t cost = counted_amount(line, "cost");
      f.sold_cost += times(cost, counted_amount(line, "qty"));
      // counted_amount also gives 0 for an absent or invalid cost, so the flag covers those cases
      // as well as a stored zero.
      if (cost == 0) f.incomplete = true;
    }
  }
}

// The stock as it stands now, whatever the period.
void add_stock(db::Connection& conn, Figures& f) {
  // Products with no units left are skipped, so a zero cost or price on them does not raise
  // `missing`.
  db::Statement st = conn.prepare("SELECT qty,cost,price FROM products WHERE archived=0 AND qty>0");
  while (st.step()) {
    const std::int64_t qty = st.int64(0);
    const std::int64_t cost = st.int64(1);
    const std::int64_t price = st.int64(2);
    f.stock += times(qty, cost);
    f.potential += times(qty, price);
    if (cost == 0 || price == 0) f.missing = true;
  }
}

void add_expenses(db::Connection& conn, const ReportPeriod& period, Figures& f) {
  db::Statement st = conn.query(
      "SELECT ts,amount,category,note FROM expenses WHERE ts>=? AND ts<? ORDER BY ts DESC,id DESC",
      period.from, period.to);
  while (st.step()) {
    f.expenses += st.int64(1);
    // Rows come newest first, with the id settling equal times, so the first 20 are the latest.
    // The loop still runs to the end because the total needs the older rows too.
    if (f.recent.size() < kRecentExpenses) {
      f.recent.push_back(json{{"ts", st.int64(0)},
                              {"amount", st.int64(1)},
                              {"category", st.text(2)},
                              {"note", st.text(3)}});
    }
  }
}

// Losses, and the moves made by hand that the owner should see counted. A sale move written
// with a till ticket, here ("pos:") or on another device ("sync-pos:"), is already in the
// takings; the prefixes are compared exactly, since LIKE would also take "POS:".
void add_journal(db::Connection& conn, const ReportPeriod& period, Figures& f) {
  db::Statement st = conn.query(
      "SELECT kind,delta,cost FROM journal WHERE ts>=? AND ts<? AND "
      "(kind IN ('Perte','Casse','Retour client') OR (kind='Vente' AND "
      "substr(coalesce(request,''),1,4)<>'pos:' AND "
      "substr(coalesce(request,''),1,9)<>'sync-pos:'))",
      period.from, period.to);
  while (st.step()) {
    const std::string kind = st.text(0);
    if (kind == "Perte" || kind == "Casse") {
      const std::int64_t cost = st.int64(2);
      // Subtracting turns a negative stock move into a positive loss: a delta of -3 at a cost of
      // 200 adds 600.
      f.losses -= times(st.int64(1), cost);
      if (cost == 0) f.unknown_loss = true;
    } else {
      // Customer returns and sales without a till prefix are counted here, but their value enters
      // no total.
      ++f.manual;
    }
  }
}

// Refunds are selected by their own date, not the ticket's. A period that refunds older sales can
// therefore show negative sales.
void add_refunds(db::Connection& conn, const ReportPeriod& period, Figures& f) {
  db::Statement st = conn.query("SELECT amount,cost,qty,restock FROM refunds WHERE ts>=? AND ts<?",
                                period.from, period.to);
  while (st.step()) {
    const Int128 value = times(st.int64(1), st.int64(2));
    f.sales -= st.int64(0);
    // Two units costing 200 each take 400 off the sold cost. If they were not restocked, the same
    // 400 goes to the losses, so the net result falls by the whole refunded amount.
    f.sold_cost -= value;
    if (value == 0) f.incomplete = true;
    if (st.int64(3) == 0) {
      // Units that did not go back on the shelf are lost at what they cost.
      f.losses += value;
      if (value == 0) f.unknown_loss = true;
    }
  }
}

}  // namespace

std::int64_t counted_amount(const json& object, std::string_view field) {
  const std::optional<std::int64_t> value = json_int64(payload_field(object, field));
  // The null test must come first, since the value is read only when there is one. A field holding
  // -5 or 1 000 000 000 gives 0.
  return value && *value >= 0 && *value <= kMaxAmount ? *value : 0;
}

std::string counted_amount_sql(std::string_view detail, std::string_view path) {
  const std::string value = "json_extract(" + std::string(detail) + ",'" + std::string(path) + "')";
  // The type is tested as well as the range because SQLite extracts a JSON true as 1, which would
  // pass the range test alone. Both arguments are pasted in unquoted, so they must be SQL text
  // written by the program.
  return "(CASE WHEN json_type(" + std::string(detail) + ",'" + std::string(path) +
         "')='integer' AND " + value + " BETWEEN 0 AND " + std::to_string(kMaxAmount) + " THEN " +
         value + " ELSE 0 END)";
}

ReportPeriod read_report_period(const json& payload) {
  ReportPeriod period;
  period.from = read_bound(payload, "from", "Date de début invalide.");
  period.to = read_bound(payload, "to", "Date de fin invalide.");
  // Equal bounds are refused too: with `to` exclusive, such a period could hold nothing.
  if (period.from >= period.to) throw Refusal("Période invalide.");
  return period;
}

json period_report(db::Connection& conn, const json& payload) {
  const ReportPeriod period = read_report_period(payload);
  Figures f;
  add_tickets(conn, period, f);
  add_stock(conn, f);
  add_expenses(conn, period, f);
  add_journal(conn, period, f);
  add_refunds(conn, period, f);

  const Int128 gross = f.sales - f.sold_cost;
  json report = json::object();
  report["sales"] = int128_decimal(f.sales);
  report["soldCost"] = int128_decimal(f.sold_cost);
  report["gross"] = int128_decimal(gross);
  // With sales 1000, sold cost 600, losses 50 and expenses 100, gross is 400 and net 250. The
  // discount is reported beside them and not subtracted.
  report["net"] = int128_decimal(gross - f.losses - f.expenses);
  report["expenses"] = int128_decimal(f.expenses);
  report["losses"] = int128_decimal(f.losses);
  report["discount"] = int128_decimal(f.discount);
  report["count"] = f.count;
  report["manual"] = f.manual;
  report["recent"] = std::move(f.recent);
  report["stock"] = int128_decimal(f.stock);
  report["potential"] = int128_decimal(f.potential);
  report["margin"] = int128_decimal(f.potential - f.stock);
  report["missing"] = f.missing;
  report["incomplete"] = f.incomplete;
  report["unknownLoss"] = f.unknown_loss;
  return report;
}

}  // namespace kuv
