/*
 * Checks the period report, and the assistant op built on it, by comparing the JSON answer with
 * figures worked out by hand. Data arrives in two ways: helpers insert rows directly at a chosen
 * ts, while sell and op go through the shop's own operations at the current time. A test then asks
 * for a period and compares the answer, whose top-level sums are decimal strings and whose counts
 * are plain numbers. Cases that share a database are kept apart by time alone, each in a period of
 * its own. A derived fixture prepares one fixed day of sales, two tills and a credit for the tests
 * on sellers and till sessions.
 */
#include "tills/report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/report_readers.hpp"
#include "dashboard/report.hpp"
#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "tills/tills.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// The two ends of the signed 64-bit range, so that all_time() covers every ts used here. The end
// of a period is excluded, so a row at exactly kLatest would still be left out.
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

const char* const kCashierLogin = "caisse1";
const char* const kCashierPassword = "caisse-secret-1";
// The author text of a cashier is the name followed by the login, as in "name (@login)". Rows
// inserted by hand must carry exactly this text to match what the report shows for sales made
// under the cashier's own session.
const char* const kCashierLabel = "Caisse 1 (@caisse1)";

// The price is per unit: line(soap, 2, 1000) is worth 2000 before any discount on the ticket.
json line(std::int64_t id, std::int64_t qty, std::int64_t price) {
  return {{"id", id}, {"qty", qty}, {"price", price}};
}

// A ticket detail as the sale handler stores it: one line, paid in cash.
json cash_detail(std::int64_t total, std::int64_t cost, const std::string& author = "Awa") {
  // With a quantity of 1 and no discount, total, subtotal, price and cash are one and the same
  // amount, and cost is the cost of the whole ticket. cash_detail(4000, 1000) therefore adds 4000
  // to the sales and 1000 to the cost of sales. The line names product 1 whether or not a test has
  // created it.
  return {{"author", author},
          {"cash", total},
          {"change", 0},
          {"discount", 0},
          {"lines",
           {{{"id", 1},
             {"sku", "SAV"},
             {"name", "Savon"},
             {"unit", "pièce"},
             {"qty", 1},
             {"price", total},
             {"cost", cost},
             {"discount", 0}}}},
          {"method", "Espèces"},
          {"request", "r"},
          {"subtotal", total},
          {"total", total}};
}

// Rows of the history tables are written straight into the database where the test needs a
// chosen time; only UPDATE and DELETE are refused on them.
class ReportTest : public ShopTest {
 protected:
  // Done in the constructor because GoogleTest runs it before SetUp, so a derived fixture can
  // already sell as the owner in its own SetUp.
  ReportTest() { set_up_owner(); }

  json report(const json& from, const json& to) {
    return op({{"op", "report"}, {"from", from}, {"to", to}});
  }
  json all_time() { return report(kEarliest, kLatest); }
  std::string report_refusal(const json& from, const json& to) {
    return op_refusal({{"op", "report"}, {"from", from}, {"to", to}});
  }

  // Mind the argument order, price before cost: add_product("SAV", 10, 1000, 600) is ten pieces
  // sold at 1000 and bought at 600. The name becomes "Article SAV", which differs from the "Savon"
  // of cash_detail, so a test can tell whether a name came from the product or from the ticket.
  std::int64_t add_product(const std::string& sku, std::int64_t qty, std::int64_t price,
                           std::int64_t cost) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty) "
        "VALUES(?,?,'Divers','pièce',?,?,2,?)",
        sku, "Article " + sku, cost, price, qty);
    return conn().last_insert_rowid();
  }

  // Takes raw text so that a test can store a detail that is not JSON at all. A std::string
  // argument picks this overload, and the text is stored as it is instead of being quoted as a
  // JSON string.
  std::int64_t insert_ticket(std::int64_t ts, const std::string& detail) {
    conn().execute("INSERT INTO tickets(request,ts,detail) VALUES(?,?,?)", next_request(), ts,
                   detail);
    return conn().last_insert_rowid();
  }
  std::int64_t insert_ticket(std::int64_t ts, const json& detail) {
    return insert_ticket(ts, detail.dump());
  }

  // The delta is signed and the cost is per unit: a "Perte" of -2 at cost 100 is a loss of 200.
  // Balance and held are written as 0 and the product as NULL, so these rows suit tests of the
  // report but say nothing about real stock. Passing std::nullopt stores NULL for the request, the
  // name or the author.
  void insert_journal(std::int64_t ts, const std::string& kind,
                      const std::optional<std::string>& request, std::int64_t delta,
                      std::int64_t cost, const std::optional<std::string>& name = "Savon",
                      const std::optional<std::string>& author = "Awa") {
    conn().execute(
        "INSERT INTO journal(request,ts,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
        "author,cost) VALUES(?,?,NULL,'SAV',?,'pièce',?,?,0,0,'motif','',?,?)",
        request, ts, name, kind, delta, author, cost);
  }

  // The amount covers the whole quantity while the cost is that of one piece, as in two soaps
  // refunded for 2000 at cost 600. The restock flag matters to the figures: goods kept out of
  // stock also count as a loss. The product's quantity is not touched, since only the refund row
  // is written.
  void insert_refund(std::int64_t ts, std::int64_t ticket, std::int64_t qty, std::int64_t amount,
                     std::int64_t cost, bool restock, std::int64_t reduction = 0) {
    conn().execute(
        "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,"
        "author,request,ts) VALUES(?,1,?,?,?,?,?,'abîmé','Awa','Awa',?,?)",
        ticket, qty, amount, reduction, cost, restock ? 1 : 0, next_request(), ts);
  }

  void insert_expense(std::int64_t ts, std::int64_t amount, const std::string& category = "Loyer",
                      const std::string& note = "mois") {
    conn().execute(
        "INSERT INTO expenses(request,ts,amount,category,note,author) VALUES(?,?,?,?,?,'Awa')",
        next_request(), ts, amount, category, note);
  }

  void insert_repayment(std::int64_t ts, std::int64_t ticket, std::int64_t amount) {
    conn().execute("INSERT INTO repayments(ticket,amount,ts,author,request) VALUES(?,?,?,'Awa',?)",
                   ticket, amount, ts, next_request());
  }

  // Gives till_open rows a cashier to name without going through createCashier. The fixture that
  // really logs in as the cashier uses that op instead, so that the account has a usable password.
  void insert_cashier() {
    conn().execute("INSERT INTO cashiers(login,name,hash) VALUES(?,'Caisse 1','x')", kCashierLogin);
  }

  // A real checkout through the router; answers the ticket number.
  std::int64_t sell(json lines, std::int64_t cash, const json& extra = json::object()) {
    json payload{{"op", "checkout"},
                 {"request", next_request()},
                 {"lines", std::move(lines)},
                 {"discount", 0},
                 {"cash", cash}};
    // update replaces keys that are already there: a discount of 100 in extra takes the place of
    // the default 0, while method, shift or customer are added.
    payload.update(extra);
    // An answer without a number becomes -1, which the callers' checks for a number above 0 turn
    // into a failure.
    return op(payload).value("number", std::int64_t{-1});
  }

  // Read at the moment of the call, because earlier sales and stock moves may have changed the
  // revision that the next op has to send.
  std::int64_t rev(std::int64_t product) {
    return scalar("SELECT rev FROM products WHERE id=?", product);
  }

  // Puts the new session key in key_, so the ops that follow run as the owner until another login
  // replaces it.
  void log_in_owner() {
    key_ = run({{"op", "login"}, {"password", kOwnerPassword}}).value("key", "");
  }
  void log_in_cashier() {
    key_ = run({{"op", "login"},
                {"role", "cashier"},
                {"login", kCashierLogin},
                {"password", kCashierPassword}})
               .value("key", "");
  }
};

