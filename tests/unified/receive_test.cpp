/*
 * Drives receive_remote_events, which applies events pulled from the service to the shop database
 * and brings the cashiers in line with the owner's staff list. Tests build events as JSON, hand
 * them to receive() and read rows of both databases back as text. State passes between calls
 * through three tables: sync_received in the shop database and applied_events in the sync database
 * record what is done, while deferred_events in the sync database parks events that came before
 * what they depend on. The returned flag tells whether something changed, not whether an event was
 * recorded.
 */
#include "unified/receive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/password.hpp"
#include "support/shop_fixture.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;
using Rows = std::vector<std::string>;

// Serves both as the role and as the login of the owner, which are the same word.
constexpr const char* kOwner = "owner";
constexpr const char* kCashier = "cashier";
constexpr const char* kSeller = "Caisse 1 (@caisse1)";
constexpr std::int64_t kEventTs = 1'700'000'000;

// The default sender is login caisse1 with the role owner, so role limits on the sender do not get
// in the way; tests about other senders overwrite login and role on the result.
json pulled(const std::string& id, const std::string& kind, json payload) {
  return {{"eventId", id},
          {"kind", kind},
          {"author", kSeller},
          {"role", kOwner},
          {"login", "caisse1"},
          {"ts", kEventTs},
          {"payload", std::move(payload)}};
}

// The request joins the events together: it forms the event id and is what ticket_req of a
// repayment or refund points to. The total stays 1000 whatever lines are given, so a test that
// cares about consistent figures sets its own.
json sale_event(const std::string& request, json lines = json::array()) {
  return pulled(
      "sale:" + request, "checkout",
      {{"request", request},
       {"ts", kEventTs},
       {"shift_req", nullptr},
       {"lines", lines},
       {"detail",
        {{"request", request}, {"lines", lines}, {"method", "Espèces"}, {"total", 1000}}}});
}

// The payload's author "Awa" deliberately differs from the frame's kSeller, which lets a test see
// which of the two is stored.
json repay_event(const std::string& request, const std::string& ticket_req) {
  return pulled("repay:" + request, "repay",
                {{"request", request},
                 {"ticket_req", ticket_req},
                 {"amount", 400},
                 {"ts", kEventTs},
                 {"author", "Awa"}});
}

// How the device records an event of the test's sender as applied.
std::string key(const std::string& id) {
  // The key is a JSON array with the bare id at position 1, as the query of the malformed cases
  // relies on. Taking the login into the key keeps equal ids from two senders apart.
  return unified::applied_key("caisse1", id);
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ReceiveTest : public ShopTest {
 protected:
  ReceiveTest() : sync_(unified::open_sync_db(sync_folder_.path())) {}

  // The role is that of the receiving device, not of the sender, which travels inside each event.
  // The default staff is a JSON null, which is no list, so the cashiers are left alone.
  bool receive(const json& events, const json& staff = json(), const std::string& role = kOwner) {
    return unified::receive_remote_events(conn(), sync_, role, events, staff);
  }

  // Flattens each row into one text, columns joined by "|" and a null written as NULL, so that a
  // whole result compares in one check: ticket 1 with amount 400 reads "1|400".
  template <typename... Args>
  static Rows rows_of(db::Connection& db, const std::string& sql, const Args&... args) {
    Rows out;
    db::Statement st = db.query(sql, args...);
    while (st.step()) {
      std::string row;
      for (int c = 0; c < st.column_count(); ++c) {
        row += (c ? "|" : "") + (st.is_null(c) ? std::string("NULL") : st.text(c));
      }
      out.push_back(row);
    }
    return out;
  }
  template <typename... Args>
  Rows shop_rows(const std::string& sql, const Args&... args) {
    return rows_of(conn(), sql, args...);
  }
  template <typename... Args>
  Rows sync_rows(const std::string& sql, const Args&... args) {
    return rows_of(sync_, sql, args...);
  }
  // Sorted by id rather than by arrival, so expected lists are in alphabetical order: repay:r1
  // stands before sale:s1 even where the sale was applied first.
  Rows received() { return shop_rows("SELECT event_id FROM sync_received ORDER BY event_id"); }
  Rows applied() { return sync_rows("SELECT event_id FROM applied_events ORDER BY event_id"); }
  // In the order of parking, each with its count of tries, as in "repay:r1|0".
  Rows deferred() { return sync_rows("SELECT event_id,attempts FROM deferred_events ORDER BY id"); }

  // The hash 'h' is a filler: tests that use this helper do not check a password.
  void add_cashier(const std::string& login, const std::string& name, int enabled, int revision) {
    conn().execute("INSERT INTO cashiers(login,name,hash,enabled,revision) VALUES(?,?,'h',?,?)",
                   login, name, enabled, revision);
  }

  // Declared before sync_, which is opened inside it, so the folder outlives the connection.
  TempFolder sync_folder_;
  db::Connection sync_;
};

TEST_F(ReceiveTest, EventIsAppliedOnceAcrossBatchesAndCalls) {
  const json sale = sale_event("s1");
  // Two copies in one batch make one ticket, so the second copy is recognised before the call has
  // ended. The later call below brings the event again and reports no change.
  EXPECT_TRUE(receive(json::array({sale, sale})));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"1"});
  EXPECT_EQ(received(), Rows{key("sale:s1")});
  EXPECT_EQ(applied(), Rows{key("sale:s1")});

  EXPECT_FALSE(receive(json::array({sale})));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"1"});
}

