/*
 * Checks the snapshot of the shop: its lists, their order and limits, the fields left out and the
 * values that make it fail. The first tests insert rows straight through SQL, which sets values
 * and counts exactly, and parse the snapshot's text back into JSON where they compare fields. The
 * last one adds difficult texts and numbers to a generated shop and compares the text itself with
 * that of a reference document built from the same rows.
 */
#include "stock/snapshot.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "shop_generator.hpp"
#include "stock/db.hpp"
#include "stock/json_text.hpp"
#include "support/shop_fixture.hpp"
#include "support/snapshot_reference.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

class SnapshotTest : public ShopTest {
 protected:
  // Also enters the sku in codes, so a test can check that the snapshot's codes field leaves the
  // product's own sku out.
  std::int64_t insert_product(const char* sku, const char* name, int archived = 0) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,archived)"
        " VALUES(?,?,'Divers','pièce',50,100,1,5,?)",
        sku, name, archived);
    // Read before the insert into codes, which would replace the connection's last rowid.
    std::int64_t id = conn().last_insert_rowid();
    conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", sku, id);
    return id;
  }

  // The counter gives each ticket its own request, t1, t2 and so on. It starts again at 0 in each
  // test because GoogleTest builds a new fixture object.
  std::int64_t insert_ticket(const json& detail) {
    conn().execute("INSERT INTO tickets(request,detail) VALUES(?,?)",
                   "t" + std::to_string(++tickets_), detail.dump());
    return conn().last_insert_rowid();
  }

  json state() { return json::parse(stock_state(conn()).text()); }

  int tickets_ = 0;
};

TEST_F(SnapshotTest, EmptyShopHasEveryList) {
  // The local variable hides the method of the same name even in its own initializer, hence
  // this->.
  json state = this->state();
  for (const char* key : {"products", "journal", "parked", "tickets", "contacts", "purchases",
                          "repayments", "refunds"}) {
    ASSERT_TRUE(state.contains(key)) << key;
    EXPECT_EQ(state[key], json::array()) << key;
  }
  EXPECT_EQ(state.size(), 8u);
}

TEST_F(SnapshotTest, ProductsCarryTheirOtherCodesAndLabelCode) {
  std::int64_t plain = insert_product("SAV", "savon");
  std::int64_t coded = insert_product("RIZ", "Riz");
  insert_product("OLD", "Ancien", 1);
  conn().execute("INSERT INTO codes(code,product) VALUES('3001',?),('3002',?)", coded, coded);
  conn().execute("INSERT INTO label_codes(product,code) VALUES(?, 'KUV000002')", coded);
  // The label code is entered in both tables, and is expected both in the joined list and as
  // labelCode.
  conn().execute("INSERT INTO codes(code,product) VALUES('KUV000002',?)", coded);

  json products = state()["products"];
  ASSERT_EQ(products.size(), 3u);
  // By name without regard to case: Ancien, Riz, savon.
  EXPECT_EQ(products[0]["archived"], 1);
  EXPECT_EQ(products[1]["id"], coded);
  EXPECT_EQ(products[1]["codes"], "3001, 3002, KUV000002");
  EXPECT_EQ(products[1]["labelCode"], "KUV000002");
  EXPECT_EQ(products[2]["id"], plain);
  EXPECT_EQ(products[2]["codes"], "");
  EXPECT_EQ(products[2]["labelCode"], "");
  for (const char* column : {"sku", "name", "category", "unit", "cost", "price", "threshold", "qty",
                             "reserved", "archived", "rev"}) {
    EXPECT_TRUE(products[2].contains(column)) << column;
  }
}

