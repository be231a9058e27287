/*
 * Feeds hand-built events for sales, parked baskets, till sessions, repayments, refunds, expenses
 * and contacts to unified::apply_remote_event, then checks both the returned ApplyOutcome and the
 * rows left in the database. The builders (sale, till_sale, refund) make a payload, event() or
 * cashier_event() wraps it in its envelope, and apply() runs it on the fixture's connection. Two
 * roles vary separately: the one given to apply() belongs to the receiving device, the one inside
 * the event to its sender. Refused and repeated events are checked by comparing table dumps, so a
 * test takes its dump after its own seeding. Event ids come from a counter in the fixture, so the
 * number of earlier event() calls can show up in expected rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/password.hpp"
#include "support/shop_fixture.hpp"
#include "unified/apply.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;
using unified::ApplyOutcome;

// Used on both sides: as the role of the receiving device in apply() and as the role of the sender
// in event().
constexpr const char* kOwner = "owner";
constexpr const char* kCashier = "cashier";
constexpr const char* kSeller = "Caisse 1 (@caisse1)";
// The event's time and the sale's time differ by 100 seconds so that an expected row shows which
// of the two was stored: a ticket takes the sale's, a session opened on behalf of a sale takes the
// event's.
constexpr std::int64_t kEventTs = 1'700'000'000;
constexpr std::int64_t kSaleTs = 1'700'000'100;

// The id, name, unit and cost are the sending device's view. They differ from what seed() stores
// (id 9999, "Article X" against "Local X"), so a test can tell whether a stored value came from
// the payload or from the local catalogue.
json sale_line(const std::string& sku, std::int64_t qty, std::int64_t price = 1000) {
  return {{"id", 9999},      {"sku", sku}, {"name", "Article " + sku},
          {"unit", "pièce"}, {"qty", qty}, {"price", price},
          {"cost", 600}};
}

// A checkout payload as the selling device captures it: the ticket detail and its lines.
json sale(const std::string& request, json lines, json extra = json::object()) {
  // The amounts stay at 1000 whatever the lines add up to, which the tests accept from an owner's
  // device. A sale that must pass as a cashier's needs till_sale(), where the figures agree. The
  // author written here is a decoy that must not survive into the stored ticket.
  json detail{{"request", request}, {"lines", lines}, {"method", "Espèces"},
              {"total", 1000},      {"cash", 1000},   {"discount", 0},
              {"subtotal", 1000},   {"change", 0},    {"author", "Vendeur du détail"}};
  // The merge is shallow and touches the detail alone: an extra key named "lines" would replace
  // the detail's lines but leave the payload's top-level ones as they were.
  detail.update(extra);
  return {{"request", request},
          {"ts", kSaleTs},
          {"shift_req", nullptr},
          {"lines", lines},
          {"detail", detail}};
}

// A sale as a cashier's till writes it: each line at its article's price, no discount, paid in
// full by the method given.
json till_sale(const std::string& request, json lines, json payment = json::object()) {
  // The subtotal is derived from the lines, so the sale is consistent by construction: 2 at 1500
  // plus 1 at 1000 gives 4000.
  std::int64_t subtotal = 0;
  for (json& line : lines) {
    // `lines` is a by-value copy, so the added discount reaches both places the lines are written
    // below without changing the caller's json.
    line["discount"] = 0;
    subtotal += line["qty"].get<std::int64_t>() * line["price"].get<std::int64_t>();
  }
  json detail{{"request", request},   {"lines", lines},   {"method", "Espèces"},
              {"total", subtotal},    {"cash", subtotal}, {"discount", 0},
              {"subtotal", subtotal}, {"change", 0},      {"shift", 1}};
  // Merged after the computed figures, so a payment can override them one by one: passing only
  // {"cash", 1000} on a 1500 sale leaves total and subtotal at 1500 and makes the payment fall
  // short.
  detail.update(payment);
  // The session is fixed to "shift-1", so tests that expect such a sale to go through first open
  // that session for caisse1.
  return {{"request", request},
          {"ts", kSaleTs},
          {"shift_req", "shift-1"},
          {"lines", lines},
          {"detail", detail}};
}

class ApplySalesTest : public ShopTest {
 protected:
  // `role` is the receiving device's role. The sender's role travels inside the event and is set
  // by event().
  ApplyOutcome apply(const json& event, const std::string& role = kOwner) {
    return unified::apply_remote_event(conn(), role, event);
  }

  // An event as the service hands it on, sent by an owner's device unless `role` says otherwise.
  json event(const std::string& kind, json payload, const std::string& author = kSeller,
             const std::string& role = kOwner) {
    // The counter is incremented before use, so the first event of a test is "kind:1". Every call
    // gives a new id, even for an identical payload; to replay the same event id, keep the
    // returned json and apply it twice.
    return {{"eventId", kind + ":" + std::to_string(++event_counter_)},
            {"kind", kind},
            {"author", author},
            {"login", "caisse1"},
            {"role", role},
            {"ts", kEventTs},
            {"payload", std::move(payload)}};
  }
  // The same, pushed by the till of cashier caisse1.
  json cashier_event(const std::string& kind, json payload) {
    // Only the role differs from event(): author and login still name caisse1, so a basket or
    // session belonging to another login is foreign to this sender.
    return event(kind, std::move(payload), kSeller, kCashier);
  }

  // A product put straight into the catalogue, as this device already holds it.
  std::int64_t seed(const std::string& sku, std::int64_t qty, std::int64_t reserved = 0,
                    std::int64_t cost = 600) {
    // Writes the row directly instead of applying an event, so no journal row is expected from
    // seeding. The price is 1000 for each seeded product; a test needing another price updates it
    // afterwards.
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,reserved) "
        "VALUES(?,?,'Divers','pièce',?,1000,2,?,?)",
        sku, "Local " + sku, cost, qty, reserved);
    // Read before the next INSERT, which could replace the connection's last rowid with that of
    // the codes row.
    const std::int64_t id = conn().last_insert_rowid();
    conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", sku, id);
    return id;
  }

  json ticket_detail(const std::string& request) {
    // A missing ticket gives a null json. Indexing that returned temporary by key yields null, so
    // an expectation such as ["shift"] == 1 fails as a plain mismatch.
    db::Statement st = conn().query("SELECT detail FROM tickets WHERE request=?", request);
    if (!st.step()) return json();
    return json::parse(st.text(0));
  }

  // GoogleTest builds a new fixture object for each test, so numbering restarts at 1 and expected
  // ids do not depend on which tests ran before.
  int event_counter_ = 0;
};

// A repeated park reports kChanged and the later detail wins, unlike a repeated checkout, which is
// ignored. The request is the key: two events leave one row.
TEST_F(ApplySalesTest, ParkStoresTheBasketAndARepeatReplacesIt) {
  const json first{{"subtotal", 3000}, {"discount", 0}, {"author", kSeller}};
  const json second{{"subtotal", 5000}, {"discount", 500}, {"author", kSeller}};
  EXPECT_EQ(apply(event("park", {{"request", "cart-1"}, {"detail", first}})),
            ApplyOutcome::kChanged);
  EXPECT_EQ(apply(event("park", {{"request", "cart-1"}, {"detail", second}})),
            ApplyOutcome::kChanged);
  // Comparing with dump() pins the stored text itself: the detail is kept in compact form with no
  // field added or altered.
  EXPECT_EQ(rows("SELECT request,detail FROM parked"),
            std::vector<std::string>{"cart-1|" + second.dump()});
}

TEST_F(ApplySalesTest, DiscardRecordsTheBasketOnlyWhenItIsParkedHere) {
  struct Case {
    const char* name;
    // nullopt means nothing is inserted into parked, which is different from a basket parked with
    // an incomplete detail.
    std::optional<json> parked;
    ApplyOutcome expected;
    std::vector<std::string> discarded;  // author|amount
  };
  // The amount is the subtotal less the discount: 5000 - 500 = 4500. With neither figure in the
  // detail it is 0. The parked author "Autre" must not appear in the recorded row.
  const std::vector<Case> cases = {
      {"not parked here", std::nullopt, ApplyOutcome::kUnchanged, {}},
      {"parked",
       json{{"subtotal", 5000}, {"discount", 500}, {"author", "Autre"}},
       ApplyOutcome::kChanged,
       {std::string(kSeller) + "|4500"}},
      // A basket parked by another device without its figures used to fail every later
      // receive on the amount's NOT NULL.
      {"parked without figures",
       json{{"author", "Autre"}},
       ApplyOutcome::kChanged,
       {std::string(kSeller) + "|0"}},
  };
  for (const Case& c : cases) {
    // Only parked is cleared between cases. Rows in discarded pile up, which is why each case
    // compares just what it added.
    conn().execute("DELETE FROM parked");
    if (c.parked) {
      conn().execute("INSERT INTO parked(request,detail) VALUES('cart-9',?)", c.parked->dump());
    }
    const auto before = rows("SELECT author,amount FROM discarded");
    // The event author is who discarded, whatever the payload says.
    EXPECT_EQ(apply(event("discard", {{"request", "cart-9"}, {"author", "Payload"}})), c.expected)
        << c.name;
    auto after = rows("SELECT author,amount FROM discarded");
    // Cuts off the rows that were there before the event, leaving the ones this case wrote. It
    // relies on earlier rows being listed first.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(after, c.discarded) << c.name;
    // Holds in each case: a basket that was parked is gone after its discard, and one that was not
    // parked is not created by it.
    EXPECT_EQ(scalar("SELECT count(*) FROM parked"), 0) << c.name;
  }
}

TEST_F(ApplySalesTest, SaleLowersStockAndWritesTheSyncPosJournalRow) {
  // The local cost of 650 differs from the 600 the line carries, so the 650 expected below shows
  // that the local catalogue supplies the cost.
  const std::int64_t id = seed("RIZ", 10, 0, 650);
  // A basket parked under the same request as the sale must disappear when the sale is applied;
  // the last check of the test looks for that.
  conn().execute("INSERT INTO parked(request,detail) VALUES('sale-1','{}')");
  // Taken before the sale so the test can require exactly one step of rev, whatever value seeding
  // left it at.
  const std::int64_t rev = scalar("SELECT rev FROM products WHERE id=?", id);

  EXPECT_EQ(apply(event("checkout", sale("sale-1", {sale_line("RIZ", 2)}))),
            ApplyOutcome::kChanged);

  EXPECT_EQ(rows("SELECT qty,reserved FROM products WHERE id=?", id),
            std::vector<std::string>{"8|0"});
  EXPECT_EQ(scalar("SELECT rev FROM products WHERE id=?", id), rev + 1);
  EXPECT_EQ(rows("SELECT id,ts FROM tickets WHERE request='sale-1'"),
            std::vector<std::string>{"1|" + std::to_string(kSaleTs)});
  const json detail = ticket_detail("sale-1");
  EXPECT_EQ(detail["author"], kSeller);
  // The stored line is rewritten from the local product: id 9999 becomes the local id, "Article
  // RIZ" becomes "Local RIZ" and cost 600 becomes 650. Quantity and price stay as sold.
  EXPECT_EQ(detail["lines"], json::array({{{"id", id},
                                           {"sku", "RIZ"},
                                           {"name", "Local RIZ"},
                                           {"unit", "pièce"},
                                           {"qty", 2},
                                           {"price", 1000},
                                           {"cost", 650}}}));
  // The journal's request is "sync-pos:" plus the sale's request and the local product id, one key
  // per article of a sale. The balance is the stock after the change, 10 - 2 = 8, and V-000001 is
  // the number shown for ticket id 1.
  EXPECT_EQ(
      rows("SELECT request,ts,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
           "author,cost FROM journal"),
      std::vector<std::string>{"sync-pos:sale-1:" + std::to_string(id) + "|" +
                               std::to_string(kSaleTs) + "|" + std::to_string(id) +
                               "|RIZ|Local RIZ|pièce|Vente|-2|8|0|Caisse · V-000001|V-000001|" +
                               kSeller + "|650"});
  EXPECT_EQ(scalar("SELECT count(*) FROM parked"), 0);
}

// Sold elsewhere from that device's view: the units leave the totals, the stock shown stops at 0
// (the reservation with it), and the journal records what the stock lost and what was beyond it.
TEST_F(ApplySalesTest, SaleTakesItsUnitsOutOfTheTotalsAndJournalsTheGap) {
  // Three in stock with one reserved, then five sold: the totals fall to 3 - 5 = -2 while the
  // product row shows 0 and 0.
  const std::int64_t id = seed("SUCRE", 3, 1);
  EXPECT_EQ(apply(event("checkout", sale("sale-2", {sale_line("SUCRE", 5)}))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT qty,reserved FROM products WHERE id=?", id),
            std::vector<std::string>{"0|0"});
  const std::string product = std::to_string(id);
  // The five units are split: -3 on the sale row, which is what the visible stock could lose, and
  // 2 mentioned in the reason of a second row whose delta is 0. The deltas therefore still add up
  // to the change in shown stock.
  EXPECT_EQ(
      rows("SELECT request,kind,delta,balance,held,reason FROM journal ORDER BY id"),
      (std::vector<std::string>{
          "sync-pos:sale-2:" + product + "|Vente|-3|0|0|Caisse · V-000001",
          "sync-gap:sale-2:" + product +
              "|Inventaire|0|0|0|Vente hors-ligne simultanée (2 u. au-delà du stock connu)"}));
  // The two units beyond the stock stay owed: a reception of 5 shows 3.
  json received{{"sku", "SUCRE"}, {"op", "Réception"}, {"qty_delta", 5}};
  ASSERT_EQ(apply(event("product_state", {{"product", received}, {"journal", nullptr}})),
            ApplyOutcome::kChanged);
  // The hidden total of -2 plus 5 received gives 3. The reservation of 1 comes back too, so it was
  // masked while the stock was at 0 and not erased.
  EXPECT_EQ(rows("SELECT qty,reserved FROM products WHERE id=?", id),
            std::vector<std::string>{"3|1"});
  // The ticket keeps what was sold on the other device.
  EXPECT_EQ(ticket_detail("sale-2")["lines"][0]["qty"], 5);
}

TEST_F(ApplySalesTest, SaleOfAnUnknownSkuCreatesTheProductWithoutStock) {
  json line = sale_line("HUILE", 4, 2500);
  // Spaces around the sku must be trimmed before the lookup and before the product is created;
  // otherwise " HUILE " and "HUILE" would become two articles.
  line["sku"] = " HUILE ";
  EXPECT_EQ(apply(event("checkout", sale("sale-3", {line}))), ApplyOutcome::kChanged);
  // Only the sku, name and price come from the line. Unit and cost fall back to "u" and 0 although
  // the line says "pièce" and 600, and the stock starts at 0.
  EXPECT_EQ(rows("SELECT sku,name,category,unit,cost,price,threshold,qty,reserved,archived "
                 "FROM products"),
            std::vector<std::string>{"HUILE|Article HUILE||u|0|2500|0|0|0|0"});
  const std::int64_t id = scalar("SELECT id FROM products WHERE sku='HUILE'");
  EXPECT_EQ(rows("SELECT code,product FROM codes"),
            std::vector<std::string>{"HUILE|" + std::to_string(id)});
  // Nothing was in stock to lose, so the sale row has delta 0 and all four units count as sold
  // beyond the stock, which brings the second row.
  EXPECT_EQ(rows("SELECT kind,delta,balance FROM journal"),
            (std::vector<std::string>{"Vente|0|0", "Inventaire|0|0"}));
  const json stored = ticket_detail("sale-3")["lines"][0];
  EXPECT_EQ(stored["sku"], "HUILE");
  EXPECT_EQ(stored["unit"], "u");
  EXPECT_EQ(stored["cost"], 0);
  // The creation, arriving after the sale, ends where it would have ended arriving first.
  json created{{"sku", "HUILE"}, {"op", "Création"}, {"qty_delta", 10}};
  ASSERT_EQ(apply(event("product_state", {{"product", created}, {"journal", nullptr}})),
            ApplyOutcome::kChanged);
  // The four units sold earlier were still owed, so a creation with 10 shows 10 - 4 = 6.
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", id), 6);
  // Both rows of the sale have delta 0, so the creation must journal 6 and not the 10 it was sent
  // with for the journal to agree with the stock.
  EXPECT_EQ(scalar("SELECT sum(delta) FROM journal"), 6);
}

TEST_F(ApplySalesTest, CashierDeviceKeepsCustomerFieldsAndDropsCosts) {
  const std::int64_t id = seed("RIZ", 10);
  // The sender is still an owner's device here; it is the receiving role passed to apply() that
  // makes the difference.
  json payload = sale("sale-4", {sale_line("RIZ", 1)},
                      {{"customer", 42}, {"customerName", "Binta"}, {"customerPhone", "77"}});
  EXPECT_EQ(apply(event("checkout", payload), kCashier), ApplyOutcome::kChanged);

  const json detail = ticket_detail("sale-4");
  EXPECT_EQ(detail["customer"], 42);
  EXPECT_EQ(detail["customerName"], "Binta");
  // The cost is left out of the line altogether, while the journal, where it is a column, holds 0.
  // The customer is kept as sent, id 42 included, and no contact is created.
  EXPECT_FALSE(detail["lines"][0].contains("cost"));
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), 0);
  EXPECT_EQ(rows("SELECT kind,delta,cost FROM journal"), std::vector<std::string>{"Vente|-1|0"});
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", id), 9);
}

TEST_F(ApplySalesTest, OwnerDeviceLinksTheCustomerByNamePreferringTheSamePhone) {
  conn().execute("INSERT INTO contacts(id,kind,name,phone) VALUES(1,'Client','Binta','70')");
  conn().execute("INSERT INTO contacts(id,kind,name,phone) VALUES(2,'Client','Binta','77')");
  conn().execute("INSERT INTO contacts(id,kind,name,phone) VALUES(3,'Fournisseur','Moussa','')");
  struct Case {
    const char* name;
    json customer_name;
    json customer_phone;
    // An integer id compared with the stored json: either the local contact that was found or
    // created, or the sender's 42 when no usable name came along.
    json expected_customer;  // the detail's `customer` afterwards
    std::int64_t contacts;   // rows of contacts afterwards
  };
  // The cases build on each other and must run in this order. " 77 " is trimmed and matches
  // contact 2; "99" matches no phone, so the lowest id with that name, 1, is taken; Moussa exists
  // as a supplier only, so client 4 is created; Awa becomes 5. The contact count therefore grows
  // from 3 to 5.
  const std::vector<Case> cases = {
      {"same name and phone", "Binta", " 77 ", 2, 3},
      {"same name, other phone: the oldest", "Binta", "99", 1, 3},
      {"supplier of that name is no client", "Moussa", "", 4, 4},
      {"new client", " Awa ", "66", 5, 5},
      {"blank name keeps the sent customer", "  ", "66", 42, 5},
      {"no name keeps the sent customer", nullptr, nullptr, 42, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string request = "sale-c" + std::to_string(++n);
    json extra{{"customer", 42}};
    // A null in the table means the key is left out of the detail; it is not sent as a json null.
    if (!c.customer_name.is_null()) extra["customerName"] = c.customer_name;
    if (!c.customer_phone.is_null()) extra["customerPhone"] = c.customer_phone;
    // The sale has no lines: from an owner's device that is accepted, and it keeps stock out of a
    // test about customers.
    EXPECT_EQ(apply(event("checkout", sale(request, json::array(), extra))), ApplyOutcome::kChanged)
        << c.name;
    EXPECT_EQ(ticket_detail(request)["customer"], c.expected_customer) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), c.contacts) << c.name;
  }
  EXPECT_EQ(rows("SELECT kind,name,phone FROM contacts WHERE id IN (4,5) ORDER BY id"),
            (std::vector<std::string>{"Client|Moussa|", "Client|Awa|66"}));
}

TEST_F(ApplySalesTest, MobileMoneyReferenceAlreadyUsedGetsTheRequestAsSuffix) {
  // The suffix is the request's first six characters, or all of it when shorter: request
  // "2222222-2" turns TX42 into TX42-222222 and "abc" turns it into TX42-abc. For "2222222-3" that
  // first result is taken as well, so the suffix is added again, giving TX42-222222-222222.
  const json mobile{{"method", "Mobile Money"}, {"reference", "TX42"}};
  EXPECT_EQ(apply(event("checkout", sale("1111111-1", json::array(), mobile))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(apply(event("checkout", sale("2222222-2", json::array(), mobile))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(apply(event("checkout", sale("abc", json::array(), mobile))), ApplyOutcome::kChanged);
  // Same reference and the same first six characters of the request: the suffix is stacked,
  // where a plain clash would fail every later receive on the unique reference.
  EXPECT_EQ(apply(event("checkout", sale("2222222-3", json::array(), mobile))),
            ApplyOutcome::kChanged);
  // Only Mobile Money references are renamed.
  EXPECT_EQ(apply(event("checkout", sale("mixte-1", json::array(),
                                         {{"method", "Mixte"}, {"reference", "TX42"}}))),
            ApplyOutcome::kChanged);

  EXPECT_EQ(rows("SELECT request,json_extract(detail,'$.reference') FROM tickets ORDER BY id"),
            (std::vector<std::string>{"1111111-1|TX42", "2222222-2|TX42-222222", "abc|TX42-abc",
                                      "2222222-3|TX42-222222-222222", "mixte-1|TX42"}));
}

TEST_F(ApplySalesTest, RepeatedSaleChangesNothing) {
  seed("RIZ", 10);
  // Kept in a variable so that the very same event id can be sent again further down, next to a
  // repeat under a new id.
  const json first = event("checkout", sale("sale-5", {sale_line("RIZ", 2)}));
  ASSERT_EQ(apply(first), ApplyOutcome::kChanged);
  // Taken after the first application: from here on no table in the dump may differ, so a repeat
  // must neither move stock nor add a journal row.
  const std::string before = dump_tables();
  // Another event id for the same request, with other content: still the same sale.
  EXPECT_EQ(apply(event("checkout", sale("sale-5", {sale_line("RIZ", 7)}))),
            ApplyOutcome::kUnchanged);
  EXPECT_EQ(apply(first), ApplyOutcome::kUnchanged);
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(ApplySalesTest, SaleWithoutADetailObjectStoresThePayloadAsDetail) {
  json payload = sale("sale-6", json::array());
  // A detail that is text and not an object cannot serve as the ticket. The whole payload is
  // stored in its place, so the text ends up as a "detail" field inside it, and the author is
  // still set from the event.
  payload["detail"] = "pas un objet";
  ASSERT_EQ(apply(event("checkout", payload)), ApplyOutcome::kChanged);
  const json detail = ticket_detail("sale-6");
  EXPECT_EQ(detail["request"], "sale-6");
  EXPECT_EQ(detail["detail"], "pas un objet");
  EXPECT_EQ(detail["author"], kSeller);
}

TEST_F(ApplySalesTest, SaleOfAnUnknownTillSessionOpensItForTheSeller) {
  json payload = sale("sale-7", json::array());
  payload["shift_req"] = "shift-1";
  // 77 is the session id on the sending device. It has no meaning here and must be replaced by the
  // id of the local session matched through shift_req.
  payload["detail"]["shift"] = 77;
  ASSERT_EQ(apply(event("checkout", payload)), ApplyOutcome::kChanged);

  // The opening is reconstructed from the event: its login, author and time, with a float of 0
  // because a sale says nothing about the opening cash.
  EXPECT_EQ(rows("SELECT id,login,author,ts,float,request FROM till_open"),
            std::vector<std::string>{"1|caisse1|" + std::string(kSeller) + "|" +
                                     std::to_string(kEventTs) + "|0|shift-1"});
  // The session needs a cashier, so an unknown login gets an enabled account named after itself.
  EXPECT_EQ(rows("SELECT login,name,enabled FROM cashiers"),
            std::vector<std::string>{"caisse1|caisse1|1"});
  // The sale carries no password, so neither the empty text nor the login itself may match the
  // hash given to the new account.
  const std::string hash = rows("SELECT hash FROM cashiers")[0];
  EXPECT_EQ(verify_password(hash, ""), PasswordCheck::kMismatch);
  EXPECT_EQ(verify_password(hash, "caisse1"), PasswordCheck::kMismatch);
  EXPECT_EQ(ticket_detail("sale-7")["shift"], 1);

  // The next sale of that session finds it.
  json next = sale("sale-8", json::array());
  next["shift_req"] = "shift-1";
  ASSERT_EQ(apply(event("checkout", next)), ApplyOutcome::kChanged);
  EXPECT_EQ(ticket_detail("sale-8")["shift"], 1);
  // The second sale found the session by its request, so none was opened for it and both tickets
  // carry shift 1.
  EXPECT_EQ(scalar("SELECT count(*) FROM till_open"), 1);

  // No login on the event: the session goes to the shared till login.
  json anonymous = sale("sale-9", json::array());
  anonymous["shift_req"] = "shift-2";
  json without_login = event("checkout", anonymous);
  // With the key removed, nothing identifies the seller's account, and the session falls to the
  // login "caisse".
  without_login.erase("login");
  ASSERT_EQ(apply(without_login), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT login FROM till_open WHERE request='shift-2'"),
            std::vector<std::string>{"caisse"});
  // An empty shift request leaves the sent shift alone.
  json no_shift = sale("sale-10", json::array(), {{"shift", 77}});
  // Empty counts as no session: 77 stays in the ticket, where a real shift request would have
  // replaced it with a local id.
  no_shift["shift_req"] = "";
  ASSERT_EQ(apply(event("checkout", no_shift)), ApplyOutcome::kChanged);
  EXPECT_EQ(ticket_detail("sale-10")["shift"], 77);
}

TEST_F(ApplySalesTest, SaleLinesAreReadLeniently) {
  const std::int64_t riz = seed("RIZ", 10);
  // Two readings of one line are kept apart: the quantity used for the stock is forced to a usable
  // number, while the stored line keeps what was sent. A line without a non-empty text sku cannot
  // name an article and is left out of both.
  const json lines = json::array({
      {{"sku", " RIZ "}},               // no qty: one unit
      {{"sku", "RIZ2"}, {"qty", 0}},    // raised to one unit
      {{"sku", "RIZ3"}, {"qty", "4"}},  // not an integer: one unit
      {{"sku", "RIZ4"}, {"qty", 2.5}, {"price", -5}},
      {{"sku", ""}, {"qty", 3}},  // dropped
      {{"qty", 3}},               // dropped
      {{"sku", 12}, {"qty", 3}},  // dropped
      "pas une ligne",            // dropped
  });
  ASSERT_EQ(apply(event("checkout", sale("sale-11", lines))), ApplyOutcome::kChanged);
  const json stored = ticket_detail("sale-11")["lines"];
  // Four of the eight entries have a usable sku, so one malformed entry does not cost the sale its
  // other lines.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0]["id"], riz);
  EXPECT_FALSE(stored[0].contains("qty"));  // the stored line keeps its own fields
  // Stored as the 0 that was sent, although the stock side counted one unit.
  EXPECT_EQ(stored[1]["qty"], 0);
  // " RIZ " is trimmed to the seeded article and its missing quantity counts as one, so 10 becomes
  // 9.
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", riz), 9);
  // With no name on the line the sku serves as the name. A missing price and the negative -5 both
  // become 0.
  EXPECT_EQ(rows("SELECT sku,name,price,qty FROM products WHERE sku<>'RIZ' ORDER BY sku"),
            (std::vector<std::string>{"RIZ2|RIZ2|0|0", "RIZ3|RIZ3|0|0", "RIZ4|RIZ4|0|0"}));
}

TEST_F(ApplySalesTest, OpenTillCreatesAnUnknownCashierAndTheSessionOnce) {
  // The payload's login and ts are used, but its author is not: the row expected below names
  // caisse2 and 1234 next to the event's author.
  const json payload{{"shift_req", "shift-1"},
                     {"login", "caisse2"},
                     {"author", "Caisse 2"},
                     {"ts", 1234},
                     {"float", 5000}};
  ASSERT_EQ(apply(event("openTill", payload)), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT login,author,ts,float,request FROM till_open"),
            std::vector<std::string>{"caisse2|" + std::string(kSeller) + "|1234|5000|shift-1"});
  EXPECT_EQ(rows("SELECT login,name,enabled,revision FROM cashiers"),
            std::vector<std::string>{"caisse2|caisse2|1|1"});
  // A new event id with the same shift_req is still the same session, so shift_req is what
  // identifies an opening.
  EXPECT_EQ(apply(event("openTill", payload)), ApplyOutcome::kUnchanged);
  EXPECT_EQ(scalar("SELECT count(*) FROM till_open"), 1);

  struct Case {
    const char* name;
    json payload;
    json login;  // the event's
    ApplyOutcome expected;
  };
  // The event's login steps in when the payload has none. Without any login, or without a shift
  // request, there is nothing to open and the event is dropped. A float of -50 is stored as 0.
  const std::vector<Case> cases = {
      {"login from the event", {{"shift_req", "shift-2"}}, "caisse3", ApplyOutcome::kChanged},
      {"no login anywhere", {{"shift_req", "shift-3"}}, nullptr, ApplyOutcome::kUnchanged},
      {"no shift request", {{"login", "caisse4"}}, "caisse4", ApplyOutcome::kUnchanged},
      {"negative float",
       {{"shift_req", "shift-4"}, {"float", -50}},
       "caisse5",
       ApplyOutcome::kChanged},
  };
  for (const Case& c : cases) {
    json e = event("openTill", c.payload);
    // Replaces the "caisse1" that event() puts in; for the case without a login this sends an
    // explicit null.
    e["login"] = c.login;
    EXPECT_EQ(apply(e), c.expected) << c.name;
  }
  // id>1 skips the session opened at the top of the test. The two refused cases must be missing
  // from the list.
  EXPECT_EQ(rows("SELECT login,author,float,request FROM till_open WHERE id>1 ORDER BY id"),
            (std::vector<std::string>{"caisse3|" + std::string(kSeller) + "|0|shift-2",
                                      "caisse5|" + std::string(kSeller) + "|0|shift-4"}));
}

TEST_F(ApplySalesTest, CloseTillWaitsForItsSessionAndCountsTheCashOfThisDevice) {
  // The payload's "expected" of 1 is there to be ignored: the figure stored must be worked out
  // from this device's own tickets.
  const json close{{"shift_req", "shift-1"},
                   {"counted", 13500},
                   {"note", "manque 500"},
                   {"expected", 1},
                   {"ts", 4321}};
  const std::string before = dump_tables();
  // Deferred, as opposed to kUnchanged, means the event is not settled yet: the same close
  // succeeds below once its session exists. Until then it must not write anything.
  EXPECT_EQ(apply(event("closeTill", close)), ApplyOutcome::kDeferred);
  EXPECT_EQ(dump_tables(), before);

  ASSERT_EQ(apply(event("openTill", {{"shift_req", "shift-1"}, {"float", 5000}})),
            ApplyOutcome::kChanged);
  struct Sale {
    const char* request;
    const char* shift_req;
    json payment;
  };
  // Expected cash is the float plus the cash part of this session's tickets: 5000 + 3000 + (10000
  // - 4000) + 0 for the mobile payment = 14000. The 9000 of s4 belongs to another session and must
  // not count.
  const std::vector<Sale> sales = {
      {"s1", "shift-1", {{"method", "Espèces"}, {"total", 3000}}},
      {"s2", "shift-1", {{"method", "Mixte"}, {"total", 10000}, {"mobile", 4000}}},
      {"s3", "shift-1", {{"method", "Mobile Money"}, {"total", 8000}, {"reference", "R1"}}},
      {"s4", "shift-other", {{"method", "Espèces"}, {"total", 9000}}},
  };
  for (const Sale& s : sales) {
    json payload = sale(s.request, json::array(), s.payment);
    payload["shift_req"] = s.shift_req;
    ASSERT_EQ(apply(event("checkout", payload)), ApplyOutcome::kChanged) << s.request;
  }

  EXPECT_EQ(apply(event("closeTill", close)), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT id,ts,counted,expected,note FROM till_close"),
            std::vector<std::string>{"1|4321|13500|14000|manque 500"});
  // A session closes once; a second close for the same shift_req leaves the stored figures alone.
  EXPECT_EQ(apply(event("closeTill", close)), ApplyOutcome::kUnchanged);
}

// Totals of remote tickets are whatever their sender wrote; SQL's sum used to fail the whole
// receive with an integer overflow. Like the local closing and the report, the expected cash
// counts nothing of an amount no till writes.
TEST_F(ApplySalesTest, ExpectedCashCountsNothingOfAbsurdTotals) {
  ASSERT_EQ(apply(event("openTill", {{"shift_req", "shift-1"}, {"float", 5000}})),
            ApplyOutcome::kChanged);
  for (const char* request : {"big-1", "big-2"}) {
    // Two such totals add up to more than 64 bits can hold, so the test needs both tickets to
    // reach the overflow.
    json payload = sale(request, json::array(), {{"total", INT64_MAX - 10}});
    payload["shift_req"] = "shift-1";
    ASSERT_EQ(apply(event("checkout", payload)), ApplyOutcome::kChanged);
  }
  EXPECT_EQ(apply(event("closeTill", {{"shift_req", "shift-1"}, {"counted", -3}})),
            ApplyOutcome::kChanged);
  // Only the float of 5000 remains, since both tickets count for nothing. The counted amount of -3
  // is raised to 0.
  EXPECT_EQ(rows("SELECT counted,expected FROM till_close"), std::vector<std::string>{"0|5000"});
}

TEST_F(ApplySalesTest, RepaymentWaitsForItsTicket) {
  const json repay{{"request", "rep-1"},
                   {"ticket_req", "sale-1"},
                   {"amount", 700},
                   {"ts", 555},
                   {"author", "Awa"}};
  // The ticket this repayment belongs to has not arrived, so the event is put off with nothing
  // stored and the same json is applied again after the sale.
  EXPECT_EQ(apply(event("repay", repay)), ApplyOutcome::kDeferred);
  EXPECT_EQ(scalar("SELECT count(*) FROM repayments"), 0);

  ASSERT_EQ(apply(event("checkout", sale("sale-1", json::array()))), ApplyOutcome::kChanged);
  EXPECT_EQ(apply(event("repay", repay)), ApplyOutcome::kChanged);
  // The ticket column holds the local ticket id that "sale-1" resolved to, and the author is the
  // event's, not the "Awa" in the payload.
  EXPECT_EQ(rows("SELECT ticket,amount,ts,author,request FROM repayments"),
            std::vector<std::string>{"1|700|555|" + std::string(kSeller) + "|rep-1"});
  EXPECT_EQ(apply(event("repay", repay)), ApplyOutcome::kUnchanged);

  // By now the ticket exists and the request is new, so the amount alone decides. Zero, negative,
  // text and fractional amounts are refused for good, not deferred, because waiting would not
  // change them.
  for (const json& amount : {json(0), json(-5), json("700"), json(7.5)}) {
    json bad = repay;
    bad["request"] = "rep-bad";
    bad["amount"] = amount;
    EXPECT_EQ(apply(event("repay", bad)), ApplyOutcome::kUnchanged) << amount.dump();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM repayments"), 1);
}

class ApplyRefundTest : public ApplySalesTest {
 protected:
  // The sku has spaces around it, so each refund built here also depends on trimming to find its
  // product. "Awa" as author is a decoy next to kSeller, and the ticket is the one of "sale-1",
  // which a test must create itself.
  json refund(const std::string& request, bool restock, std::int64_t qty = 2) {
    return {{"request", request}, {"ticket_req", "sale-1"}, {"sku", " RIZ "},  {"qty", qty},
            {"amount", 2000},     {"reduction", 0},         {"cost", 600},     {"restock", restock},
            {"reason", "Défaut"}, {"seller", kSeller},      {"author", "Awa"}, {"ts", 999}};
  }
};

TEST_F(ApplyRefundTest, RefundWaitsForItsTicketAndItsProduct) {
  struct Case {
    const char* name;
    bool ticket;
    bool product;
  };
  // The order matters: tickets are not deleted between cases, so the one with a ticket has to come
  // last. Products are wiped and seeded again each time.
  for (const Case& c : {Case{"neither", false, false}, Case{"no ticket", false, true},
                        Case{"no product", true, false}}) {
    // The codes rows hold product ids, so they are removed before the products they point to.
    conn().execute("DELETE FROM codes");
    conn().execute("DELETE FROM products");
    if (c.product) seed("RIZ", 10);
    if (c.ticket && scalar("SELECT count(*) FROM tickets") == 0) {
      ASSERT_EQ(apply(event("checkout", sale("sale-1", json::array()))), ApplyOutcome::kChanged);
    }
    // Taken after the case's setup, so the comparison sees only what the refund did. A deferred
    // refund must not leave half a record, even when one of its two references is found.
    const std::string before = dump_tables();
    EXPECT_EQ(apply(event("refund", refund("ref-1", true))), ApplyOutcome::kDeferred) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

// A restock reaches every device, cashiers' too, as a stock change of its own: the refund records
// the money and leaves the stock alone.
TEST_F(ApplyRefundTest, RefundRecordsTheMoneyAndLeavesTheStockToItsOwnEvent) {
  // The reservation of 1 is there to show up in the journal row, which records the held units
  // along with the balance of 10.
  const std::int64_t id = seed("RIZ", 10, 1);
  ASSERT_EQ(apply(event("checkout", sale("sale-1", json::array()))), ApplyOutcome::kChanged);
  struct Case {
    const char* name;
    std::string request;
    // json and not bool, so that a case can send the number 1.
    json restock;
    std::vector<std::string> journal;  // its row, when it has one
  };
  // The delta is 0 and the balance stays at 10: the row documents a return in which the stock did
  // not move.
  const std::string row = "999|" + std::to_string(id) + "|RIZ|Retour sur ticket|0|10|1|Défaut|" +
                          "V-000001|" + kSeller + "|600";
  // A restocked refund writes no journal row, because the stock event that comes with it accounts
  // for the movement. A restock of 1 is not a json true and is treated like false, so it gets the
  // row.
  const std::vector<Case> cases = {
      {"restocked", "ref-1", true, {}},
      {"not restocked", "ref-2", false, {row}},
      {"restock not a boolean", "ref-3", 1, {row}},
  };
  for (const Case& c : cases) {
    json payload = refund(c.request, true);
    payload["restock"] = c.restock;
    EXPECT_EQ(apply(event("refund", payload)), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", id), 10) << c.name;
    // "refund:" plus the request is the journal key of a refund, so the lookup finds this case's
    // row and no other.
    EXPECT_EQ(rows("SELECT ts,product,sku,kind,delta,balance,held,reason,doc,author,cost FROM "
                   "journal WHERE request=?",
                   "refund:" + c.request),
              c.journal)
        << c.name;
  }
  EXPECT_EQ(rows("SELECT ticket,product,qty,amount,reduction,cost,restock,reason,seller,author,ts "
                 "FROM refunds WHERE request='ref-1'"),
            std::vector<std::string>{"1|" + std::to_string(id) + "|2|2000|0|600|1|Défaut|" +
                                     kSeller + "|" + kSeller + "|999"});

  // A refund already stored leaves everything alone.
  const std::string before = dump_tables();
  EXPECT_EQ(apply(event("refund", refund("ref-2", false))), ApplyOutcome::kUnchanged);
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(ApplyRefundTest, RefundValuesOutsideTheUsualRangesAreTakenAsSent) {
  seed("RIZ", 10);
  ASSERT_EQ(apply(event("checkout", sale("sale-1", json::array()))), ApplyOutcome::kChanged);
  json odd = refund("ref-2", false, -4);
  odd["cost"] = -1;
  odd["amount"] = -300;
  ASSERT_EQ(apply(event("refund", odd)), ApplyOutcome::kChanged);
  // The three odd values fare differently: the quantity of -4 is raised to 1 and the cost of -1 to
  // 0, while the negative amount is stored as it came.
  EXPECT_EQ(rows("SELECT qty,amount,cost FROM refunds WHERE request='ref-2'"),
            std::vector<std::string>{"1|-300|0"});
}

TEST_F(ApplySalesTest, ExpenseFieldsAndDefaults) {
  struct Case {
    const char* name;
    json payload;
    ApplyOutcome expected;
    std::string row;  // request|ts|category|amount|note|author, empty when none
  };
  // "expense:2" depends on this case being the second event of the test; putting a case before it
  // shifts the number. A missing category becomes "Autre charge" and a missing note "-", but a
  // category sent as empty text stays empty.
  const std::vector<Case> cases = {
      {"full",
       {{"request", "exp-1"},
        {"ts", 10},
        {"category", "Loyer"},
        {"amount", 50000},
        {"note", "Mars"},
        {"author", "Awa"}},
       ApplyOutcome::kChanged,
       "exp-1|10|Loyer|50000|Mars|" + std::string(kSeller)},
      {"no request: the event id",
       {{"amount", 300}, {"ts", 11}},
       ApplyOutcome::kChanged,
       "expense:2|11|Autre charge|300|-|" + std::string(kSeller)},
      {"empty category kept",
       {{"request", "exp-3"}, {"amount", 1}, {"category", ""}, {"ts", 12}},
       ApplyOutcome::kChanged,
       "exp-3|12||1|-|" + std::string(kSeller)},
      {"amount 0", {{"request", "exp-4"}, {"amount", 0}}, ApplyOutcome::kUnchanged, ""},
      {"amount not an integer",
       {{"request", "exp-5"}, {"amount", "300"}},
       ApplyOutcome::kUnchanged,
       ""},
      {"repeated request", {{"request", "exp-1"}, {"amount", 99}}, ApplyOutcome::kUnchanged, ""},
  };
  for (const Case& c : cases) {
    const json e = event("expense", c.payload);
    EXPECT_EQ(apply(e), c.expected) << c.name;
    // A refused case has no row to look up. The repeat of exp-1 is covered by the final count, and
    // the first case has already checked that row.
    if (c.row.empty()) continue;
    // The request is the text before the first '|' of the expected row, which also covers the case
    // where the event id takes its place.
    const std::string request = c.row.substr(0, c.row.find('|'));
    EXPECT_EQ(rows("SELECT request,ts,category,amount,note,author FROM expenses WHERE request=?",
                   request),
              std::vector<std::string>{c.row})
        << c.name;
  }
  // The three accepted cases and nothing more: the repeated exp-1 adds no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM expenses"), 3);
}

TEST_F(ApplySalesTest, ContactsOfBothKindsOnly) {
  struct Case {
    const char* name;
    json payload;
    ApplyOutcome expected;
  };
  // A card is the same when kind, name and phone all match, and a missing phone equals an empty
  // one, so the second Binta is a repeat. The kind is compared exactly, so "client" is not
  // "Client".
  const std::vector<Case> cases = {
      {"supplier",
       {{"kind", "Fournisseur"}, {"name", "Grossiste"}, {"phone", "33"}},
       ApplyOutcome::kChanged},
      {"client by default", {{"name", "Binta"}}, ApplyOutcome::kChanged},
      {"same card again",
       {{"kind", "Client"}, {"name", "Binta"}, {"phone", ""}},
       ApplyOutcome::kUnchanged},
      {"other kind", {{"kind", "Autre"}, {"name", "X"}}, ApplyOutcome::kUnchanged},
      {"kind in lower case", {{"kind", "client"}, {"name", "X"}}, ApplyOutcome::kUnchanged},
      {"no name", {{"kind", "Client"}, {"phone", "77"}}, ApplyOutcome::kUnchanged},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apply(event("addContact", c.payload)), c.expected) << c.name;
  EXPECT_EQ(rows("SELECT kind,name,phone FROM contacts ORDER BY id"),
            (std::vector<std::string>{"Fournisseur|Grossiste|33", "Client|Binta|"}));
}

TEST_F(ApplySalesTest, MoneyRecordsAreAppliedOnOwnerDevicesOnly) {
  seed("RIZ", 10);
  // The receiving device is a cashier's, which takes the sale. It leaves a ticket and a product in
  // place, so the refusals below cannot be put down to a missing reference.
  ASSERT_EQ(apply(event("checkout", sale("sale-1", json::array())), kCashier),
            ApplyOutcome::kChanged);
  // Built once and sent under each role, so every attempt uses the same event ids.
  const std::vector<json> events = {
      event("repay", {{"request", "r1"}, {"ticket_req", "sale-1"}, {"amount", 100}}),
      event("refund",
            {{"request", "r2"}, {"ticket_req", "sale-1"}, {"sku", "RIZ"}, {"restock", true}}),
      event("expense", {{"request", "r3"}, {"amount", 100}}),
      event("addContact", {{"kind", "Client"}, {"name", "Binta"}}),
  };
  const std::string before = dump_tables();
  // "Owner" and the empty text show that the receiving role is compared exactly and that anything
  // else gets the restricted treatment.
  for (const std::string role : {"cashier", "Owner", ""}) {
    for (const json& e : events) {
      EXPECT_EQ(apply(e, role), ApplyOutcome::kUnchanged) << e["kind"] << " as " << role;
    }
  }
  EXPECT_EQ(dump_tables(), before);
  // The same events now succeed. This proves they were well formed and that the earlier refusals
  // left nothing that would make them look like repeats.
  for (const json& e : events) EXPECT_EQ(apply(e, kOwner), ApplyOutcome::kChanged) << e["kind"];
}

// A cashier's till holds a device token: whatever it pushes, the other devices take only what a
// cashier could have done at a till, and only for that cashier's own baskets and sessions.
TEST_F(ApplySalesTest, ACashierSenderIsHeldToWhatACashierDoesAtATill) {
  seed("RIZ", 10);
  conn().execute("INSERT INTO cashiers(login,name,hash,enabled) VALUES('autre','Autre','h',1)");
  // A second cashier with a session and a parked basket of their own, so that the sender caisse1
  // has something foreign to reach for.
  conn().execute(
      "INSERT INTO till_open(login,author,ts,float,request) VALUES('autre','Autre (@autre)',1,0,"
      "'shift-autre')");
  conn().execute("INSERT INTO parked(request,detail) VALUES('cart-autre',?)",
                 json{{"author", "Autre (@autre)"}, {"subtotal", 1000}, {"discount", 0}}.dump());
  const json riz_state{
      {"product",
       {{"sku", "RIZ"}, {"qty", 0}, {"cost", 1}, {"op", "Inventaire"}, {"qty_delta", -10}}},
      {"journal", nullptr}};
  json discounted = sale("sale-d", {sale_line("RIZ", 1)}, {{"discount", 500}});
  json on_credit = sale("sale-c", {sale_line("RIZ", 1)}, {{"method", "Crédit"}});
  json with_customer = sale("sale-k", {sale_line("RIZ", 1)}, {{"customerName", "Binta"}});
  json other_till = sale("sale-t", {sale_line("RIZ", 1)});
  other_till["shift_req"] = "shift-autre";
  // The repayment and the refund name a ticket that does not exist here, yet kUnchanged is
  // expected and not kDeferred: the sender's role is judged before the references are looked up.
  // The last entries aim at the basket, the login and the session of "autre".
  const std::vector<std::pair<std::string, json>> forged = {
      {"expense", {{"request", "e1"}, {"amount", 75000}}},
      {"repay", {{"request", "r1"}, {"ticket_req", "sale-x"}, {"amount", 100}}},
      {"refund", {{"request", "f1"}, {"ticket_req", "sale-x"}, {"sku", "RIZ"}, {"restock", true}}},
      {"addContact", {{"kind", "Client"}, {"name", "Binta"}}},
      {"product_state", riz_state},
      {"peer_stock", {{"lines", json::array({{{"sku", "RIZ"}, {"delta", -10}}})}}},
      {"checkout", discounted},
      {"checkout", on_credit},
      {"checkout", with_customer},
      {"checkout", other_till},
      {"park", {{"request", "cart-autre"}, {"detail", {{"subtotal", 1}, {"discount", 0}}}}},
      {"discard", {{"request", "cart-autre"}}},
      {"openTill", {{"shift_req", "shift-2"}, {"login", "autre"}, {"float", 5000}}},
      {"closeTill", {{"shift_req", "shift-autre"}, {"counted", 0}}},
  };
  const std::string before = dump_tables();
  for (const auto& [kind, payload] : forged) {
    EXPECT_EQ(apply(cashier_event(kind, payload)), ApplyOutcome::kUnchanged)
        << kind << " " << payload.dump();
  }
  // Only the exact text "owner" speaks for an owner's device.
  for (const json& role : {json("Owner"), json(""), json(nullptr), json(true)}) {
    json e = event("expense", {{"request", "e2"}, {"amount", 100}});
    e["role"] = role;
    EXPECT_EQ(apply(e), ApplyOutcome::kUnchanged) << role;
  }
  json no_role = event("product_state", riz_state);
  no_role.erase("role");
  EXPECT_EQ(apply(no_role), ApplyOutcome::kUnchanged);
  EXPECT_EQ(dump_tables(), before);

  // What the cashier did at the till goes through, as the cashier.
  EXPECT_EQ(apply(cashier_event("openTill", {{"shift_req", "shift-1"}, {"float", 2000}})),
            ApplyOutcome::kChanged);
  // Two units at 1000 in the session just opened, with figures that agree, so the stock goes from
  // 10 to 8.
  const json own = till_sale("sale-1", {sale_line("RIZ", 2)});
  EXPECT_EQ(apply(cashier_event("checkout", own)), ApplyOutcome::kChanged);
  EXPECT_EQ(apply(cashier_event(
                "park", {{"request", "cart-1"},
                         {"detail", {{"subtotal", 1000}, {"discount", 0}, {"author", "Awa"}}}})),
            ApplyOutcome::kChanged);
  // The basket was parked with "Awa" in its detail, yet its sender may discard it: it belongs to
  // the author attached to the event. The amount recorded is 1000 - 0.
  EXPECT_EQ(apply(cashier_event("discard", {{"request", "cart-1"}})), ApplyOutcome::kChanged);
  EXPECT_EQ(apply(cashier_event("closeTill", {{"shift_req", "shift-1"}, {"counted", 4000}})),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT login,author,float FROM till_open WHERE request='shift-1'"),
            std::vector<std::string>{"caisse1|" + std::string(kSeller) + "|2000"});
  EXPECT_EQ(ticket_detail("sale-1")["author"], kSeller);
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE sku='RIZ'"), 8);
  EXPECT_EQ(rows("SELECT author,amount FROM discarded"),
            std::vector<std::string>{std::string(kSeller) + "|1000"});
  EXPECT_EQ(scalar("SELECT count(*) FROM till_close"), 1);
}

// A cashier's till holds a device token and may push anything under it. A sale is applied only
// when the till itself could have made it; anything else leaves no trace but its record of
// being applied.
TEST_F(ApplySalesTest, ACashiersSaleIsAppliedOnlyWhenATillCouldHaveMadeIt) {
  const std::int64_t art = seed("ART", 100);
  // Moves the price away from seed()'s 1000 so that the totals of the two articles cannot be
  // confused.
  conn().execute("UPDATE products SET price=1500 WHERE id=?", art);
  seed("AUTRE", 50);
  ASSERT_EQ(apply(cashier_event("openTill", {{"shift_req", "shift-1"}, {"float", 11000}})),
            ApplyOutcome::kChanged);

  // Changes the detail after till_sale() has worked out its figures, which is how a case gets a
  // total, subtotal or quantity that disagrees with the rest. The payload's top-level lines stay
  // as they were.
  const auto with = [](json payload, const json& detail) {
    payload["detail"].update(detail);
    return payload;
  };
  const json one = sale_line("ART", 1, 1500);
  // Takes json so that a fraction can be sent. Such lines go in through with() because till_sale()
  // would read 1.5 as 1, and multiplying INT64_MAX by 1500 would overflow while computing the
  // subtotal.
  const auto with_qty = [&](const json& qty) {
    json line = one;
    line["qty"] = qty;
    return line;
  };
  struct Case {
    const char* name;
    json payload;
  };
  // Each case breaks one rule for a 1500 article or its payment. In f9, 1000 + 100000 is far above
  // a total of 1000; in f10 the mobile part covers all 1500, so there is no cash and the sale is
  // not a mixed one; in f14, 1000 in cash does not cover 1500.
  const std::vector<Case> forged = {
      {"price 0", till_sale("f1", {sale_line("ART", 1, 0)})},
      {"price below the article's", till_sale("f2", {sale_line("ART", 1, 1)})},
      {"negative total", with(till_sale("f3", {one}), {{"total", -35000}})},
      {"negative total and subtotal",
       with(till_sale("f4", {one}), {{"total", -200000}, {"subtotal", -200000}})},
      {"quantity beyond 64 bits' half",
       with(till_sale("f5", {one}), {{"lines", json::array({with_qty(INT64_MAX)})}})},
      {"a billion units", till_sale("f6", {sale_line("ART", 1'000'000'000, 1500)})},
      {"negative quantity", till_sale("f7", {sale_line("ART", -3, 1500)})},
      {"fractional quantity",
       with(till_sale("f8", {one}), {{"lines", json::array({with_qty(1.5)})}})},
      {"mixed payment beyond the total",
       till_sale("f9", {sale_line("AUTRE", 1, 1000)},
                 {{"method", "Mixte"}, {"cash", 1000}, {"mobile", 100000}, {"reference", "TX1"}})},
      {"mixed payment without cash",
       till_sale("f10", {one},
                 {{"method", "Mixte"}, {"cash", 0}, {"mobile", 1500}, {"reference", "TX2"}})},
      {"mobile payment short of the total",
       till_sale("f11", {one}, {{"method", "Mobile Money"}, {"cash", 500}, {"reference", "TX3"}})},
      {"mobile payment without a reference", till_sale("f12", {one}, {{"method", "Mobile Money"}})},
      {"mobile payment with a bad reference",
       till_sale("f13", {one}, {{"method", "Mobile Money"}, {"reference", "TX 4"}})},
      {"cash short of the total", till_sale("f14", {one}, {{"cash", 1000}})},
      {"unknown method", till_sale("f15", {one}, {{"method", "Chèque"}})},
      {"article nobody has", till_sale("f16", {sale_line("FANTOME", 1, 5)})},
      {"two lines of one article", till_sale("f17", {one, one})},
      {"subtotal that is not the lines'", with(till_sale("f18", {one}), {{"subtotal", 1400}})},
      {"total that is not the subtotal", with(till_sale("f19", {one}), {{"total", 1400}})},
      {"no lines", till_sale("f20", json::array())},
  };
  const std::string before = dump_tables();
  for (const Case& c : forged) {
    EXPECT_EQ(apply(cashier_event("checkout", c.payload)), ApplyOutcome::kUnchanged) << c.name;
    // Compared after each case and not once at the end, so a trace left behind is reported under
    // the name of the sale that caused it.
    EXPECT_EQ(dump_tables(), before) << c.name;
  }

  // What a till does make goes through: change handed back, a mixed and a mobile payment.
  const std::vector<Case> honest = {
      {"cash with change", till_sale("h1", {one}, {{"cash", 2000}, {"change", 500}})},
      {"mixed payment",
       till_sale("h2", {sale_line("ART", 2, 1500), sale_line("AUTRE", 1, 1000)},
                 {{"method", "Mixte"}, {"cash", 1000}, {"mobile", 3000}, {"reference", "TX-9"}})},
      {"mobile payment",
       till_sale("h3", {one}, {{"method", "Mobile Money"}, {"reference", "TX8"}})},
  };
  for (const Case& c : honest) {
    EXPECT_EQ(apply(cashier_event("checkout", c.payload)), ApplyOutcome::kChanged) << c.name;
  }
  // ART was sold 1 + 2 + 1 times, so 100 becomes 96; the refused sales took nothing.
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", art), 96);
  EXPECT_EQ(apply(cashier_event("closeTill", {{"shift_req", "shift-1"}, {"counted", 13500}})),
            ApplyOutcome::kChanged);
  // The float, then the first sale without the change handed back (1500), then the cash part of
  // the mixed sale (4000 - 3000 = 1000). The mobile sale adds nothing to the drawer.
  EXPECT_EQ(scalar("SELECT expected FROM till_close"), 11000 + 1500 + 1000);
}

// An owner's device may send a ticket naming one article on two lines (under two of its skus,
// say): the stock moves once for the article and the journal records that one change.
TEST_F(ApplySalesTest, TwoLinesOfOneArticleMoveTheStockOnceAndJournalIt) {
  const std::int64_t id = seed("RIZ", 10);
  // Gives the article an earlier sku, so "RIZ-OLD" resolves to the same product as "RIZ".
  conn().execute("INSERT INTO catalogue_history(product,sku,price) VALUES(?,'RIZ-OLD',900)", id);
  ASSERT_EQ(apply(event("checkout", sale("sale-1", {sale_line("RIZ", 2), sale_line("RIZ-OLD", 3),
                                                    sale_line("RIZ", 1)}))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", id), 4);
  // One row for 2 + 3 + 1 = 6 units. The journal key is built from the request and the product, so
  // the lines have to be added up per article before anything is written.
  EXPECT_EQ(rows("SELECT kind,delta,balance FROM journal"), std::vector<std::string>{"Vente|-6|4"});
}

// A sale travels with the change of the stock totals its seller made. From an owner's device
// that change is taken as sent; a cashier's till can only take out what it sold, and more only
// where this device's totals stand above the highest stock shown.
TEST_F(ApplySalesTest, ASaleMovesTheTotalsByTheChangeItsSellerMade) {
  const std::int64_t art = seed("ART", 100);
  ASSERT_EQ(apply(cashier_event("openTill", {{"shift_req", "shift-1"}, {"float", 0}})),
            ApplyOutcome::kChanged);
  // Adds the sender's own stock change beside the lines, so a case can make the two disagree.
  const auto carrying = [](json payload, std::int64_t qty_delta, std::int64_t held_delta) {
    payload["stock"] =
        json::array({{{"sku", "ART"}, {"qty_delta", qty_delta}, {"held_delta", held_delta}}});
    return payload;
  };
  struct Case {
    const char* name;
    json event;
    std::int64_t qty;  // of ART afterwards
  };
  // The stock runs through the cases, so their order counts. The owner's -5 is taken although one
  // unit was sold: 95. Each cashier's sale then takes out exactly one, whether it claims -90, +50
  // or a change of 40 in reservations: 94, 93, 92.
  const std::vector<Case> cases = {
      {"an owner's change as sent",
       event("checkout", carrying(sale("o1", {sale_line("ART", 1)}), -5, 0)), 95},
      {"a cashier taking more than it sold",
       cashier_event("checkout", carrying(till_sale("c1", {sale_line("ART", 1, 1000)}), -90, 0)),
       94},
      {"a cashier putting units back",
       cashier_event("checkout", carrying(till_sale("c2", {sale_line("ART", 1, 1000)}), 50, 0)),
       93},
      {"a cashier touching a reservation",
       cashier_event("checkout", carrying(till_sale("c3", {sale_line("ART", 1, 1000)}), -1, 40)),
       92},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(apply(c.event), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(rows("SELECT qty,reserved FROM products WHERE id=?", art),
              std::vector<std::string>{std::to_string(c.qty) + "|0"})
        << c.name;
  }
  // Above the highest stock shown, the cashier's change may take out what lies beyond it.
  conn().execute("UPDATE stock_ledger SET qty=1300000000 WHERE product=?", art);
  conn().execute("UPDATE products SET qty=999999999 WHERE id=?", art);
  ASSERT_EQ(apply(cashier_event(
                "checkout", carrying(till_sale("c4", {sale_line("ART", 1, 1000)}), -300000002, 0))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", art), 999'999'998);
  EXPECT_EQ(scalar("SELECT qty FROM stock_ledger WHERE product=?", art), 999'999'998);
}

// A till sells from what it last heard of the catalogue: an article renamed and repriced since
// is still that article, at a price it carried, while a price it never had stays refused.
TEST_F(ApplySalesTest, ACashiersSaleMayNameAnEarlierSkuAndAnEarlierPrice) {
  const std::int64_t art = seed("ART", 100);
  ASSERT_EQ(apply(cashier_event("openTill", {{"shift_req", "shift-1"}, {"float", 0}})),
            ApplyOutcome::kChanged);
  // Renames ART to ARTB and raises the price from 1000 to 1200. old_sku ties the change to the
  // existing product, so no second one is created.
  const json renamed{{"sku", "ARTB"}, {"old_sku", "ART"},     {"name", "Article"},
                     {"price", 1200}, {"op", "Modification"}, {"qty_delta", 0}};
  ASSERT_EQ(apply(event("product_state", {{"product", renamed}, {"journal", nullptr}})),
            ApplyOutcome::kChanged);
  ASSERT_EQ(scalar("SELECT count(*) FROM products WHERE sku='ARTB'"), 1);

  // The old sku at the old price is accepted and so is the new pair after it. 1100 lies between
  // the two prices but the article never carried it, so that sale is refused.
  EXPECT_EQ(apply(cashier_event("checkout", till_sale("old", {sale_line("ART", 2, 1000)}))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(apply(cashier_event("checkout", till_sale("new", {sale_line("ARTB", 1, 1200)}))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(apply(cashier_event("checkout", till_sale("never", {sale_line("ART", 1, 1100)}))),
            ApplyOutcome::kUnchanged);
  // Both skus lead to one product, so this is the same article on two lines, which is refused from
  // a cashier even though each sku and price is valid.
  EXPECT_EQ(apply(cashier_event("checkout", till_sale("both", {sale_line("ART", 1, 1000),
                                                               sale_line("ARTB", 1, 1200)}))),
            ApplyOutcome::kUnchanged);
  // 100 - 2 - 1 = 97: the two accepted sales count and the two refused ones do not.
  EXPECT_EQ(rows("SELECT sku,qty FROM products"), std::vector<std::string>{"ARTB|97"});
  EXPECT_EQ(ticket_detail("old")["lines"][0]["id"], art);
  // The ticket shows the article's present sku, although the till sold it under the earlier one.
  EXPECT_EQ(ticket_detail("old")["lines"][0]["sku"], "ARTB");
}

// The service attaches who pushed an event; a name written inside the payload is the sender's
// say-so and is never recorded as the author.
TEST_F(ApplySalesTest, TheAuthorRecordedIsTheOneTheServiceAttached) {
  seed("RIZ", 10);
  json detail_author = sale("sale-1", json::array());
  // The event has an empty author while the detail names "Awa". The stored author must be the
  // fallback "Caissier", so a name in the payload does not fill the gap.
  detail_author["detail"]["author"] = "Awa";
  ASSERT_EQ(apply(event("checkout", detail_author, "")), ApplyOutcome::kChanged);
  EXPECT_EQ(ticket_detail("sale-1")["author"], "Caissier");

  const json forged{{"author", "Awa"}};
  // Adds an author at the top level of the payload, where each of the record kinds below could
  // pick it up by mistake.
  auto with_author = [&](json payload) {
    payload.update(forged);
    return payload;
  };
  ASSERT_EQ(apply(event("expense", with_author({{"request", "e1"}, {"amount", 100}}))),
            ApplyOutcome::kChanged);
  ASSERT_EQ(
      apply(event("repay",
                  with_author({{"request", "r1"}, {"ticket_req", "sale-1"}, {"amount", 100}}))),
      ApplyOutcome::kChanged);
  // restock is false on purpose: a refund that is not restocked writes its own journal row, which
  // the query below needs as its fifth author.
  ASSERT_EQ(apply(event("refund", with_author({{"request", "f1"},
                                               {"ticket_req", "sale-1"},
                                               {"sku", "RIZ"},
                                               {"restock", false}}))),
            ApplyOutcome::kChanged);
  ASSERT_EQ(apply(event("openTill", with_author({{"shift_req", "s1"}, {"login", "caisse1"}}))),
            ApplyOutcome::kChanged);
  // UNION ALL keeps duplicates, so five equal names prove that each table gave one row; a plain
  // UNION would merge them into one and hide a missing record.
  EXPECT_EQ(rows("SELECT author FROM expenses UNION ALL SELECT author FROM repayments UNION ALL "
                 "SELECT author FROM refunds UNION ALL SELECT author FROM till_open UNION ALL "
                 "SELECT author FROM journal WHERE request='refund:f1'"),
            std::vector<std::string>(5, kSeller));
}

TEST_F(ApplySalesTest, KindsAreMatchedExactly) {
  const std::string before = dump_tables();
  for (const char* kind : {"Checkout", "PARK", "", "sale", "opentill"}) {
    // The payload is a valid sale each time, so the kind is the only reason to refuse it. Unknown
    // kinds report kUnchanged and raise no error.
    EXPECT_EQ(apply(event(kind, sale("sale-1", json::array()))), ApplyOutcome::kUnchanged) << kind;
  }
  json no_kind = event("checkout", sale("sale-1", json::array()));
  // A kind that is a number must be treated like an unknown one and not make the call throw.
  no_kind["kind"] = 3;
  EXPECT_EQ(apply(no_kind), ApplyOutcome::kUnchanged);
  EXPECT_EQ(dump_tables(), before);
}

}  // namespace
}  // namespace kuv::testing