// The messages show the order of the checks: the start, then the end, then the two against each
// other. With a start of 1.5 and no end, the answer is about the start.
TEST_F(ReportTest, PeriodIsCheckedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    json from;  // null: left out of the payload
    json to;
    const char* refusal;
  };
  // The type counts, not the value: 1.0 and 10.0 are whole numbers but are refused as floats.
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer, so it is an
  // integer in the JSON and still no valid bound.
  const std::vector<Case> cases = {
      {"from missing", nullptr, 10, "Date de début invalide."},
      {"from as a float", 1.0, 10, "Date de début invalide."},
      {"from as a text", "0", 10, "Date de début invalide."},
      {"from above the 64-bit range", std::uint64_t{9223372036854775808u}, 10,
       "Date de début invalide."},
      {"from checked before to", 1.5, nullptr, "Date de début invalide."},
      {"to missing", 0, nullptr, "Date de fin invalide."},
      {"to as a float", 0, 10.0, "Date de fin invalide."},
      {"to as a boolean", 0, true, "Date de fin invalide."},
      {"from equal to to", 5, 5, "Période invalide."},
      {"from after to", 6, 5, "Période invalide."},
      {"the widest period backwards", kLatest, kEarliest, "Période invalide."},
  };
  for (const Case& c : cases) {
    json payload{{"op", "report"}};
    if (!c.from.is_null()) payload["from"] = c.from;
    if (!c.to.is_null()) payload["to"] = c.to;
    EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
  }

  // Any signed 64-bit bounds in order are a period, negative ones included.
  EXPECT_EQ(all_time()["count"], 0);
  EXPECT_EQ(report(-10, 0)["count"], 0);
  // The shortest valid period, holding the single second 4.
  EXPECT_EQ(report(4, 5)["count"], 0);
}

// The ticket at 500 lies before the period and the expense at 2000 sits on its excluded end, so
// every sum is zero. Events and till sessions do not depend on the period and must still be
// listed.
TEST_F(ReportTest, EmptyPeriodAnswersZerosAndStillTheAllTimeLists) {
  insert_cashier();
  conn().execute(
      "INSERT INTO till_open(id,login,author,ts,float,request) VALUES(1,?,?,40,3000,'o1')",
      kCashierLogin, kCashierLabel);
  conn().execute("INSERT INTO discarded(ts,author,amount) VALUES(50,?,700)", kCashierLabel);
  // Stored without name or author: the event is expected to show "Article" and an empty author in
  // their place.
  insert_journal(60, "Inventaire", "i1", -2, 600, std::nullopt, std::nullopt);
  insert_journal(70, "Inventaire", "i2", 0, 600);  // a count that found the stock right
  insert_journal(80, "Inventaire", "i3", 3, 600);
  insert_ticket(500, cash_detail(1000, 600));
  insert_expense(2000, 100);

  // Comparing the tables before and after the call shows that asking for the report writes
  // nothing.
  const std::string before = dump_tables();
  const json answer = report(1000, 2000);
  EXPECT_EQ(dump_tables(), before);

  // The whole object is compared, so a key added to the report or dropped from it fails here.
  // Three counts were inserted but only two appear, as the one with a delta of 0 is no correction.
  // The till was never closed, hence the nulls in its closing fields.
  const json expected = {
      {"sales", "0"},
      {"soldCost", "0"},
      {"gross", "0"},
      {"net", "0"},
      {"expenses", "0"},
      {"losses", "0"},
      {"discount", "0"},
      {"count", 0},
      {"manual", 0},
      {"recent", json::array()},
      {"stock", "0"},
      {"potential", "0"},
      {"margin", "0"},
      {"missing", false},
      {"incomplete", false},
      {"unknownLoss", false},
      {"events",
       {{{"ts", 80}, {"author", "Awa"}, {"kind", "inventory"}, {"value", 3}, {"name", "Savon"}},
        {{"ts", 60}, {"author", ""}, {"kind", "inventory"}, {"value", -2}, {"name", "Article"}},
        {{"ts", 50},
         {"author", kCashierLabel},
         {"kind", "discard"},
         {"value", 700},
         {"name", ""}}}},
      {"shifts",
       {{{"id", 1},
         {"author", kCashierLabel},
         {"opened", 40},
         {"float", 3000},
         {"closed", nullptr},
         {"counted", nullptr},
         {"expected", nullptr},
         {"note", nullptr},
         {"count", 0},
         {"cash", 0},
         {"mobile", 0}}}},
      {"cash", "0"},
      {"mobile", "0"},
      {"debt", "0"},
      {"collected", "0"},
      {"discounts", "0"},
      {"sellers", json::array()},
  };
  EXPECT_EQ(answer, expected) << answer.dump();
}

