/*
 * Completes the period report with events, till sessions and takings per seller. SQL sums the
 * tickets by author, then the C++ side adds those sums in 128 bits to get the shop's cash, mobile
 * and debt figures. Sums travel as decimal text from the query to the answer.
 */
#include "tills/report.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/report_readers.hpp"
#include "dashboard/int128.hpp"
#include "dashboard/report.hpp"
#include "stock/db.hpp"

namespace kuv {

using nlohmann::json;

namespace {

// Each amount as counted_amount reads it, so that the sums stay whole and within 64 bits
// whatever an older file holds.
std::string sellers_query() {
  // A Mobile Money ticket counts its whole total as mobile, while the others count only their
  // `mobile` part. Grouping is by author, with the largest total first.
  const std::string total = counted_amount_sql("detail", "$.total");
  return "SELECT json_extract(detail,'$.author'),count(*),sum(" + total +
         "),sum(CASE WHEN json_extract(detail,'$.method')='Mobile Money' THEN " + total + " ELSE " +
         counted_amount_sql("detail", "$.mobile") + " END),sum(" +
         counted_amount_sql("detail", "$.debt") +
         ") FROM tickets WHERE ts>=? AND ts<? GROUP BY 1 ORDER BY 3 DESC";
}

struct SellerTotals {
  json name;
  std::int64_t count = 0;
  // SQLite's own text of each sum, always a whole number of counted amounts.
  std::string total;
  std::string mobile;
  std::string debt;
};

std::vector<SellerTotals> seller_totals(db::Connection& conn, std::int64_t from, std::int64_t to) {
  std::vector<SellerTotals> sellers;
  static const std::string kSellers = sellers_query();
  db::Statement st = conn.query(kSellers, from, to);
  while (st.step()) {
    SellerTotals seller;
    // Tickets without an author form a group of their own, whose name stays null.
    seller.name = st.is_null(0) ? json(nullptr) : json(st.text(0));
    seller.count = st.int64(1);
    seller.total = st.text(2);
    seller.mobile = st.text(3);
    seller.debt = st.text(4);
    sellers.push_back(std::move(seller));
  }
  return sellers;
}

}  // namespace

std::int64_t repayments_total(db::Connection& conn, std::int64_t from, std::int64_t to) {
  // The sum over no rows is NULL, so coalesce makes an empty period 0.
  db::Statement st =
      conn.query("SELECT coalesce(sum(amount),0) FROM repayments WHERE ts>=? AND ts<?", from, to);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

json tills_report(db::Connection& conn, const json& payload) {
  json report = period_report(conn, payload);
  const ReportPeriod period = read_report_period(payload);
  report["events"] = load_report_events(conn);
  report["shifts"] = load_report_shifts(conn);

  // Each seller's sum fits in 64 bits, but adding several together might not.
  Int128 cash = 0;
  Int128 mobile = 0;
  Int128 debt = 0;
  json sellers = json::array();
  for (const SellerTotals& seller : seller_totals(conn, period.from, period.to)) {
    const Int128 seller_total = read_int128_decimal(seller.total);
    const Int128 seller_mobile = read_int128_decimal(seller.mobile);
    const Int128 seller_debt = read_int128_decimal(seller.debt);
    // Cash is what remains: a total of 10000 with 3000 mobile and 2000 owed brings 5000.
    cash += seller_total - seller_mobile - seller_debt;
    mobile += seller_mobile;
    debt += seller_debt;
    sellers.push_back(json{{"name", seller.name},
                           {"count", seller.count},
                           {"total", seller.total},
                           {"mobile", seller.mobile},
                           {"debt", seller.debt}});
  }
  report["cash"] = int128_decimal(cash);
  report["mobile"] = int128_decimal(mobile);
  report["debt"] = int128_decimal(debt);
  report["collected"] = int128_decimal(repayments_total(conn, period.from, period.to));
  // The same figure from period_report is answered under both keys.
  report["discounts"] = report["discount"];
  report["sellers"] = std::move(sellers);
  return report;
}

}  // namespace kuv