TEST_F(ReceiveTest, RecordedIdsAreNeverAppliedAgain) {
  // The device's own event stands in applied_events since it was queued; an id may also stand
  // only in sync_received when the sync database's commit failed after the shop's. Files
  // written before the record named the sender hold the bare id.
  struct Case {
    const char* name;
    std::string own;
    std::string half;
  };
  const Case cases[] = {{"keyed by sender", key("sale:own"), key("sale:half")},
                        {"older file", "sale:own", "sale:half"}};
  for (const Case& c : cases) {
    // The cases share one pair of databases, so both records are emptied for each.
    sync_.execute("DELETE FROM applied_events");
    conn().execute("DELETE FROM sync_received");
    sync_.execute("INSERT INTO applied_events(event_id) VALUES(?)", c.own);
    conn().execute("INSERT INTO sync_received(event_id) VALUES(?)", c.half);
    EXPECT_FALSE(receive(json::array({sale_event("own"), sale_event("half")}))) << c.name;
    EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"0"}) << c.name;
    // Each id stays only where it was planted: passing an event over does not write the record
    // missing in the other database.
    EXPECT_EQ(received(), Rows{c.half}) << c.name;
    EXPECT_EQ(applied(), Rows{c.own}) << c.name;
  }
}

// A till that pushes first under the id another device's record will take hides nothing: each
// login's event is its own, retries of one login's event are still applied once.
TEST_F(ReceiveTest, AnotherLoginsEventUnderTheSameIdIsStillApplied) {
  const auto from = [](json event, const char* login, const char* role) {
    event["login"] = login;
    event["role"] = role;
    return event;
  };
  const json forged = from(pulled("sale:s1", "discard", {{"request", "s1"}}), "caisse1", kCashier);
  const json sale = from(sale_event("s1"), kOwner, kOwner);
  // No basket s1 is parked here, so the discard changes nothing, yet its id sale:s1 is now
  // recorded under caisse1.
  EXPECT_FALSE(receive(json::array({forged, forged})));
  // The sale has the same id but the login owner, hence another key, and is applied. The discard
  // is already recorded, and the second copy of the sale is dropped, which leaves one ticket.
  EXPECT_TRUE(receive(json::array({sale, forged, sale})));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets WHERE request='s1'"), Rows{"1"});

  // Parked events too: the forged closing waits beside the real one, and only the real one
  // closes the till once it arrives.
  const json close = pulled("close:t1", "closeTill", {{"shift_req", "t1"}, {"counted", 0}});
  const json forged_close = from(close, "caisse2", kCashier);
  const json real_close = from(close, "caisse1", kCashier);
  // Till t1 is not open yet, so both closings wait. Two rows with the same event id must fit side
  // by side, since they come from different logins.
  EXPECT_FALSE(receive(json::array({forged_close, real_close})));
  EXPECT_EQ(deferred(), (Rows{"close:t1|0", "close:t1|0"}));
  const json open =
      from(pulled("open:t1", "openTill", {{"shift_req", "t1"}, {"login", "caisse1"}, {"float", 0}}),
           "caisse1", kCashier);
  // The opening is applied first, then the retry pass of the same call takes both parked closings.
  // The one from caisse1 closes the till; the one from caisse2 leaves the table without closing
  // anything, so a single till_close row remains.
  EXPECT_TRUE(receive(json::array({open})));
  EXPECT_EQ(deferred(), Rows{});
  EXPECT_EQ(shop_rows("SELECT o.login FROM till_close c JOIN till_open o USING(id)"),
            Rows{"caisse1"});
}

TEST_F(ReceiveTest, EventsWithoutATextIdArePassedOverEntirely) {
  json no_id = sale_event("s1");
  no_id.erase("eventId");
  json numeric_id = sale_event("s2");
  numeric_id["eventId"] = 42;
  json deferrable = repay_event("r1", "missing");
  deferrable["eventId"] = nullptr;
  // Without a text id there is nothing to record an event under, so it is neither applied nor
  // parked, even the repayment, which with an id would wait for its ticket. List items that are
  // not objects must not fail the call either.
  EXPECT_FALSE(receive(json::array({no_id, numeric_id, deferrable, "pas un événement", 7})));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"0"});
  EXPECT_EQ(received(), Rows{});
  EXPECT_EQ(applied(), Rows{});
  EXPECT_EQ(deferred(), Rows{});
}

TEST_F(ReceiveTest, RepaymentBeforeItsSaleIsParkedAndRetriedUntilItApplies) {
  const json repay = repay_event("r1", "s1");
  // Deferred in the first pass, tried again in the retry pass of the same call: the count stays.
  EXPECT_FALSE(receive(json::array({repay})));
  // The sender's role is parked with it: the retry judges the event as its first try did.
  EXPECT_EQ(
      sync_rows("SELECT event_id,kind,author,login,role,ts,payload,attempts FROM deferred_events"),
      Rows{"repay:r1|repay|" + std::string(kSeller) + "|caisse1|owner|" + std::to_string(kEventTs) +
           "|" + repay["payload"].dump() + "|0"});
  EXPECT_EQ(received(), Rows{});

  // Only a retry of a row parked by an earlier call raises the count: 0 after the call that parked
  // it, then 1 and 2 after two calls without events.
  EXPECT_FALSE(receive(json::array()));
  EXPECT_EQ(deferred(), Rows{"repay:r1|1"});
  EXPECT_FALSE(receive(json::array()));
  EXPECT_EQ(deferred(), Rows{"repay:r1|2"});

  // The sale goes in during the first pass, and the retry pass of the same call then finds its
  // ticket. The stored author is the frame's kSeller, not the "Awa" of the payload.
  EXPECT_TRUE(receive(json::array({sale_event("s1")})));
  EXPECT_EQ(deferred(), Rows{});
  EXPECT_EQ(shop_rows("SELECT ticket,amount,author,request FROM repayments"),
            Rows{"1|400|" + std::string(kSeller) + "|r1"});
  EXPECT_EQ(received(), (Rows{key("repay:r1"), key("sale:s1")}));
  EXPECT_EQ(applied(), (Rows{key("repay:r1"), key("sale:s1")}));
}