TEST_F(ReportTest, PeriodTakesItsFirstSecondAndLeavesItsLast) {
  // Inside [1000, 2000): the rows at 1000 and 1999; the rows at 999 and 2000 must not count.
  insert_ticket(999, cash_detail(1, 1));
  const std::int64_t ticket = insert_ticket(1000, cash_detail(4000, 1000));
  insert_ticket(1999, cash_detail(5000, 2000));
  insert_ticket(2000, cash_detail(1, 1));
  // One row of each sort on the wrong side of each bound. A row let in by mistake shifts a figure:
  // one of these expenses would turn 70 into 71.
  for (std::int64_t ts : {999, 2000}) {
    insert_refund(ts, ticket, 1, 7, 50, true);
    insert_expense(ts, 1);
    insert_journal(ts, "Perte", "p" + std::to_string(ts), -1, 9);
    insert_journal(ts, "Vente", "v" + std::to_string(ts), -1, 9);
    insert_repayment(ts, ticket, 5);
  }
  // Both refunds go back into stock, so together they take 500 from the sales and 200 from the
  // cost of sales, and add nothing to the losses.
  insert_refund(1000, ticket, 1, 300, 100, true);
  insert_refund(1999, ticket, 1, 200, 100, true);
  insert_expense(1000, 30);
  insert_expense(1999, 40);
  insert_journal(1000, "Perte", "p1000", -2, 100);
  insert_journal(1999, "Perte", "p1999", -1, 50);
  insert_journal(1000, "Vente", "v1000", -1, 9);
  insert_journal(1999, "Vente", "v1999", -1, 9);
  insert_repayment(1000, ticket, 11);
  insert_repayment(1999, ticket, 22);

  const json answer = report(1000, 2000);
  EXPECT_EQ(answer["count"], 2);
  // Sales are 4000 + 5000 - 500 refunded = 8500 and their cost is 1000 + 2000 - 200 = 2800, which
  // leaves a gross of 5700. Losses are 2 x 100 + 1 x 50 = 250. Net is 5700 - 250 - 70 of expenses
  // = 5380.
  EXPECT_EQ(answer["sales"], "8500");
  EXPECT_EQ(answer["soldCost"], "2800");
  EXPECT_EQ(answer["gross"], "5700");
  EXPECT_EQ(answer["losses"], "250");
  EXPECT_EQ(answer["expenses"], "70");
  EXPECT_EQ(answer["net"], "5380");
  EXPECT_EQ(answer["manual"], 2);
  EXPECT_EQ(answer["collected"], "33");
  EXPECT_EQ(answer["recent"].size(), 2u);
  // Unlike the sales figure, the seller's total and the cash are not lowered by refunds. The 33
  // collected as repayments is reported apart and is not added to the cash.
  EXPECT_EQ(answer["sellers"],
            json::parse(R"([{"count":2,"debt":"0","mobile":"0","name":"Awa","total":"9000"}])"));
  EXPECT_EQ(answer["cash"], "9000");
}

TEST_F(ReportTest, FiguresOfRealSalesRefundLossAndExpense) {
  const std::int64_t soap = add_product("SAV", 10, 1000, 600);
  const std::int64_t rice = add_product("RIZ", 4, 500, 0);
  const std::int64_t first =
      sell({line(soap, 2, 1000)}, 1900, {{"discount", 100}, {"approval", kOwnerPassword}});
  ASSERT_GT(first, 0);
  // The rice has a cost of 0. This sale is what makes the report incomplete further down, while
  // the rice left on the shelf sets the missing flag.
  ASSERT_GT(sell({line(rice, 1, 500)}, 500), 0);
  // One soap comes back damaged and stays out of stock.
  insert_refund(scalar("SELECT ts FROM tickets WHERE id=?", first), first, 1, 950, 600, false);
  // This loss goes through the real op, so it also takes a soap off the shelf: 10 - 2 sold - 1
  // lost = 7. The refund above was only a row and brings nothing back.
  op({{"op", "Perte"},
      {"request", next_request()},
      {"id", soap},
      {"rev", rev(soap)},
      {"qty", 1},
      {"reason", "Tombé"}});
  // Dated at second 1 while the sales carry the current time, so the period has to span both;
  // hence all_time() below.
  insert_expense(1, 2000);

  const json answer = all_time();
  // Takings 1 900 + 500 less the refund; the cost of sales loses the refunded unit.
  EXPECT_EQ(answer["sales"], "1450");
  // Two soaps at 600 and a rice at 0 cost 1200, less 600 for the refunded soap. Sales are 2400 -
  // 950 = 1450, so gross is 850.
  EXPECT_EQ(answer["soldCost"], "600");
  EXPECT_EQ(answer["gross"], "850");
  // The lost soap and the refunded one kept out of stock, both at their cost.
  EXPECT_EQ(answer["losses"], "1200");
  EXPECT_EQ(answer["expenses"], "2000");
  // 850 - 1200 - 2000 = -2350: the net may be negative and keeps its sign in the string.
  EXPECT_EQ(answer["net"], "-2350");
  EXPECT_EQ(answer["discount"], "100");
  EXPECT_EQ(answer["discounts"], "100");
  EXPECT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["manual"], 0);
  // Left on the shelf: 7 soaps and 3 bags of rice, which has no cost.
  EXPECT_EQ(answer["stock"], "4200");
  // 7 x 1000 + 3 x 500 = 8500, against a stock worth 7 x 600 = 4200. The difference is the margin
  // of 4300.
  EXPECT_EQ(answer["potential"], "8500");
  EXPECT_EQ(answer["margin"], "4300");
  EXPECT_EQ(answer["missing"], true);
  EXPECT_EQ(answer["incomplete"], true);
  // Both losses are soaps with a cost of 600, so the rice without a cost does not make the loss
  // unknown.
  EXPECT_EQ(answer["unknownLoss"], false);
}