TEST_F(SnapshotTest, TicketsAreTheLastFiftyWhileCreditTicketsAreAllListed) {
  std::int64_t customer_ticket = insert_ticket({{"customer", 1},
                                                {"total", 5000},
                                                {"debt", 3000},
                                                {"dueDate", "2027-01-15"},
                                                {"lines", json::array()},
                                                {"author", "Awa"}});
  // With the credit ticket before and the repaid one after, 52 tickets exist. The last fifty are
  // the repaid one and 49 of these, so the credit ticket falls out of tickets but must stay in
  // purchases.
  for (int i = 0; i < 50; ++i) insert_ticket({{"total", 100}, {"lines", json::array()}});
  std::int64_t repaid = insert_ticket({{"customer", 1}, {"total", 800}, {"debt", 800}});

  conn().execute("INSERT INTO repayments(ticket,amount,author,request) VALUES(?,1000,'Awa','p1')",
                 customer_ticket);
  conn().execute(
      "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,author,"
      "request) VALUES(?,1,1,500,500,100,1,'abîmé','Awa','Awa','r1')",
      customer_ticket);
  conn().execute("INSERT INTO repayments(ticket,amount,author,request) VALUES(?,800,'Awa','p2')",
                 repaid);

  json state = this->state();
  ASSERT_EQ(state["tickets"].size(), 50u);
  EXPECT_EQ(state["tickets"][0]["number"], repaid);
  EXPECT_TRUE(state["tickets"][0].contains("ts"));
  for (const auto& t : state["tickets"]) EXPECT_NE(t["number"], customer_ticket);

  json purchases = state["purchases"];
  ASSERT_EQ(purchases.size(), 2u);
  // The insert gave no time, so ts is taken from the row itself; the rest is compared whole, which
  // also pins the set of fields. A ticket without dueDate gives an empty text, and one repaid in
  // full, 800 - 800 = 0, stays listed.
  EXPECT_EQ(purchases[0], (json{{"id", repaid},
                                {"ts", purchases[0]["ts"]},
                                {"customer", 1},
                                {"total", 800},
                                {"dueDate", ""},
                                {"debt", 800},
                                {"balance", 0}}));
  EXPECT_EQ(purchases[1]["id"], customer_ticket);
  EXPECT_EQ(purchases[1]["balance"], 3000 - 1000 - 500);
  EXPECT_EQ(purchases[1]["dueDate"], "2027-01-15");

  for (const char* list : {"repayments", "refunds"}) {
    ASSERT_FALSE(state[list].empty()) << list;
    for (const auto& row : state[list]) EXPECT_FALSE(row.contains("request")) << list;
  }
  EXPECT_EQ(state["repayments"][0]["amount"], 800);  // newest first
}

TEST_F(SnapshotTest, JournalRowsLeaveOutTheirRequest) {
  std::int64_t id = insert_product("SAV", "Savon");
  conn().execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
      "author,cost) VALUES('j1',?,'SAV','Savon','pièce','Entrée',5,5,0,'Fournisseur','','Awa',50)",
      id);
  json journal = state()["journal"];
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_FALSE(journal[0].contains("request"));
  EXPECT_EQ(journal[0]["kind"], "Entrée");
  EXPECT_EQ(journal[0]["delta"], 5);
}

TEST_F(SnapshotTest, ParkedBasketsNewestFirst) {
  // Both rows come from one insert, b after a, and the stored text must come back as a JSON
  // object, not as a quoted string.
  conn().execute("INSERT INTO parked(request,detail) VALUES('a',?),('b',?)",
                 json{{"request", "a"}}.dump(), json{{"request", "b"}}.dump());
  json parked = state()["parked"];
  EXPECT_EQ(parked, (json::array({{{"request", "b"}}, {{"request", "a"}}})));
}

TEST_F(SnapshotTest, NullInAListedColumnFailsTheSnapshot) {
  // Only sku and name are given, so columns without a default stay null. One such row fails the
  // whole snapshot instead of being skipped or sent with a null.
  conn().execute("INSERT INTO products(sku,name) VALUES('NUL','Sans prix')");
  EXPECT_ANY_THROW(stock_state(conn()));
}

TEST_F(SnapshotTest, RealInAListedColumnFailsTheSnapshot) {
  insert_product("DEMI", "Demi");
  // An INTEGER column keeps 2.5 as a real, since SQLite converts only when nothing is lost; 2.0
  // would have become 2.
  conn().execute("UPDATE products SET price=2.5");
  EXPECT_ANY_THROW(stock_state(conn()));
}

