/*
 * Checks the sales analysis of a period: best sellers, margins, low stock and slow products. The
 * fixture writes tickets, products and journal rows straight into the shop database, then
 * local_analysis reads them back. Rankings come from the lines inside the ticket details, whereas
 * slow products are judged by the sale rows of the journal, so a test has to fill the table its
 * expectation depends on. rank_articles is also tested alone, on tallies made by hand.
 */
#include "quro/analysis.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// The period includes its start and excludes its end: a ticket at 1,000,000 counts, one at
// 2,000,000 does not.
constexpr std::int64_t kFrom = 1'000'000;
constexpr std::int64_t kTo = 2'000'000;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

json line(json id, const std::string& name, std::int64_t qty, std::int64_t price, std::int64_t cost,
          std::int64_t discount = 0) {
  json l = {{"sku", "SKU-" + name}, {"name", name}, {"qty", qty},
            {"price", price},       {"cost", cost}, {"discount", discount}};
  // A null id leaves the member out altogether, which gives a line without an id and not one whose
  // id is null.
  if (!id.is_null()) l["id"] = std::move(id);
  return l;
}

// {name, qty} or {name, margin} pairs, as the ranking sends them.
json ranked(const char* value_key, const std::vector<std::pair<std::string, std::string>>& rows) {
  json out = json::array();
  for (const auto& [name, value] : rows) out.push_back({{"name", name}, {value_key, value}});
  return out;
}

class AnalysisTest : public ShopTest {
 protected:
  // These counters number the request texts, t-1, t-2 and so on, so that no two rows of a test
  // share one.
  int tickets_ = 0;
  int journal_rows_ = 0;

  // The detail is stored as given, which lets a test plant a ticket that no normal sale would
  // write.
  void add_ticket(std::int64_t ts, const std::string& detail) {
    conn().execute("INSERT INTO tickets(request,ts,detail) VALUES(?,?,?)",
                   "t-" + std::to_string(++tickets_), ts, detail);
  }
  void add_sale(std::int64_t ts, const json& lines) {
    add_ticket(ts, json{{"lines", lines}, {"author", kOwnerName}}.dump());
  }

  // Unit, cost and price are fixed; the expected rows of the low list rely on the unit kg. Returns
  // the row id, which add_journal_row needs to tie a movement to the product.
  std::int64_t add_product(const std::string& name, std::int64_t qty, std::int64_t reserved,
                           std::int64_t threshold, bool archived = false) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,reserved,archived) "
        "VALUES(?,?,'Divers','kg',100,200,?,?,?,?)",
        "SKU-" + name, name, threshold, qty, reserved, archived ? 1 : 0);
    return conn().last_insert_rowid();
  }
  void add_journal_row(std::int64_t product, const std::string& kind, std::int64_t ts) {
    conn().execute("INSERT INTO journal(request,ts,product,kind,delta) VALUES(?,?,?,?,-1)",
                   "j-" + std::to_string(++journal_rows_), ts, product, kind);
  }

  json analyse(std::int64_t from = kFrom, std::int64_t to = kTo) {
    return local_analysis(conn(), json{{"from", from}, {"to", to}});
  }
  // Turns the outcome into one text that a table can compare. Only Refusal is caught: an exception
  // of another type escapes and fails the test.
  std::string analysis_refusal(const json& payload) {
    try {
      local_analysis(conn(), payload);
      return "accepted";
    } catch (const Refusal& e) {
      return e.what();
    }
  }
};