TEST_F(ReceiveTest, ParkedEventPulledAgainAppliesInTheFirstPass) {
  const json repay = repay_event("r1", "s1");
  EXPECT_FALSE(receive(json::array({repay})));
  // The sale comes first in the batch, so the repayment applies straight away. Its parked row has
  // to go with it; left behind, the retry pass would meet the same repayment again.
  EXPECT_TRUE(receive(json::array({sale_event("s1"), repay})));
  EXPECT_EQ(deferred(), Rows{});
  EXPECT_EQ(shop_rows("SELECT count(*) FROM repayments"), Rows{"1"});
}

TEST_F(ReceiveTest, SecondCopyOfADeferredEventIsTriedAgainAndParkedOnce) {
  const json repay = repay_event("r1", "s1");
  EXPECT_FALSE(receive(json::array({repay, repay})));
  EXPECT_EQ(deferred(), Rows{"repay:r1|0"});
  // A copy parked earlier keeps its count when it is deferred again in the first pass.
  EXPECT_FALSE(receive(json::array()));
  // The count runs 0, 1, 1: being deferred afresh in the first pass neither resets the earlier
  // count nor lets the retry pass of that call add to it.
  EXPECT_FALSE(receive(json::array({repay})));
  EXPECT_EQ(deferred(), Rows{"repay:r1|1"});
}