TEST_F(ReportTest, ZeroCostsMarkTheFiguresIncompleteOrTheLossUnknown) {
  struct Case {
    const char* name;
    // Writes the rows of the case at the second it is given, so that the loop below decides where
    // each case lives.
    std::function<void(std::int64_t ts)> make;
    bool incomplete;
    bool unknown_loss;
  };
  // The two flags answer different questions: incomplete is about the cost of sales, unknownLoss
  // about the losses. A refund at zero cost touches the first; if the goods are also kept out of
  // stock it is a loss too and sets both. A "Perte" or "Casse" sets only the second.
  const std::vector<Case> cases = {
      {"costed sale, losses and refunds",
       [this](std::int64_t ts) {
         const std::int64_t t = insert_ticket(ts, cash_detail(100, 5));
         insert_refund(ts, t, 1, 100, 5, false);
         insert_journal(ts, "Perte", std::nullopt, -1, 5);
         insert_journal(ts, "Casse", std::nullopt, -1, 5);
       },
       false, false},
      {"sold line at zero cost",
       [this](std::int64_t ts) { insert_ticket(ts, cash_detail(100, 0)); }, true, false},
      {"refund put back in stock at zero cost",
       [this](std::int64_t ts) {
         // The inner insert runs first and gives the refund its ticket id. That ticket has a cost
         // of 5, so a flag can only come from the refund itself.
         insert_refund(ts, insert_ticket(ts - 1, cash_detail(100, 5)), 1, 100, 0, true);
       },
       true, false},
      {"refund kept out of stock at zero cost",
       [this](std::int64_t ts) {
         insert_refund(ts, insert_ticket(ts - 1, cash_detail(100, 5)), 1, 100, 0, false);
       },
       true, true},
      {"Perte at zero cost",
       [this](std::int64_t ts) { insert_journal(ts, "Perte", std::nullopt, -3, 0); }, false, true},
      {"Casse at zero cost",
       [this](std::int64_t ts) { insert_journal(ts, "Casse", std::nullopt, -3, 0); }, false, true},
      {"hand-entered moves at zero cost are no loss",
       [this](std::int64_t ts) {
         insert_journal(ts, "Vente", std::nullopt, -1, 0);
         insert_journal(ts, "Retour client", std::nullopt, 1, 0);
       },
       false, false},
  };
  // Each case lives in a period of its own; a refunded ticket is sold the second before it.
  std::int64_t ts = 10'000;
  for (const Case& c : cases) {
    c.make(ts);
    const json answer = report(ts, ts + 1);
    EXPECT_EQ(answer["incomplete"], c.incomplete) << c.name;
    EXPECT_EQ(answer["unknownLoss"], c.unknown_loss) << c.name;
    // The wide step keeps a ticket at ts - 1 and the one-second period clear of the rows of the
    // previous case.
    ts += 10'000;
  }
}

TEST_F(ReportTest, StockValueCountsActiveProductsInStock) {
  struct Case {
    const char* name;
    int copies;
    std::int64_t qty;
    std::int64_t cost;
    std::int64_t price;
    bool archived;
    const char* stock;
    const char* potential;
    const char* margin;
    bool missing;
  };
  // Only active products with a quantity above 0 count, and missing looks at those alone. Without
  // a price, 2 x 300 gives a stock of 600, a potential of 0 and a margin of -600. In the last case
  // one product is worth 999999999 x 999999999 = 999999998000000001, which fits in 64 bits, but
  // ten of them make 9999999980000000010, which does not. The sum must therefore be kept in
  // something wider.
  const std::vector<Case> cases = {
      {"costed and priced", 1, 3, 200, 500, false, "600", "1500", "900", false},
      {"no cost", 1, 2, 0, 500, false, "0", "1000", "1000", true},
      {"no price", 1, 2, 300, 0, false, "600", "0", "-600", true},
      {"out of stock without a cost", 1, 0, 0, 500, false, "0", "0", "0", false},
      {"archived without a cost", 1, 5, 0, 0, true, "0", "0", "0", false},
      {"beyond 64 bits", 10, 999999999, 999999999, 999999999, false, "9999999980000000010",
       "9999999980000000010", "0", false},
  };
  // Runs on across the cases because earlier products stay in the table, merely archived, and each
  // new one needs a sku of its own.
  int made = 0;
  for (const Case& c : cases) {
    // Only the products of this case stay active.
    conn().execute("UPDATE products SET archived=1");
    for (int i = 0; i < c.copies; ++i) {
      const std::int64_t id = add_product("P" + std::to_string(++made), c.qty, c.price, c.cost);
      if (c.archived) conn().execute("UPDATE products SET archived=1 WHERE id=?", id);
    }
    // The stock figures describe the present and not the period, so any valid period will do.
    const json answer = report(0, 1);
    EXPECT_EQ(answer["stock"], c.stock) << c.name;
    EXPECT_EQ(answer["potential"], c.potential) << c.name;
    EXPECT_EQ(answer["margin"], c.margin) << c.name;
    EXPECT_EQ(answer["missing"], c.missing) << c.name;
  }
}