// A small shop of the benchmarks' generator, with rows whose texts and numbers are where a
// writer of JSON text goes wrong: the snapshot written from the rows says byte for byte what the
// document of the same rows, dumped, says.
TEST(SnapshotTextTest, SaysByteForByteWhatTheDumpedDocumentSays) {
  using namespace std::string_literals;
  TempFolder folder;
  bench::ShopShape shape;
  shape.products = 200;
  shape.journal = 2'500;
  shape.tickets = 600;
  shape.contacts = 30;
  shape.repayments = 60;
  shape.refunds = 12;
  shape.days = 20;
  shape.end_ts = bench::start_of_today();
  bench::generate_shop(folder.path() / "shop", shape);
  Local local = Local::open(folder.path() / "shop");
  ASSERT_TRUE(local.store) << local.open_error;
  db::Connection& conn = local.store->db;

  // In order: quotes, backslashes, control characters, a zero byte, multi-byte characters, and
  // bytes that are not valid UTF-8. The s suffix keeps the text past its zero byte, where a plain
  // literal would end on conversion.
  const std::string texts[] = {
      "Pain \"maison\"", "C:\\caisse\\",     "a\tb\nc\r\x01\x1f\x7f",
      "avant\0après"s,   "Crème brûlée € 😀", "caf\xc3 \xed\xa0\x80 \xff \xe2\x82",
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The smallest value has no positive counterpart in 64 bits, so a writer that negates it before
  // printing would overflow.
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  int n = 0;
  for (const std::string& text : texts) {
    const std::string sku = "TRICK" + std::to_string(++n);
    conn.execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,archived)"
        " VALUES(?,?,?,?,?,?,0,?,0)",
        sku, text, text, text, small, -1, big);
    const std::int64_t product = conn.last_insert_rowid();
    // The second code puts the difficult text into the joined codes list as well, with the sku
    // added to keep it unique.
    conn.execute("INSERT INTO codes(code,product) VALUES(?,?),(?,?)", sku, product, text + sku,
                 product);
    conn.execute(
        "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
        "author,cost) VALUES(?,?,?,?,?,'Entrée',?,?,0,?,?,?,0)",
        "j" + sku, product, sku, text, text, small, big, text, text, text);
    conn.execute("INSERT INTO contacts(kind,name,phone) VALUES('Client',?,?)", text, text);
    // Stored details are dump() text, so their invalid bytes were already replaced.
    const json detail = {{"customer", text},
                         {"total", big},
                         {"debt", big},
                         {"note", text},
                         {"lines", json::array()}};
    conn.execute("INSERT INTO tickets(request,detail) VALUES(?,?)", "t" + sku, page_text(detail));
    const std::int64_t ticket = conn.last_insert_rowid();
    // The repayment equals the debt, so the balance is worked out at the very top of the 64-bit
    // range.
    conn.execute("INSERT INTO repayments(ticket,amount,author,request) VALUES(?,?,?,?)", ticket,
                 big, text, "p" + sku);
    conn.execute(
        "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,"
        "author,request) VALUES(?,?,1,1,1,1,0,?,?,?,?)",
        ticket, product, text, text, text, "r" + sku);
    conn.execute("INSERT INTO parked(request,detail) VALUES(?,?)", "k" + sku, page_text(detail));
  }
  // A text in an integer column stays a text.
  conn.execute("UPDATE products SET threshold='trois' WHERE sku='TRICK1'");

  const json document = snapshot_document(conn);
  // 200 generated products and the six added here: the comparison below would prove little if
  // these rows were absent.
  ASSERT_EQ(document["products"].size(), 206u);
  // nlohmann::json keeps the keys of an object sorted, so the written text must follow the same
  // order of keys as well as the same escapes.
  EXPECT_EQ(stock_state(conn).text(), page_text(document));
}

}  // namespace
}  // namespace kuv::testing