TEST_F(ReceiveTest, DeferredRecordTakesDefaultsForFieldsItCannotRead) {
  struct Case {
    const char* name;
    json ts;  // discarded when null
    json author;
    json login;
    bool current_time;
  };
  // A whole number within signed 64 bits is kept, as 77 is. Neither 1.5 nor 18446744073709551615,
  // which is 2^64 - 1, qualifies, so the current time stands in. An author or login that is not
  // text becomes empty text.
  const std::vector<Case> cases = {
      {"no ts", nullptr, kSeller, "caisse1", true},
      {"fractional ts", 1.5, kSeller, "caisse1", true},
      {"ts beyond 64 bits", json(18'446'744'073'709'551'615ULL), kSeller, "caisse1", true},
      {"author and login not text", 77, json::object(), json::array(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    sync_.execute("DELETE FROM deferred_events");
    // The ticket "missing" never arrives, which forces the event into deferred_events, the table
    // under test; the request is new for each case.
    json repay = repay_event("r" + std::to_string(++n), "missing");
    repay["author"] = c.author;
    repay["login"] = c.login;
    if (c.ts.is_null()) {
      repay.erase("ts");
    } else {
      repay["ts"] = c.ts;
    }
    // The clock is read on both sides of the call, so a stored current time must fall between the
    // two whatever the call takes.
    const std::int64_t before = unix_seconds();
    EXPECT_FALSE(receive(json::array({repay}))) << c.name;
    const std::int64_t after = unix_seconds();
    db::Statement st = sync_.prepare("SELECT author,login,ts FROM deferred_events");
    ASSERT_TRUE(st.step()) << c.name;
    if (c.current_time) {
      EXPECT_GE(st.int64(2), before) << c.name;
      EXPECT_LE(st.int64(2), after) << c.name;
      EXPECT_EQ(st.text(0), kSeller) << c.name;
    } else {
      EXPECT_EQ(st.int64(2), 77) << c.name;
      EXPECT_EQ(st.text(0), "") << c.name;
      EXPECT_EQ(st.text(1), "") << c.name;
    }
  }
}

TEST_F(ReceiveTest, RefundBeforeItsTicketAndProductAppliesOnceTheSaleBringsThem) {
  const json refund = pulled("refund:f1", "refund",
                             {{"request", "f1"},
                              {"ticket_req", "s1"},
                              {"sku", "MIL"},
                              {"qty", 1},
                              {"restock", true},
                              {"amount", 1000},
                              {"reduction", 0},
                              {"cost", 0},
                              {"reason", "Défaut"},
                              {"seller", kSeller},
                              {"author", "Awa"},
                              {"ts", kEventTs}});
  // Both the ticket s1 and the product MIL are unknown at this point, and one parked row covers
  // both gaps.
  EXPECT_FALSE(receive(json::array({refund})));
  EXPECT_EQ(deferred(), Rows{"refund:f1|0"});

  // The sale creates the unknown product, without stock; the refund is then recorded (its
  // restock comes as a stock change of its own).
  const json line{{"sku", "MIL"}, {"qty", 2}, {"price", 1000}, {"name", "Mil"}};
  EXPECT_TRUE(receive(json::array({sale_event("s1", json::array({line}))})));
  EXPECT_EQ(deferred(), Rows{});
  // Selling 2 leaves 0 and not -2, because the product is created by that very sale. The refund of
  // 1 with restock leaves 0 as well, not 1.
  EXPECT_EQ(shop_rows("SELECT qty FROM products WHERE sku='MIL'"), Rows{"0"});
  EXPECT_EQ(shop_rows("SELECT request,qty,restock FROM refunds"), Rows{"f1|1|1"});
}

TEST_F(ReceiveTest, StockChangeWaitsForTheProductEventThatCreatesIt) {
  // A stock change carries only a sku and a delta, not enough to create a product from, so it
  // waits until the product is known.
  const json peer =
      pulled("peer:1", "peer_stock", {{"lines", json::array({{{"sku", "MIL"}, {"delta", 5}}})}});
  EXPECT_FALSE(receive(json::array({peer})));
  EXPECT_EQ(deferred(), Rows{"peer:1|0"});
  const json created =
      pulled("prod:1:c1", "product_state",
             {{"product", {{"sku", "MIL"}, {"qty", 3}, {"op", "Création"}, {"qty_delta", 3}}},
              {"journal", nullptr}});
  // The product arrives with a quantity of 3, then the retry pass adds the parked 5, which gives
  // 8. Dropping the early change would have left 3 for good.
  EXPECT_TRUE(receive(json::array({created})));
  EXPECT_EQ(shop_rows("SELECT qty FROM products WHERE sku='MIL'"), Rows{"8"});
  EXPECT_EQ(received(), (Rows{key("peer:1"), key("prod:1:c1")}));
}

TEST_F(ReceiveTest, OwnerOnlyKindsOnACashierDeviceAreRecordedButNotApplied) {
  const json events = json::array({
      sale_event("s1", json::array({{{"sku", "MIL"}, {"qty", 1}}})),
      repay_event("r1", "s1"),
      pulled("refund:f1", "refund",
             {{"request", "f1"}, {"ticket_req", "s1"}, {"sku", "MIL"}, {"restock", true}}),
      pulled("exp:e1", "expense", {{"request", "e1"}, {"amount", 100}}),
      pulled("contact:1", "addContact", {{"kind", "Client"}, {"name", "Binta"}}),
  });
  // The sale alone accounts for the true. The other four leave no row in their tables but are
  // recorded all the same, hence five ids; none is parked, since waiting would not make them
  // applicable on this device.
  EXPECT_TRUE(receive(events, json(), kCashier));
  EXPECT_EQ(shop_rows("SELECT (SELECT count(*) FROM repayments),(SELECT count(*) FROM refunds),"
                      "(SELECT count(*) FROM expenses),(SELECT count(*) FROM contacts)"),
            Rows{"0|0|0|0"});
  EXPECT_EQ(received().size(), 5u);
  EXPECT_EQ(deferred(), Rows{});
  // Should this device become an owner's, those events are not gone over again.
  EXPECT_FALSE(receive(events, json(), kOwner));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM repayments"), Rows{"0"});
}

// Whatever the service sent, a till keeps what a till uses: the catalogue and the stock changes,
// its own login's baskets and tills; never a customer, a cost or the owner's history texts.
TEST_F(ReceiveTest, ATillKeepsNoCustomerNoCostAndNoHistoryTextOfTheOwner) {
  // The account row tells the device which login is its own, here caisse1. Without it the code
  // could not tell this till's baskets and sessions from those of others.
  sync_.execute(
      "INSERT INTO account(id, base_url, shop_id, phone, role, login, user_name, owner_name, "
      "device_id, device_token) VALUES(1, 'u', 's', 'p', 'cashier', 'caisse1', 'C', 'Awa', 'd', "
      "'t')");
  const auto from = [](json event, const char* login, const char* role) {
    event["login"] = login;
    event["role"] = role;
    return event;
  };
  const json line{{"sku", "RIZ"}, {"qty", 1}, {"price", 900}, {"cost", 650}, {"name", "Riz"}};
  const json product{{"sku", "RIZ"},      {"name", "Riz"},   {"cost", 650},
                     {"price", 900},      {"qty", 12},       {"reserved", 0},
                     {"op", "Réception"}, {"qty_delta", 12}, {"held_delta", 0}};
  // The journal entry of the receipt carries a supplier's name, a document number and a cost, the
  // texts and figures looked for at the end.
  const json receipt{
      {"request", "rec-1"}, {"kind", "Réception"}, {"delta", 12}, {"reason", "Fournisseur Diallo"},
      {"doc", "BL-77"},     {"author", "Awa"},     {"cost", 650}};
  const json credit{{"request", "v1"},
                    {"lines", {line}},
                    {"detail",
                     {{"request", "v1"},
                      {"lines", {line}},
                      {"method", "Crédit"},
                      {"total", 900},
                      {"cash", 0},
                      {"customer", 3},
                      {"customerName", "Binta"},
                      {"customerPhone", "77 100 00 00"},
                      {"dueDate", "2027-02-01"},
                      {"debt", 900}}}};
  // A colleague's honest sale: it takes its stock on this till too, without her session.
  json other_sale = sale_event("v2", json::array({line}));
  other_sale["payload"]["shift_req"] = "t2";
  // Figures that agree with the line: one unit at 900 makes the total 900, and 1000 in cash gives
  // 100 in change. The fixed total of sale_event, 1000, would not match.
  other_sale["payload"]["detail"].update(
      {{"subtotal", 900}, {"total", 900}, {"cash", 1000}, {"change", 100}});
  const json events = json::array(
      {from(pulled("prod:1:rec-1", "product_state", {{"product", product}, {"journal", receipt}}),
            kOwner, kOwner),
       from(pulled("sale:v1", "checkout", credit), kOwner, kOwner),
       from(pulled("park:b1:x", "park",
                   {{"request", "b1"}, {"detail", {{"request", "b1"}, {"lines", {line}}}}}),
            kOwner, kOwner),
       from(other_sale, "caisse2", kCashier),
       from(pulled("close:t9", "closeTill", {{"shift_req", "t9"}, {"note", "manque 500"}}),
            "caisse2", kCashier)});
  EXPECT_TRUE(receive(events, json(), kCashier));

  // The receipt brings 12, then the owner's credit sale and the colleague's cash sale take 1 each,
  // which leaves 10. The price survives in the events, but the cost of 650 is stored as 0.
  EXPECT_EQ(shop_rows("SELECT sku,cost,qty FROM products"), Rows{"RIZ|0|10"});
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"2"});
  EXPECT_EQ(shop_rows("SELECT count(*) FROM parked"), Rows{"0"});
  EXPECT_EQ(shop_rows("SELECT count(*) FROM till_open"), Rows{"0"}) << "not this till's session";
  EXPECT_EQ(deferred(), Rows{}) << "another till's closing is nothing to this one";
  // The entry itself is kept, so the stock movement stays visible, while its reason and document
  // are blank and its cost is 0.
  EXPECT_EQ(shop_rows("SELECT reason,doc,cost FROM journal WHERE kind='Réception'"), Rows{"||0"});
  // Nothing of the owner's texts or figures is anywhere in the till's files.
  const std::string kept =
      shop_rows("SELECT group_concat(detail) FROM tickets")[0] +
      shop_rows("SELECT group_concat(reason||doc||author||cost) FROM journal")[0];
  // "debt" and "cost" are names of JSON fields, not values: the stored detail must have lost the
  // fields themselves, since an emptied field would still show its name.
  for (const char* secret :
       {"Binta", "77 100", "2027-02-01", "debt", "cost", "Diallo", "BL-77", "650"}) {
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " in " << kept;
  }
}