TEST_F(ReportTest, ManualCountsSaleMovesWithoutATicket) {
  const std::int64_t soap = add_product("SAV", 50, 1000, 600);
  ASSERT_GT(sell({line(soap, 2, 1000)}, 2000), 0);
  // Sales typed in by hand, whatever their request looks like.
  op({{"op", "Vente"},
      {"request", next_request()},
      {"id", soap},
      {"rev", rev(soap)},
      {"qty", 1},
      {"reason", "Vente au comptoir"}});
  // A sale made on another device arrives with its ticket and its "sync-pos:" move.
  insert_ticket(100, cash_detail(700, 400, "Bintou (@bintou)"));
  // Its ticket already accounts for the sale, so this move must not be counted as typed in by
  // hand.
  insert_journal(100, "Vente", "sync-pos:7:1", -1, 400);
  // More sales by hand, written by older or other code.
  insert_journal(100, "Vente", std::nullopt, -1, 600);
  // In upper case and without "sync-", this request does not mark the move as belonging to a
  // ticket.
  insert_journal(100, "Vente", "POS:9:1", -1, 600);
  insert_journal(100, "Retour client", "rc-1", 1, 600);
  // Other kinds are neither losses nor manual sales.
  for (const char* kind : {"Sortie", "Entrée", "Retour sur ticket", "Inventaire", "Réception"}) {
    insert_journal(100, kind, std::string("k-") + kind, -1, 600);
  }

  const json answer = all_time();
  // The four are the "Vente" op, the row without a request, the "POS:9:1" row and the "Retour
  // client". The checkout and the synced sale add none.
  EXPECT_EQ(answer["manual"], 4);
  EXPECT_EQ(answer["count"], 2);
  // 2000 from the checkout and 700 from the synced ticket; moves typed in by hand count in manual
  // but bring no takings.
  EXPECT_EQ(answer["sales"], "2700");
  EXPECT_EQ(answer["losses"], "0");
}

TEST_F(ReportTest, RecentHoldsTheTwentyLatestExpensesNewestFirst) {
  // Expense i (id i) at 1000 + i % 5: five expenses share each second.
  for (int i = 1; i <= 25; ++i) {
    insert_expense(1000 + i % 5, 100 * i, "c" + std::to_string(i), "n" + std::to_string(i));
  }
  insert_expense(1005, 999999999);  // at the period's end, out of it

  const json answer = report(1000, 1005);
  // The sum takes all 25 expenses, 100 x (1 + ... + 25) = 32500, although the list stops at
  // twenty.
  EXPECT_EQ(answer["expenses"], "32500");
  // Latest second first, and within a second the highest id first: 24, 19, 14, 9 and 4 share
  // second 1004. The five left out are 25, 20, 15, 10 and 5, which fall in second 1000, the
  // oldest; expense 25 is missing in spite of having the highest id of the period.
  const std::vector<int> order = {24, 19, 14, 9, 4, 23, 18, 13, 8, 3,
                                  22, 17, 12, 7, 2, 21, 16, 11, 6, 1};
  json expected = json::array();
  for (int i : order) {
    expected.push_back({{"ts", 1000 + i % 5},
                        {"amount", 100 * i},
                        {"category", "c" + std::to_string(i)},
                        {"note", "n" + std::to_string(i)}});
  }
  EXPECT_EQ(answer["recent"], expected) << answer["recent"].dump();
}