TEST_F(AnalysisTest, PeriodBoundsMustBeSignedIntegers) {
  struct Case {
    std::string name;
    json payload;
    std::string expected;
  };
  // The start is checked before the end, so an empty payload complains of the start only. The JSON
  // type decides, not the value: 2e6 is a whole number but is parsed as floating point and
  // refused. Negative bounds are allowed.
  const std::vector<Case> cases = {
      {"nothing", json::object(), "Début absent"},
      {"from as text", {{"from", "1000000"}, {"to", kTo}}, "Début absent"},
      {"from with a fraction", {{"from", 1.5}, {"to", kTo}}, "Début absent"},
      {"from beyond the signed range",
       {{"from", std::numeric_limits<std::uint64_t>::max()}, {"to", kTo}},
       "Début absent"},
      {"to missing", {{"from", kFrom}}, "Fin absente"},
      {"to null", {{"from", kFrom}, {"to", nullptr}}, "Fin absente"},
      {"to as a float integer", {{"from", kFrom}, {"to", 2e6}}, "Fin absente"},
      {"negative from and largest to", {{"from", -5}, {"to", kInt64Max}}, "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis_refusal(c.payload), c.expected) << c.name;
}

TEST_F(AnalysisTest, OddDetailsInThePeriodFailTheAnalysis) {
  struct Case {
    std::string name;
    std::string detail;
    std::string expected;
  };
  // The store's own JSON functions accept a lone surrogate escape; the detail's parser does not.
  const std::string not_json = R"({"lines":[],"note":"\ud800"})";
  // The expected sentence is taken from the parser itself, so the test follows whatever wording
  // the JSON library uses.
  std::string parser_text;
  try {
    json parsed = json::parse(not_json);
    // Should the parser accept the text, the first case would have no error to compare with, so
    // this is reported at once.
    ADD_FAILURE() << "parsed: " << parsed.dump();
  } catch (const json::parse_error& e) {
    parser_text = e.what();
  }
  const std::vector<Case> cases = {
      {"not JSON to the parser", not_json, parser_text},
      {"no lines", R"({"total":5})", "Ticket incomplet"},
      {"lines not an array", R"({"lines":{"id":1,"qty":1}})", "Ticket incomplet"},
      {"detail not an object", "[1,2]", "Ticket incomplet"},
      {"qty with a fraction", R"({"lines":[{"id":1,"qty":2.5,"price":10,"cost":5}]})",
       "Quantité absente"},
      {"qty as text", R"({"lines":[{"id":1,"qty":"2","price":10,"cost":5}]})", "Quantité absente"},
      {"qty missing", R"({"lines":[{"id":1,"price":10,"cost":5}]})", "Quantité absente"},
      {"qty beyond the signed range", R"({"lines":[{"id":1,"qty":9223372036854775808}]})",
       "Quantité absente"},
      {"line not an object", R"({"lines":[7]})", "Quantité absente"},
  };
  // Tickets cannot be deleted: each case has a period of its own.
  std::int64_t from = kFrom;
  // Each case owns 100 units of time: the first covers 1,000,000 up to 1,000,100, the next starts
  // there. A good sale sits at the start and the odd ticket at the last instant included, which
  // shows that one bad ticket fails the whole analysis instead of being passed over.
  for (const auto& c : cases) {
    add_sale(from, json::array({line(1, "Riz", 1, 10, 5)}));
    add_ticket(from + 99, c.detail);
    EXPECT_EQ(analysis_refusal(json{{"from", from}, {"to", from + 100}}), c.expected) << c.name;
    from += 100;
  }
}

TEST_F(AnalysisTest, OnlyTicketsWithinThePeriodAreRead) {
  // The two tickets just outside the period are malformed on purpose: reading either would raise a
  // refusal. The two sales lie on the first and last instants inside, giving 2 + 3 = 5 sold and 5
  // * (500 - 300) = 1000 of margin.
  add_ticket(kFrom - 1, R"({"lines":[],"note":"\ud800"})");
  add_ticket(kTo, R"({"total":5})");
  add_sale(kFrom, json::array({line(1, "Riz", 2, 500, 300)}));
  add_sale(kTo - 1, json::array({line(1, "Riz", 3, 500, 300)}));

  json articles = analyse()["articles"];
  EXPECT_EQ(articles["best"], ranked("qty", {{"Riz", "5"}}));
  EXPECT_EQ(articles["margins"], ranked("margin", {{"Riz", "1000"}}));
}

TEST_F(AnalysisTest, EmptyPeriodStillListsLowAndSlowProducts) {
  add_product("Sucre", 1, 0, 2);
  add_product("Thé", 10, 0, 2);
  // A sale outside the period, with a price of 0, has no say in this one.
  add_sale(kTo, json::array({line(1, "Sucre", 1, 0, 5)}));

  json analysis = analyse();
  // No sales gives empty arrays; a null in margins means something else, namely that they are
  // hidden.
  EXPECT_EQ(analysis["articles"]["best"], json::array());
  EXPECT_EQ(analysis["articles"]["margins"], json::array());
  // Sucre has 1 available against a threshold of 2. Thé has 10 and stays out, yet both are slow
  // because neither has a sale row in the journal.
  EXPECT_EQ(analysis["low"],
            json::array({{{"name", "Sucre"}, {"available", 1}, {"threshold", 2}, {"unit", "kg"}}}));
  EXPECT_EQ(analysis["slow"], json::array({"Sucre", "Thé"}));
}

TEST_F(AnalysisTest, LinesAreTalliedPerArticle) {
  // Ticket 1 is the oldest even with the later time: the newest ticket by number names the
  // article.
  add_sale(kFrom + 50, json::array({line(4, "Savon ancien", 2, 300, 100, 50),
                                    line(nullptr, "Savon ancien", 1, 300, 100)}));
  // The number 4, the text "4", the real 4.0 and a missing id are four separate articles. For the
  // number 4 the quantities give 2 + 3 = 5 and the margins 2 * 200 - 50 = 350 plus 3 * 200 = 600,
  // so 950: the discount is taken once per line, not per unit.
  add_sale(kFrom + 10,
           json::array({line(4, "Savon", 3, 300, 100), line("4", "Savon texte", 1, 300, 100),
                        line(4.0, "Savon réel", 1, 300, 100)}));

  json articles = analyse()["articles"];
  EXPECT_EQ(
      articles["best"],
      ranked("qty",
             {{"Savon", "5"}, {"Savon ancien", "1"}, {"Savon réel", "1"}, {"Savon texte", "1"}}));
  EXPECT_EQ(articles["margins"], ranked("margin", {{"Savon", "950"},
                                                   {"Savon ancien", "200"},
                                                   {"Savon réel", "200"},
                                                   {"Savon texte", "200"}}));
}

TEST_F(AnalysisTest, LineWithoutSkuOrNameStillCounts) {
  // Without an id, a missing sku and one that is not a text fall together into one nameless
  // article: 2 + 1 = 3 sold, 2 * 6 + 1 * 6 = 18 of margin.
  add_sale(kFrom, json::array({json{{"qty", 2}, {"price", 10}, {"cost", 4}},
                               json{{"qty", 1}, {"price", 10}, {"cost", 4}, {"sku", 12}}}));
  json articles = analyse()["articles"];
  EXPECT_EQ(articles["best"], ranked("qty", {{"", "3"}}));
  EXPECT_EQ(articles["margins"], ranked("margin", {{"", "18"}}));
}

TEST_F(AnalysisTest, MarginsAreHiddenWhenAnyPriceOrCostIsUnknown) {
  struct Case {
    std::string name;
    json odd_line;
  };
  // A price or cost that is zero, negative, missing or not a number makes the margin doubtful. One
  // such line hides the margins of all articles in the period, Riz included, while quantities are
  // still ranked.
  const std::vector<Case> cases = {
      {"price 0", line(2, "Don", 1, 0, 50)},
      {"cost 0", line(2, "Don", 1, 80, 0)},
      {"negative cost", line(2, "Don", 1, 80, -3)},
      {"cost missing", json{{"id", 2}, {"name", "Don"}, {"qty", 1}, {"price", 80}}},
      {"price as text", json{{"id", 2}, {"name", "Don"}, {"qty", 1}, {"price", "80"}, {"cost", 5}}},
  };
  std::int64_t from = kFrom;
  for (const auto& c : cases) {
    add_sale(from, json::array({line(1, "Riz", 4, 500, 300)}));
    add_sale(from + 1, json::array({c.odd_line}));
    // The period moves along with each case, so an odd line from an earlier case cannot hide the
    // margins of this one.
    json articles = analyse(from, from + 100)["articles"];
    from += 100;
    EXPECT_EQ(articles["margins"], nullptr) << c.name;
    EXPECT_EQ(articles["best"], ranked("qty", {{"Riz", "4"}, {"Don", "1"}})) << c.name;
  }
}

TEST_F(AnalysisTest, NegativeMarginsKeepTheirSign) {
  // Soldé makes 2 * (100 - 150) = -100. Remisé makes 100 - 60 - 90 = -50, where only the discount
  // causes the loss. The smaller loss ranks first.
  add_sale(kFrom, json::array({line(1, "Soldé", 2, 100, 150), line(2, "Remisé", 1, 100, 60, 90)}));
  json articles = analyse()["articles"];
  EXPECT_EQ(articles["margins"], ranked("margin", {{"Remisé", "-50"}, {"Soldé", "-100"}}));
}

TEST_F(AnalysisTest, SumsDoNotOverflowSixtyFourBits) {
  // Two sales of the largest quantity sum to 2^64 - 2, beyond a signed 64-bit integer. The second
  // sale of Gros has equal price and cost, so it adds quantity but no margin. Each margin is close
  // to 2^126 in size, which already overflows 64 bits within a single line.
  add_sale(kFrom, json::array({line(1, "Gros", kInt64Max, kInt64Max, 1)}));
  add_sale(kFrom, json::array({line(2, "Perte", kInt64Max, 1, kInt64Max)}));
  add_sale(kFrom, json::array({line(1, "Gros", kInt64Max, 1, 1)}));

  json articles = analyse()["articles"];
  EXPECT_EQ(articles["best"],
            ranked("qty", {{"Gros", "18446744073709551614"}, {"Perte", "9223372036854775807"}}));
  // (2^63 - 1) * (2^63 - 2), and its opposite.
  EXPECT_EQ(articles["margins"],
            ranked("margin", {{"Gros", "85070591730234615838173535747377725442"},
                              {"Perte", "-85070591730234615838173535747377725442"}}));
}

TEST_F(AnalysisTest, RankingKeepsTheTopFiveAndOrdersTiesByKey) {
  // Equal quantities: "10" sorts before "9" as text. Equal margins keep the quantity order.
  add_sale(kFrom, json::array({line(9, "Neuf", 2, 10, 5), line(10, "Dix", 2, 10, 5),
                               line(3, "Trois", 7, 10, 9), line(4, "Quatre", 1, 100, 1),
                               line(5, "Cinq", 4, 10, 5), line(6, "Six", 3, 10, 5)}));

  json articles = analyse()["articles"];
  EXPECT_EQ(
      articles["best"],
      ranked("qty", {{"Trois", "7"}, {"Cinq", "4"}, {"Six", "3"}, {"Dix", "2"}, {"Neuf", "2"}}));
  EXPECT_EQ(
      articles["margins"],
      ranked("margin",
             {{"Quatre", "99"}, {"Cinq", "20"}, {"Six", "15"}, {"Dix", "10"}, {"Neuf", "10"}}));
}

TEST(RankArticlesTest, OrdersMarginTiesByQuantityAndHidesDoubtfulMargins) {
  struct Case {
    std::string name;
    std::map<std::string, ArticleTally> tallies;
    json expected;
  };
  // A tally holds quantity, margin, name and the flag for a doubtful margin. In the first case A
  // and B both earn 5, and B comes first because it sold 3 against 1. In the second, Six is too
  // small for either list, yet its flag still turns the margins to null.
  const std::vector<Case> cases = {
      {"equal margins follow the quantity order",
       {{"a", {1, 5, "A", false}}, {"b", {3, 5, "B", false}}, {"c", {2, 9, "C", false}}},
       {{"best", ranked("qty", {{"B", "3"}, {"C", "2"}, {"A", "1"}})},
        {"margins", ranked("margin", {{"C", "9"}, {"B", "5"}, {"A", "5"}})}}},
      {"a flag on an article outside the top five hides every margin",
       {{"1", {9, 1, "Un", false}},
        {"2", {8, 1, "Deux", false}},
        {"3", {7, 1, "Trois", false}},
        {"4", {6, 1, "Quatre", false}},
        {"5", {5, 1, "Cinq", false}},
        {"6", {1, -4, "Six", true}}},
       {{"best",
         ranked("qty",
                {{"Un", "9"}, {"Deux", "8"}, {"Trois", "7"}, {"Quatre", "6"}, {"Cinq", "5"}})},
        {"margins", nullptr}}},
      {"nothing sold", {}, {{"best", json::array()}, {"margins", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_articles(c.tallies), c.expected) << c.name;
}

TEST_F(AnalysisTest, LowListsActiveProductsAtOrBelowTheirThreshold) {
  // Available means quantity less reserved: Bâche has 5 - 3 = 2, which equals its threshold and
  // counts as low. Clou has 3 against 2 and does not. A threshold of 0 still lists a product with
  // nothing left, and an archived one is left out. The smallest available quantity comes first, so
  // Zinc precedes Bâche.
  add_product("Bâche", 5, 3, 2);
  add_product("Clou", 3, 0, 2);
  add_product("Zinc", 0, 0, 5);
  add_product("Ampoule", 0, 0, 0);
  add_product("Vieux stock", 0, 0, 5, true);

  auto row = [](const char* name, std::int64_t available, std::int64_t threshold) {
    return json{{"name", name}, {"available", available}, {"threshold", threshold}, {"unit", "kg"}};
  };
  EXPECT_EQ(analyse()["low"],
            json::array({row("Ampoule", 0, 0), row("Zinc", 0, 5), row("Bâche", 2, 2)}));
}

TEST_F(AnalysisTest, SlowListsAtMostSixActiveUnsoldProductsWithStock) {
  add_product("A archivé", 5, 0, 0, true);
  add_product("B réservé", 4, 4, 0);
  std::int64_t sold = add_product("C vendu", 5, 0, 0);
  std::int64_t sold_before = add_product("D vendu avant", 5, 0, 0);
  std::int64_t sold_after = add_product("E vendu après", 5, 0, 0);
  std::int64_t received = add_product("F reçu", 5, 0, 0);
  add_product("G épuisé", 0, 0, 0);
  for (const char* name : {"H", "I", "J", "K"}) add_product(name, 1, 0, 0);
  // Only a Vente row inside the period counts as a sale. The rows at kFrom - 1 and at kTo fall
  // outside it, and an Entrée is no sale, so those three products remain slow. B is left out
  // because its whole stock is reserved.
  add_journal_row(sold, "Vente", kFrom);
  add_journal_row(sold_before, "Vente", kFrom - 1);
  add_journal_row(sold_after, "Vente", kTo);
  add_journal_row(received, "Entrée", kFrom + 5);

  // Seven products qualify; K is the seventh in name order and falls to the limit of six.
  EXPECT_EQ(analyse()["slow"],
            json::array({"D vendu avant", "E vendu après", "F reçu", "H", "I", "J"}));
}

}  // namespace
}  // namespace kuv::testing