// The owner may discard a basket a cashier parked: the till that parked it lets it go too.
TEST_F(ReceiveTest, ATillDropsItsBasketThatTheOwnerDiscarded) {
  sync_.execute(
      "INSERT INTO account(id, base_url, shop_id, phone, role, login, user_name, owner_name, "
      "device_id, device_token) VALUES(1, 'u', 's', 'p', 'cashier', 'caisse1', 'C', 'Awa', 'd', "
      "'t')");
  // Written straight into the table, as if the till had parked it. The author text names caisse1,
  // this device's login.
  conn().execute("INSERT INTO parked(request, detail) VALUES('b1', ?)",
                 json{{"request", "b1"}, {"author", kSeller}, {"subtotal", 900}}.dump());
  json discard = pulled("discard:b1:x", "discard", {{"request", "b1"}});
  // The sender is now the owner, not the basket's author, so the discard passes on the strength of
  // the sender's role.
  discard["login"] = kOwner;
  EXPECT_TRUE(receive(json::array({discard}), json(), kCashier));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM parked"), Rows{"0"});
}

TEST_F(ReceiveTest, CashierDeviceIgnoresTheStaffList) {
  const json staff = json::array({{{"login", "caisse9"}, {"name", "Neuf"}, {"enabled", true}}});
  // "Owner" and the empty text count as not the owner: the role is compared exactly, and an
  // unknown one gets no right to change accounts.
  for (const std::string role : {"cashier", "Owner", ""}) {
    EXPECT_FALSE(receive(json::array(), staff, role)) << role;
  }
  EXPECT_EQ(shop_rows("SELECT count(*) FROM cashiers"), Rows{"0"});
}

TEST_F(ReceiveTest, StaffRecordsFollowTheOwnersList) {
  add_cashier("caisse1", "Caisse 1", 1, 3);
  add_cashier("caisse2", "Caisse 2", 0, 5);
  struct Case {
    const char* name;
    json record;
    bool changed;
    std::string row;  // login|name|enabled|revision of the record's login afterwards
  };
  // The cases run in order on the same accounts, each starting from the row the one before left:
  // caisse1 goes from enabled to disabled and back. Existing accounts keep their revision, 3 and 5
  // here, and new ones start at 1. "Caisse8 " keeps its capital and trailing space, and stands in
  // for the name because 12 is not text.
  const std::vector<Case> cases = {
      {"matching record",
       {{"login", "caisse1"}, {"name", "Caisse 1"}, {"enabled", true}},
       false,
       "caisse1|Caisse 1|1|3"},
      {"disabled, revision kept",
       {{"login", "caisse1"}, {"name", "Caisse 1"}, {"enabled", false}},
       true,
       "caisse1|Caisse 1|0|3"},
      {"enabled again by an integer",
       {{"login", "caisse1"}, {"name", "Caisse 1"}, {"enabled", 1}},
       true,
       "caisse1|Caisse 1|1|3"},
      {"renamed, enabled by default",
       {{"login", "caisse2"}, {"name", "Awa B"}},
       true,
       "caisse2|Awa B|1|5"},
      {"unknown login, disabled",
       {{"login", "caisse9"}, {"name", "Neuf"}, {"enabled", 0}},
       true,
       "caisse9|Neuf|0|1"},
      {"unknown login without a name",
       {{"login", "Caisse8 "}, {"name", 12}},
       true,
       "Caisse8 |Caisse8 |1|1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive(json::array(), json::array({c.record})), c.changed) << c.name;
    EXPECT_EQ(shop_rows("SELECT login,name,enabled,revision FROM cashiers WHERE login=?",
                        c.record["login"].get<std::string>()),
              Rows{c.row})
        << c.name;
  }
  // New accounts get a password nobody knows.
  for (const Rows& hash : {shop_rows("SELECT hash FROM cashiers WHERE login='caisse9'"),
                           shop_rows("SELECT hash FROM cashiers WHERE login='Caisse8 '")}) {
    // Stops before hash[0] is read, should the account not exist.
    ASSERT_EQ(hash.size(), 1u);
    // The empty text is the password most likely to slip in when none was sent with the record, so
    // it must not open the account.
    EXPECT_EQ(verify_password(hash[0], ""), PasswordCheck::kMismatch);
  }
  EXPECT_NE(shop_rows("SELECT hash FROM cashiers WHERE login='caisse9'"),
            shop_rows("SELECT hash FROM cashiers WHERE login='Caisse8 '"));
}

TEST_F(ReceiveTest, OnlyAnExplicitFalseDisablesAnAccount) {
  struct Case {
    const char* name;
    json enabled;  // discarded when it is the string "absent"
    int stored;
  };
  // Just false and a whole zero, signed or unsigned, disable. Values that merely look like zero,
  // such as 0.0, "0", null or an array, enable, and so does a missing field, so a malformed record
  // does not lock a cashier out.
  const std::vector<Case> cases = {
      {"false", false, 0},         {"integer 0", 0, 0},      {"unsigned 0", json(0u), 0},
      {"true", true, 1},           {"integer 1", 1, 1},      {"integer 2", 2, 1},
      {"negative integer", -1, 1}, {"fraction 0.0", 0.0, 1}, {"text 0", "0", 1},
      {"text false", "false", 1},  {"null", nullptr, 1},     {"array", json::array({0}), 1},
      {"missing", "absent", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string login = "flag" + std::to_string(++n);
    // Start from the other value, so that both directions are seen.
    add_cashier(login, login, c.stored == 0 ? 1 : 0, 1);
    // The name equals the stored one, so a reported change can come from the flag alone.
    json record{{"login", login}, {"name", login}};
    if (c.enabled != "absent") record["enabled"] = c.enabled;
    EXPECT_TRUE(receive(json::array(), json::array({record}))) << c.name;
    EXPECT_EQ(shop_rows("SELECT enabled FROM cashiers WHERE login=?", login),
              Rows{std::to_string(c.stored)})
        << c.name;
  }
}

// The owner disabled a cashier here while a round was in flight: the reply's list predates that
// change, which still waits in the staff outbox, and leaves the account as it now is.
TEST_F(ReceiveTest, StaffListNeverUndoesAChangeStillWaitingToBeSent) {
  add_cashier("caisse1", "Caisse 1", 0, 2);
  add_cashier("caisse2", "Caisse 2", 1, 1);
  // A waiting row for caisse1 is what shields that account; caisse2 has none.
  sync_.execute(
      "INSERT INTO staff_outbox(login,name,password,enabled) VALUES('caisse1','Caisse 1',NULL,0)");
  const json staff =
      json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}, {"enabled", true}},
                   {{"login", "caisse2"}, {"name", "Caisse 2"}, {"enabled", false}}});
  // The true comes from caisse2, which follows the list to disabled. The list's "enabled" for
  // caisse1 is passed over, since taking it would switch the account back on until the waiting
  // change had gone out and come back.
  EXPECT_TRUE(receive(json::array(), staff));
  EXPECT_EQ(shop_rows("SELECT login,enabled FROM cashiers ORDER BY login"),
            (Rows{"caisse1|0", "caisse2|0"}));
}