// An older file may hold tickets that no till of this version writes (received before sales were
// checked, or damaged). Each such amount counts as nothing and the report still answers, for
// that period as for every other.
TEST_F(ReportTest, DamagedStoredTicketsNeverEndTheReport) {
  // The byte ff never occurs in UTF-8, so the JSON parser refuses the text although its structure
  // is otherwise well formed.
  const std::string unparsable = "{\"author\":\"\xff\",\"discount\":0,\"lines\":[],\"total\":5}";
  json valid = cash_detail(100, 60);
  // Each call changes a copy of the valid detail, so a case differs from it in one place only. The
  // pointer reaches into nested values such as the cost of the first line.
  auto with = [&valid](const json::json_pointer& where, const json& value) {
    json detail = valid;
    detail[where] = value;
    return detail.dump();
  };
  auto without = [&valid](const char* key) {
    json detail = valid;
    detail.erase(key);
    return detail.dump();
  };
  struct Case {
    const char* name;
    std::string detail;
    const char* sales;
    const char* sold_cost;
  };
  // The total and the lines are judged separately. A bad total loses the 100 of sales but keeps
  // the cost of 60; a bad line loses the cost but keeps the sales. Only a detail that cannot be
  // read as an object loses both.
  const std::vector<Case> cases = {
      {"detail that does not parse", unparsable, "0", "0"},
      {"detail that is not an object", "[1]", "0", "0"},
      {"total missing", without("total"), "0", "60"},
      {"total as a float", with(json::json_pointer("/total"), 10.5), "0", "60"},
      {"total above the range", with(json::json_pointer("/total"), 1000000000), "0", "60"},
      {"negative total", with(json::json_pointer("/total"), -35000), "0", "60"},
      {"discount missing", without("discount"), "100", "60"},
      {"lines missing", without("lines"), "100", "0"},
      {"lines as an object", with(json::json_pointer("/lines"), json::object()), "100", "0"},
      {"line that is not an object", with(json::json_pointer("/lines"), {7}), "100", "0"},
      {"negative line cost", with(json::json_pointer("/lines/0/cost"), -1), "100", "0"},
      {"line quantity as a text", with(json::json_pointer("/lines/0/qty"), "1"), "100", "0"},
      {"line quantity beyond the range",
       with(json::json_pointer("/lines/0/qty"), std::numeric_limits<std::int64_t>::max()), "100",
       "0"},
  };
  std::int64_t ts = 10'000;
  for (const Case& c : cases) {
    insert_ticket(ts, c.detail);
    const json answer = report(ts, ts + 1);
    // value() gives null for a missing key, so a refused report fails the comparison under the
    // name of its case. The [] operator on a const object requires the key to exist.
    EXPECT_EQ(answer.value("sales", json()), c.sales) << c.name << " " << answer.dump();
    EXPECT_EQ(answer.value("soldCost", json()), c.sold_cost) << c.name;
    // A damaged ticket is still a ticket: its amounts are dropped but it stays in the count.
    EXPECT_EQ(answer.value("count", json()), 1) << c.name;
    ts += 10'000;
  }
  insert_ticket(5, valid);
  EXPECT_EQ(report(0, 10)["sales"], "100");
  // Seven of the damaged cases keep their sales of 100, and the valid ticket at second 5 brings
  // the total to 800.
  EXPECT_EQ(all_time().value("sales", json()), "800");
}

// Sums over the stored tickets that SQL makes (the sellers' takings, the cash of each till
// session) meet the same amounts: none of them overflows or stops the report.
TEST_F(ReportTest, AbsurdStoredAmountsNeitherOverflowNorEndTheTillControl) {
  insert_cashier();
  conn().execute(
      "INSERT INTO till_open(login,author,ts,float,request) VALUES(?,?,1,11000,'shift-1')",
      kCashierLogin, kCashierLabel);
  const std::int64_t till = conn().last_insert_rowid();
  auto ticket = [&](const json& payment) {
    // The author and the shift tie each ticket to both groupings under test, by seller and by till
    // session. update then overwrites only the payment fields that the call passes.
    json detail = cash_detail(1000, 600, kCashierLabel);
    detail["shift"] = till;
    detail.update(payment);
    insert_ticket(100, detail);
  };
  ticket(json::object());
  ticket({{"total", -35000}, {"cash", -35000}});
  // Twice, because one such amount still fits in 64 bits while two overflow, and sum() in SQLite
  // fails on integer overflow. Each must be set aside before it is added.
  ticket({{"total", kLatest - 10}, {"cash", kLatest - 10}});
  ticket({{"total", kLatest - 10}, {"cash", kLatest - 10}});
  ticket({{"method", "Mobile Money"}, {"total", kLatest}, {"reference", "MM1"}});
  ticket({{"method", "Mixte"}, {"total", 1000}, {"cash", 1000}, {"mobile", 1.5}});

  const json answer = all_time();
  ASSERT_TRUE(answer.contains("sellers")) << answer.dump();
  // All six tickets are counted, but only the first and the "Mixte" one bring an amount, 1000
  // each. The mobile part of 1.5 is not an integer and counts as 0.
  EXPECT_EQ(answer["sellers"], json::array({{{"name", kCashierLabel},
                                             {"count", 6},
                                             {"total", "2000"},
                                             {"mobile", "0"},
                                             {"debt", "0"}}}));
  EXPECT_EQ(answer["cash"], "2000");
  ASSERT_EQ(answer["shifts"].size(), 1u);
  EXPECT_EQ(answer["shifts"][0]["cash"], 2000);
  EXPECT_EQ(answer["shifts"][0]["mobile"], 0);
  // The expected cash of the till is its opening float of 11000 plus the same 2000, so this
  // function has to pass over the same amounts as the report.
  EXPECT_EQ(expected_till_cash(conn(), till), 11000 + 2000);
}