TEST_F(ReceiveTest, StaffRecordsWithoutALoginAndStaffThatIsNoListAreSkipped) {
  // None of the five has a usable login: absent, empty, a number, or a record that is no object at
  // all. One bad item must not fail the call.
  const json records = json::array({{{"name", "Sans login"}},
                                    {{"login", ""}, {"name", "Vide"}},
                                    {{"login", 5}, {"name", "Nombre"}},
                                    "caisse1",
                                    nullptr});
  EXPECT_FALSE(receive(json::array(), records));
  // A single record outside an array is no list, even though it has a login and a name that would
  // do inside one.
  EXPECT_FALSE(receive(json::array(), json{{"login", "caisse1"}, {"name", "Objet"}}));
  EXPECT_FALSE(receive(json::array(), "caisse1"));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM cashiers"), Rows{"0"});
}

TEST_F(ReceiveTest, ParkedRowAlreadyRecordedIsDeletedWithoutBeingApplied) {
  const std::string open_till = json{{"shift_req", "t1"}, {"login", "caisse1"}}.dump();
  const std::string open_till_2 = json{{"shift_req", "t2"}, {"login", "caisse1"}}.dump();
  const std::vector<std::pair<std::string, std::string>> parked = {{"open:t1", open_till},
                                                                   {"open:t2", open_till_2}};
  for (const auto& [id, payload] : parked) {
    // Rows parked by hand, as an earlier call would have left them. The login matters: together
    // with the event id it forms the key looked up in sync_received.
    sync_.execute(
        "INSERT INTO deferred_events(event_id,kind,author,login,ts,payload) "
        "VALUES(?,'openTill','Caisse','caisse1',5,?)",
        id, payload);
  }
  // sync_received is in the same database as the tills, so an id found there means the effect is
  // already in the shop, and trying the row again could only repeat it.
  conn().execute("INSERT INTO sync_received(event_id) VALUES(?)", key("open:t1"));
  // applied_events alone does not stop a parked row: it is tried, and here it applies.
  sync_.execute("INSERT INTO applied_events(event_id) VALUES(?)", key("open:t2"));

  // This differs from a freshly pulled event, which applied_events alone is enough to stop. Till
  // t2 opens with the time 5 stored in its parked row, not with the time of the retry, and both
  // ids end up in sync_received.
  EXPECT_TRUE(receive(json::array()));
  EXPECT_EQ(deferred(), Rows{});
  EXPECT_EQ(shop_rows("SELECT request,ts FROM till_open"), Rows{"t2|5"});
  EXPECT_EQ(received(), (Rows{key("open:t1"), key("open:t2")}));
}

TEST_F(ReceiveTest, OnlyChangesCountAsChanged) {
  // A discard of a basket not parked here is unchanged, a repayment of an unknown ticket
  // deferred: neither counts, though the first is recorded.
  const json discard = pulled("discard:c1:x", "discard", {{"request", "c1"}});
  // The two events show that the flag and the record are separate: the discard is recorded
  // although nothing changed, while the repayment is parked and not recorded.
  EXPECT_FALSE(receive(json::array({discard, repay_event("r1", "missing")})));
  EXPECT_EQ(received(), Rows{key("discard:c1:x")});
  EXPECT_FALSE(receive(json{{"eventId", "x"}}));  // no array of events
}

TEST_F(ReceiveTest, EmptyBatchWithStaffOnlyReconcilesTheCashiers) {
  EXPECT_TRUE(receive(json::array(), json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}}})));
  // The call must not leave a transaction open on the shop's connection, even when there were no
  // events to apply.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(shop_rows("SELECT login,name,enabled,revision FROM cashiers"),
            Rows{"caisse1|Caisse 1|1|1"});
  EXPECT_EQ(received(), Rows{});
}

TEST_F(ReceiveTest, FailureKeepsNothingOfTheShopButTheRowsItParked) {
  // An older parked row whose payload no longer parses fails the retry pass.
  sync_.execute(
      "INSERT INTO deferred_events(event_id,kind,author,login,ts,payload) "
      "VALUES('bad','repay','','',1,'{pas du json')");
  const json staff = json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}}});
  // The repayment has no ticket s9 and is parked in the first pass; the sale would succeed there.
  // The parse error then undoes the sale and the new cashier together.
  EXPECT_THROW(receive(json::array({repay_event("r1", "s9"), sale_event("s1")}), staff),
               json::parse_error);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(shop_rows("SELECT (SELECT count(*) FROM cashiers),(SELECT count(*) FROM tickets)"),
            Rows{"0|0"});
  EXPECT_EQ(received(), Rows{});
  EXPECT_EQ(applied(), Rows{});
  // The parked repayment survives the failure, so it can be retried by a later call. The
  // unreadable row stays too, its count still 0, because the call that failed on it kept no count.
  EXPECT_EQ(deferred(), (Rows{"bad|0", "repay:r1|0"}));
}

TEST_F(ReceiveTest, StorageErrorFailsTheCallAndTheSameEventsApplyNextTime) {
  // Stands in for a storage failure: each insert into tickets aborts with this message. A TEMP
  // trigger belongs to this connection and is not written to the shop's file.
  conn().exec_batch(
      "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON tickets BEGIN SELECT "
      "RAISE(ABORT,'disque plein'); END;");
  const json events = json::array({sale_event("s1", json::array({{{"sku", "MIL"}, {"qty", 1}}}))});
  try {
    receive(events);
    // Reached only when no exception came; without it the test would pass for a call that
    // swallowed the storage error.
    ADD_FAILURE() << "the receive went through";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "disque plein");
  }
  // The sale's line names an unknown product, which a sale creates. None may remain, or the shop
  // would hold half of a sale.
  EXPECT_EQ(shop_rows("SELECT count(*) FROM products"), Rows{"0"});
  EXPECT_EQ(received(), Rows{});

  conn().exec_batch("DROP TRIGGER temp.full_disk");
  // The failed call recorded no id, and that is why the same batch is taken up again in full.
  EXPECT_TRUE(receive(events));
  EXPECT_EQ(shop_rows("SELECT count(*) FROM tickets"), Rows{"1"});
}