// A day of the shop: the owner sells with every method, a cashier works one till that is closed
// and a second one still open.
class SellerDayTest : public ReportTest {
 protected:
  void SetUp() override {
    const std::int64_t soap = add_product("SAV", 100, 1000, 600);
    const std::int64_t rice = add_product("RIZ", 100, 5000, 4000);
    conn().execute("INSERT INTO contacts(kind,name,phone) VALUES('Client','Fatou','770000000')");
    const std::int64_t client = conn().last_insert_rowid();
    // The due date is computed from the current day, so it lies ahead of the credit sale whenever
    // the test runs.
    db::Statement due = conn().prepare("SELECT date('now','localtime','+7 days')");
    ASSERT_TRUE(due.step());

    sell({line(soap, 1, 1000)}, 900, {{"discount", 100}, {"approval", kOwnerPassword}});
    sell({line(rice, 1, 5000)}, 2000,
         {{"method", "Mixte"}, {"mobile", 3000}, {"reference", "MX1"}});
    // The cash argument equals the total here, yet the sale is expected to count wholly as mobile
    // money and not as cash.
    sell({line(soap, 2, 1000)}, 2000, {{"method", "Mobile Money"}, {"reference", "MM1"}});
    // Two rice at 5000 make 10000; with 4000 paid down, 6000 remains as debt.
    credit_ = sell({line(rice, 2, 5000)}, 4000,
                   {{"method", "Crédit"}, {"customer", client}, {"dueDate", due.text(0)}});
    ASSERT_GT(credit_, 0);
    // Given the ticket's own time, this repayment falls in any period that holds the sale.
    insert_repayment(scalar("SELECT ts FROM tickets WHERE id=?", credit_), credit_, 1500);
    insert_repayment(-5, credit_, 500);  // before the period

    op({{"op", "createCashier"},
        {"login", kCashierLogin},
        {"name", "Caisse 1"},
        {"password", kCashierPassword}});
    log_in_cashier();
    closed_ = op({{"op", "openTill"}, {"amount", 5000}, {"request", next_request()}})["shift"];
    // The customer hands over 5000 for a sale of 3000. Only the 3000 may count as cash, the rest
    // being change.
    sell({line(soap, 3, 1000)}, 5000, {{"shift", closed_}});
    sell({line(rice, 1, 5000)}, 1000,
         {{"shift", closed_}, {"method", "Mixte"}, {"mobile", 4000}, {"reference", "MX2"}});
    // The till should hold 5000 + 3000 + 1000 = 9000, so a count of 8500 is 500 short and keeps
    // expected and counted apart in the answer.
    op({{"op", "closeTill"}, {"shift", closed_}, {"amount", 8500}, {"note", "écart"}});
    open_ = op({{"op", "openTill"}, {"amount", 2000}, {"request", next_request()}})["shift"];
    sell({line(soap, 1, 1000)}, 1000,
         {{"shift", open_}, {"method", "Mobile Money"}, {"reference", "MM2"}});
    log_in_owner();
    // Most sales above are not checked one by one; this count shows that all seven were stored. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(scalar("SELECT count(*) FROM tickets WHERE id>?", 0), 7);
  }

  std::int64_t credit_ = 0;
  // The till ids are kept as the JSON values the op answered, ready to go back into a payload or
  // an expected answer.
  json closed_;
  json open_;
};

TEST_F(SellerDayTest, SellersSplitTakingsIntoCashMobileAndCredit) {
  // Starting at 0 leaves out the repayment of 500 dated -5; with all_time() the collected figure
  // would be 2000.
  const json answer = report(0, kLatest);
  // The owner: 900 cash, Mixte 2 000 + 3 000, Mobile Money 2 000, credit 10 000 with 4 000 down.
  // The cashier: 3 000 cash, Mixte 1 000 + 4 000, Mobile Money 1 000.
  const json expected_sellers = {
      {{"name", "Awa"}, {"count", 4}, {"total", "17900"}, {"mobile", "5000"}, {"debt", "6000"}},
      {{"name", kCashierLabel}, {"count", 3}, {"total", "9000"}, {"mobile", "5000"}, {"debt", "0"}},
  };
  EXPECT_EQ(answer["sellers"], expected_sellers) << answer["sellers"].dump();
  // Cash is what remains of the takings: 26900 - 10000 mobile - 6000 debt = 10900. The debt is
  // that of the day of sale and is not lowered by the 1500 collected since.
  EXPECT_EQ(answer["cash"], "10900");
  EXPECT_EQ(answer["mobile"], "10000");
  EXPECT_EQ(answer["debt"], "6000");
  EXPECT_EQ(answer["collected"], "1500");
  EXPECT_EQ(answer["sales"], "26900");
  EXPECT_EQ(answer["count"], 7);
}

TEST_F(SellerDayTest, ShiftsListEveryTillNewestFirst) {
  // The ops stamp the tills with the current time, so the expected times are read back from the
  // tables. A closing has the same id as its opening.
  auto ts_of = [this](const char* sql, const json& id) {
    return scalar(sql, id.get<std::int64_t>());
  };
  const json expected = {
      {{"id", open_},
       {"author", kCashierLabel},
       {"opened", ts_of("SELECT ts FROM till_open WHERE id=?", open_)},
       {"float", 2000},
       {"closed", nullptr},
       {"counted", nullptr},
       {"expected", nullptr},
       {"note", nullptr},
       {"count", 1},
       {"cash", 0},
       {"mobile", 1000}},
      {{"id", closed_},
       {"author", kCashierLabel},
       {"opened", ts_of("SELECT ts FROM till_open WHERE id=?", closed_)},
       {"float", 5000},
       {"closed", ts_of("SELECT ts FROM till_close WHERE id=?", closed_)},
       {"counted", 8500},
       {"expected", 9000},
       {"note", "écart"},
       {"count", 2},
       {"cash", 4000},
       {"mobile", 4000}},
  };
  const json shifts = all_time()["shifts"];
  EXPECT_EQ(shifts, expected) << shifts.dump();
  // Sessions are listed whatever the period.
  EXPECT_EQ(report(1, 2)["shifts"], expected);
}