// A failure would undo the whole batch, good events included, and meet the same event again on the
// next try. Unusable fields therefore either fall back to a default or leave the event without
// effect, and the event is recorded in both cases.
TEST_F(ReceiveTest, MalformedEventsNeverFailTheReceive) {
  struct Case {
    const char* name;
    json event;  // eventId added from the case's position
    bool changed;
  };
  // Builds a frame without a login, so these events have no named sender; the role is the owner's,
  // so a refusal must come from the payload and not from the sender's rights.
  auto ev = [](const char* kind, json payload) {
    return json{{"kind", kind},
                {"author", "Moussa"},
                {"role", kOwner},
                {"ts", kEventTs},
                {"payload", payload}};
  };
  // 2^64 - 1 fits an unsigned but not a signed 64-bit integer. As a price, a counted sum or an
  // event time it is tolerated, while as the amount of an expense it leaves the event without
  // effect.
  const json huge = json(18'446'744'073'709'551'615ULL);
  // Later cases lean on the ticket "m1" and the product "M2A" that earlier ones bring.
  const std::vector<Case> cases = {
      {"no payload", {{"kind", "park"}}, false},
      {"payload an array", ev("park", json::array({1, 2})), false},
      {"park request not text", ev("park", {{"request", 5}, {"detail", json::object()}}), false},
      {"park empty request", ev("park", {{"request", ""}, {"detail", json::object()}}), false},
      {"park detail not an object", ev("park", {{"request", "p1"}, {"detail", "x"}}), false},
      {"discard request not text", ev("discard", {{"request", json::object()}}), false},
      {"checkout payload a text", ev("checkout", "texte"), false},
      {"checkout request not text", ev("checkout", {{"request", 12}}), false},
      {"checkout detail and lines unusable",
       ev("checkout", {{"request", "m1"}, {"detail", 5}, {"lines", "x"}}), true},
      {"checkout absurd line numbers",
       ev("checkout",
          {{"request", "m2"},
           {"detail",
            {{"lines", json::array({{{"sku", "M2A"}, {"qty", 1e300}, {"price", "abc"}},
                                    {{"sku", "M2B"}, {"qty", -1e300}},
                                    {{"sku", "M2C"}, {"qty", huge}, {"price", huge}}})}}}}),
       true},
      {"checkout times, shift and customer unusable",
       ev("checkout",
          {{"request", "m3"},
           {"ts", "hier"},
           {"shift_req", 7},
           {"detail", {{"shift", "x"}, {"customerName", 5}, {"customerPhone", json::array()}}}}),
       true},
      {"checkout Mobile Money reference not text",
       ev("checkout",
          {{"request", "m4"}, {"detail", {{"method", "Mobile Money"}, {"reference", 99}}}}),
       true},
      {"same reference not text again",
       ev("checkout",
          {{"request", "m5"}, {"detail", {{"method", "Mobile Money"}, {"reference", 99}}}}),
       true},
      {"reference object",
       ev("checkout",
          {{"request", "m6"}, {"detail", {{"method", "Mobile Money"}, {"reference", {{"a", 1}}}}}}),
       true},
      {"reused reference, request beyond ASCII",
       ev("checkout",
          {{"request", "éééééééé"}, {"detail", {{"method", "Mobile Money"}, {"reference", "99"}}}}),
       true},
      {"event time beyond 64 bits",
       {{"kind", "checkout"}, {"role", kOwner}, {"ts", huge}, {"payload", {{"request", "m7"}}}},
       true},
      {"openTill float a text",
       ev("openTill", {{"shift_req", "o1"}, {"login", "c7"}, {"float", "10"}}), true},
      {"openTill float fractional",
       ev("openTill", {{"shift_req", "o2"}, {"login", "c7"}, {"float", 1e20}}), true},
      {"openTill login not text", ev("openTill", {{"shift_req", "o3"}, {"login", 7}}), false},
      {"openTill shift not text", ev("openTill", {{"shift_req", json::array()}, {"login", "c7"}}),
       false},
      {"closeTill shift not text", ev("closeTill", {{"shift_req", 3}, {"counted", "x"}}), false},
      {"closeTill counted not usable",
       ev("closeTill", {{"shift_req", "o1"}, {"counted", huge}, {"note", 5}}), true},
      {"repay fractional amount",
       ev("repay", {{"request", "r1"}, {"ticket_req", "m1"}, {"amount", 1000.0}}), false},
      {"repay without ticket", ev("repay", {{"request", "r2"}, {"amount", 5}}), false},
      {"refund blank sku", ev("refund", {{"request", "f1"}, {"ticket_req", "m1"}, {"sku", "   "}}),
       false},
      {"refund fields of the wrong type",
       ev("refund", {{"request", "f2"},
                     {"ticket_req", "m1"},
                     {"sku", "M2A"},
                     {"qty", "2"},
                     {"restock", "oui"},
                     {"amount", 1.5},
                     {"reduction", huge},
                     {"reason", 3},
                     {"seller", nullptr}}),
       true},
      {"expense negative", ev("expense", {{"request", "e1"}, {"amount", -5}}), false},
      {"expense beyond 64 bits", ev("expense", {{"request", "e2"}, {"amount", huge}}), false},
      {"expense texts not text",
       ev("expense", {{"request", "e3"}, {"amount", 10}, {"category", 5}, {"note", nullptr}}),
       true},
      {"contact name not text", ev("addContact", {{"name", json::array({"x"})}}), false},
      {"contact kind not text", ev("addContact", {{"kind", 1}, {"name", "Binta"}}), true},
      {"product not an object", ev("product_state", {{"product", "x"}}), false},
      {"product fields of every wrong type",
       ev("product_state", {{"product",
                             {{"sku", "PX"},
                              {"old_sku", 3},
                              {"name", json::object()},
                              {"qty", "9"},
                              {"reserved", -1},
                              {"cost", 1e9},
                              {"price", huge},
                              {"archived", true},
                              {"label_code", 7},
                              {"codes", 5},
                              {"op", 9},
                              {"qty_delta", "1"},
                              {"held_delta", 0.5}}},
                            {"journal", json::array({1, 2})}}),
       true},
      {"journal fields of every wrong type",
       ev("product_state", {{"product", {{"sku", "PX"}, {"op", "Vente"}, {"qty_delta", -1}}},
                            {"journal",
                             {{"request", 5},
                              {"ts", "x"},
                              {"kind", json::array()},
                              {"delta", 0.5},
                              {"reason", 1},
                              {"doc", nullptr},
                              {"author", false},
                              {"cost", "800"}}}}),
       true},
      {"peer_stock lines a text", ev("peer_stock", {{"lines", "x"}}), false},
      {"peer_stock fractional delta",
       ev("peer_stock", {{"lines", json::array({{{"sku", "Z"}, {"delta", 1.5}}})}}), false},
      {"unknown kind", ev("drop_table", {{"request", "x"}}), false},
      {"frame fields of every wrong type",
       {{"kind", 5}, {"author", json::object()}, {"login", 3}, {"ts", "x"}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "bad:" + std::to_string(++n);
    json event = c.event;
    event["eventId"] = id;
    // Starts as the opposite of what is expected, so a call that throws and assigns nothing fails
    // the comparison below as well.
    bool changed = !c.changed;
    EXPECT_NO_THROW(changed = receive(json::array({event}))) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    // Looks for the bare id inside the key, because the sender's login is missing or not text in
    // these events and key(), which assumes caisse1, would not match.
    EXPECT_EQ(shop_rows("SELECT 1 FROM sync_received WHERE json_extract(event_id,'$[1]')=?", id),
              Rows{"1"})
        << c.name;
    // No malformed event may be parked: no later event would mend its fields, and it would be
    // retried without end.
    EXPECT_EQ(deferred(), Rows{}) << c.name;
  }
  // A reference that is not text is stored as its JSON text, so 99 becomes "99" and the object
  // {"a":1}. A reference already in use gets a suffix from the request: m5 gives "99-m5", and
  // eight é are cut to six. The cut counts characters, not bytes: é takes two bytes in UTF-8, so
  // six bytes would have left three.
  EXPECT_EQ(shop_rows("SELECT request,json_extract(detail,'$.reference') FROM tickets WHERE "
                      "json_extract(detail,'$.method')='Mobile Money' ORDER BY id"),
            (Rows{"m4|99", "m5|99-m5", "m6|{\"a\":1}", "éééééééé|99-éééééé"}));
}

}  // namespace
}  // namespace kuv::testing