TEST_F(ReportTest, EventsListCorrectionsAndDiscardsThenRefundsThenRepayments) {
  const std::int64_t soap = add_product("SAV", 10, 1000, 600);
  // Parked and then discarded under the same request, the basket leaves a discard worth 3 x 1000 =
  // 3000.
  op({{"op", "park"}, {"request", "b1"}, {"lines", {line(soap, 3, 1000)}}, {"discount", 0}});
  op({{"op", "discard"}, {"request", "b1"}});
  // Read before the other discard is inserted by hand; this one is the first row of the table,
  // hence id 1.
  const std::int64_t discarded_at = scalar("SELECT ts FROM discarded WHERE id=?", 1);
  const std::int64_t ticket = sell({line(soap, 3, 1000)}, 3000);
  insert_journal(300, "Inventaire", "i300", 4, 600);
  conn().execute("INSERT INTO discarded(ts,author,amount) VALUES(200,?,1500)", kCashierLabel);
  insert_journal(100, "Inventaire", "i100", -1, 600, "Riz", std::nullopt);
  // This row and the next must yield no event: a count with a delta of 0 corrects nothing, and
  // "Entrée" is not a stock count.
  insert_journal(250, "Inventaire", "i250", 0, 600);
  insert_journal(260, "Entrée", "e260", 5, 600);
  insert_refund(400, ticket, 2, 2000, 600, true, 0);
  insert_refund(350, ticket, 1, 1000, 600, false, 0);
  insert_repayment(500, ticket, 700);

  // Three groups follow one another: corrections mixed with discards, then refunds, then
  // repayments, the first two newest first. There is no sorting across groups, so the repayment at
  // 500 comes last, after a refund at 350.
  const json expected = {
      {{"ts", discarded_at}, {"author", "Awa"}, {"kind", "discard"}, {"value", 3000}, {"name", ""}},
      {{"ts", 300}, {"author", "Awa"}, {"kind", "inventory"}, {"value", 4}, {"name", "Savon"}},
      {{"ts", 200}, {"author", kCashierLabel}, {"kind", "discard"}, {"value", 1500}, {"name", ""}},
      {{"ts", 100}, {"author", ""}, {"kind", "inventory"}, {"value", -1}, {"name", "Riz"}},
      {{"kind", "refund"},
       {"ts", 400},
       {"author", "Awa"},
       {"ticket", ticket},
       {"value", 2000},
       {"reduction", 0},
       {"cost", 600},
       {"qty", 2}},
      {{"kind", "refund"},
       {"ts", 350},
       {"author", "Awa"},
       {"ticket", ticket},
       {"value", 1000},
       {"reduction", 0},
       {"cost", 600},
       {"qty", 1}},
      {{"kind", "repay"}, {"ts", 500}, {"author", "Awa"}, {"ticket", ticket}, {"value", 700}},
  };
  const json events = report(1, 2)["events"];
  EXPECT_EQ(events, expected) << events.dump();
}

TEST_F(ReportTest, ListsOfAnOlderFileWithoutTheirTables) {
  // These tables have only the few columns the events need. SQLite accepts columns without a type.
  const std::string journal =
      "CREATE TABLE journal(ts,author,name,kind,delta);"
      "INSERT INTO journal VALUES(10,'Awa','Savon','Inventaire',2);";
  const std::string discarded =
      "CREATE TABLE discarded(ts,author,amount);INSERT INTO discarded VALUES(20,'Awa',500);";
  const std::string repayments =
      "CREATE TABLE repayments(ts,author,ticket,amount);"
      "INSERT INTO repayments VALUES(30,'Awa',1,100);";
  const json discard = {
      {"ts", 20}, {"author", "Awa"}, {"kind", "discard"}, {"value", 500}, {"name", ""}};
  const json correction = {
      {"ts", 10}, {"author", "Awa"}, {"kind", "inventory"}, {"value", 2}, {"name", "Savon"}};
  struct Case {
    const char* name;
    std::string schema;
    json events;
  };
  // Corrections and discards stand or fall together: without the discarded table, even the
  // journal's correction is missing. In the same way repayments are listed only where a refunds
  // table exists, although their own table is there.
  const std::vector<Case> cases = {
      {"none of the tables", "", json::array()},
      {"no discarded baskets", journal + repayments, json::array()},
      {"no refunds, so no repayments either", journal + discarded + repayments,
       json::array({discard, correction})},
  };
  int index = 0;
  for (const Case& c : cases) {
    db::Connection old(folder_.path() / ("old-" + std::to_string(++index) + ".sqlite3"));
    if (!c.schema.empty()) old.exec_batch(c.schema);
    // The loaders are called directly because these small databases lack the other tables a full
    // report reads.
    EXPECT_EQ(load_report_events(old), c.events) << c.name;
    // No till sessions table, no sessions.
    EXPECT_EQ(load_report_shifts(old), json::array()) << c.name;
  }
}

// The assistant's op is the report of the period with the local analysis beside it, and fails as
// a whole when either part does.
TEST_F(ReportTest, AssistantAddsTheAnalysisToTheReport) {
  const std::int64_t soap = add_product("SAV", 10, 500, 300);
  insert_ticket(100, cash_detail(500, 300));
  const json answer = op({{"op", "assistant"}, {"from", 0}, {"to", 1000}});
  json expected = report(0, 1000);
  // The analysis is copied from the answer itself, so this comparison proves only that everything
  // else equals the plain report. The analysis is checked on its own just below.
  expected["analysis"] = answer.value("analysis", json());
  EXPECT_EQ(answer, expected) << answer.dump();
  // The best articles carry the name stored in the ticket line, "Savon", whereas the slow list
  // uses the name of the product row.
  EXPECT_EQ(answer["analysis"]["articles"]["best"],
            json::array({{{"name", "Savon"}, {"qty", "1"}}}));
  EXPECT_EQ(answer["analysis"]["slow"], json::array({"Article SAV"})) << soap;

  EXPECT_EQ(op_refusal({{"op", "assistant"}, {"from", 5}, {"to", 5}}), "Période invalide.");
  // The line has no quantity. The report counts malformed lines as nothing, but the analysis
  // refuses them, and that refusal must reach the caller instead of a report without its analysis.
  insert_ticket(200, json{{"total", 1}, {"discount", 0}, {"lines", {{{"id", 1}}}}});
  EXPECT_EQ(op_refusal({{"op", "assistant"}, {"from", 0}, {"to", 1000}}), "Quantité absente");
}

}  // namespace
}  // namespace kuv::testing
