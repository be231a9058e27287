// Devices of one shop kept in step through the real cloud service: what is sold on one is seen
// on the other, a cashier created on the owner's device can log in elsewhere, and a device the
// owner disconnects loses its session at its next round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/live_cloud.hpp"
#include "unified/outbox.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "mot-de-passe-1";
// Registration and the logins by phone all send this same text, spaces included.
constexpr const char* kPhone = "+221 77 000 11 22";
constexpr const char* kCashierPassword = "caisse-secret-1";

// Binds args to the ? marks of the SQL and returns the first column of the first row. A query
// without a row goes to db::fail_no_row instead of reading as 0, so a missing product cannot pass
// for a product with no stock.
template <typename... Args>
std::int64_t scalar(db::Connection& conn, const std::string& sql, const Args&... args) {
  db::Statement st = conn.query(sql, args...);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

// Like scalar, but for text, and it too reads just the first row. Checks on a whole table
// therefore fold it into one string with group_concat, where one extra row changes the result.
template <typename... Args>
std::string text(db::Connection& conn, const std::string& sql, const Args&... args) {
  db::Statement st = conn.query(sql, args...);
  if (!st.step()) db::fail_no_row();
  return st.text(0);
}

// Two devices of the owner, already logged in to one shop, each with its own local database. They
// exchange data through cloud_ when a test calls sync_now or an operation runs its own round, so
// the order of those calls decides what each device knows at a given step.
class TwoDevicesTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs. The shop has to be registered before the
  // second device can log in to it. The checks are EXPECT because the ASSERT macros return from
  // the function, which a constructor does not allow.
  TwoDevicesTest() {
    install_clock(&clock_);
    const json registered = first_.request({{"op", "registerShop"},
                                            {"phone", kPhone},
                                            {"shopName", "Boutique Awa"},
                                            {"ownerName", "Awa"},
                                            {"password", kPassword}});
    EXPECT_EQ(registered["role"], "owner");
    const json logged_in =
        second_.request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});
    EXPECT_EQ(logged_in["shopName"], "Boutique Awa");
  }
  // Runs before the members are destroyed, so the installed clock is taken out while clock_ still
  // exists.
  ~TwoDevicesTest() override { install_clock(nullptr); }

  // Returns the product's id on the given device. Ids are local: another device has its own id for
  // the same sku, and must look it up before selling. The fixed price of 500 and cost of 300 are
  // what the tests' cash amounts and catalogue strings are worked out from.
  std::int64_t create_product(Device& device, const std::string& sku, std::int64_t qty) {
    const json state = device.stock({{"op", "Création"},
                                     {"request", "creation-" + sku},
                                     {"sku", sku},
                                     {"name", "Savon de Marseille"},
                                     {"category", "Hygiène"},
                                     {"unit", "pièce"},
                                     {"cost", 300},
                                     {"price", 500},
                                     {"threshold", 2},
                                     {"qty", qty}});
    for (const json& product : state["products"]) {
      if (product["sku"] == sku) return product["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << sku << " not created";
    // ADD_FAILURE does not stop the test, so the caller goes on with 0 as the id and its later
    // checks may fail too.
    return 0;
  }

  // The cashier "fatou", created on the owner's first device and sent to the service.
  void create_cashier_fatou() {
    first_.stock({{"op", "createCashier"},
                  {"login", "fatou"},
                  {"name", "Fatou Diop"},
                  {"password", kCashierPassword}});
    // A login on another device is answered by the service, so the account has to be there before
    // log_fatou_in is called.
    first_.sync_now();
  }
  json log_fatou_in(Device& device) {
    return device.request({{"op", "loginOnline"},
                           {"role", "cashier"},
                           {"login", "fatou"},
                           {"phone", kPhone},
                           {"password", kCashierPassword}});
  }

  // Declaration order matters: home_ needs the folder's path, and the devices come after the data
  // home and the cloud they use. Destruction runs the other way, so the devices go first and the
  // folder last.
  TempFolder home_folder_;
  ScopedDataHome home_{home_folder_.path()};
  ManualClock clock_;
  LiveCloud cloud_;
  Device first_{"PC comptoir"};
  Device second_{"Tablette"};
};

TEST_F(TwoDevicesTest, AProductAndASaleOfTheFirstDeviceAppearOnTheSecond) {
  const std::int64_t soap = create_product(first_, "SAVON", 10);
  // Three units at 500 with no discount make 1500, paid exactly in cash.
  const json sold = first_.stock({{"op", "checkout"},
                                  {"request", "vente-1"},
                                  {"lines", {{{"id", soap}, {"qty", 3}, {"price", 500}}}},
                                  {"discount", 0},
                                  {"cash", 1500}});
  ASSERT_EQ(sold["number"], 1);

  // The first device must push before the second one pulls; the other way round, the second would
  // see neither the product nor the sale.
  EXPECT_EQ(first_.sync_now()["error"], nullptr);
  const json status = second_.sync_now();

  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["updated"], true);
  db::Connection& shop = second_.shop_db();
  EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 7);
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM tickets WHERE request='vente-1'"), 1);
  const json detail = json::parse(text(shop, "SELECT detail FROM tickets WHERE request='vente-1'"));
  EXPECT_EQ(detail["lines"][0]["qty"], 3);
  // The journal row of a sale received from elsewhere is found by a request made of the prefix,
  // the sale's request and the receiving device's own product id. With a local id of 4 it would be
  // "sync-pos:vente-1:4", hence the lookup on the second device.
  const std::int64_t local_id = scalar(shop, "SELECT id FROM products WHERE sku='SAVON'");
  const std::string sale_row = "sync-pos:vente-1:" + std::to_string(local_id);
  EXPECT_EQ(scalar(shop, "SELECT delta FROM journal WHERE request=?", sale_row), -3);
  EXPECT_EQ(scalar(shop, "SELECT balance FROM journal WHERE request=?", sale_row), 7);
  EXPECT_EQ(text(shop, "SELECT kind FROM journal WHERE request=?", sale_row), "Vente");
  // One sale line must give one journal row; a second row under the prefix would mean the movement
  // was recorded twice.
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM journal WHERE request LIKE 'sync-pos:%'"), 1);

  // The state the page reloads shows the same.
  const json state = second_.stock({{"op", "state"}});
  // Stays false both when the product is missing from the page's state and when its quantity is
  // not 7.
  bool seen = false;
  for (const json& product : state["products"]) {
    if (product["sku"] == "SAVON") seen = product["qty"] == 7;
  }
  EXPECT_TRUE(seen) << state["products"].dump();

  // Each device passes over its own events, and nothing is applied twice.
  EXPECT_EQ(first_.sync_now()["updated"], false);
  EXPECT_EQ(second_.sync_now()["updated"], false);
  // A second application of the sale would leave 4 here instead of 7.
  EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 7);
}

TEST_F(TwoDevicesTest, ACountOnOneDeviceAndASaleOnTheOtherEndWithTheSameStock) {
  const std::int64_t soap = create_product(first_, "SAVON", 100);
  // Both devices must hold the product at 100 before they diverge, and the second needs its own id
  // for it to be able to sell.
  first_.sync_now();
  second_.sync_now();
  const std::int64_t there = scalar(second_.shop_db(), "SELECT id FROM products WHERE sku='SAVON'");

  // The count is sent with the product's current revision, read from the same device just before
  // the operation.
  const std::int64_t rev = scalar(first_.shop_db(), "SELECT rev FROM products WHERE id=?", soap);
  first_.stock({{"op", "Inventaire"},
                {"request", "compte-1"},
                {"id", soap},
                {"rev", rev},
                {"qty", 50},
                {"reason", "Comptage"}});
  // This sale is made before the second device has heard of the count, so its stock goes from 100
  // to 95 while the first device stands at 50.
  second_.stock({{"op", "checkout"},
                 {"request", "vente-1"},
                 {"lines", {{{"id", there}, {"qty", 5}, {"price", 500}}}},
                 {"discount", 0},
                 {"cash", 2500}});
  // Three rounds are needed: the first sends the count, the second sends the sale and brings in
  // the count, and the third takes the sale back to the first device.
  first_.sync_now();
  second_.sync_now();
  first_.sync_now();

  for (Device* device : {&first_, &second_}) {
    db::Connection& shop = device->shop_db();
    // The count travels as a change of -50, not as a new total: 50 - 5 on the first device and 95
    // - 50 on the second both give 45. Setting the stock to the counted 50 would have lost the
    // sale on the second device.
    EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 45);
    // The journal has to explain the stock on both devices: 100 created, -50 counted and -5 sold
    // add up to 45.
    EXPECT_EQ(scalar(shop,
                     "SELECT sum(delta) FROM journal j JOIN products p ON p.id=j.product "
                     "WHERE p.sku='SAVON'"),
              45);
  }
}

TEST_F(TwoDevicesTest, ACashierCreatedOnTheFirstDeviceLogsInOnlineOnAThirdOne) {
  create_product(first_, "SAVON", 10);
  create_cashier_fatou();
  // Checked on the service first, so that a login refused below is not confused with an account
  // that never arrived or arrived without its password hash.
  ASSERT_EQ(cloud_.count("SELECT count(*) FROM cashiers WHERE login='fatou' AND enabled=1 AND "
                         "hash IS NOT NULL"),
            1);

  Device third("Téléphone caisse");
  const json answer = log_fatou_in(third);

  EXPECT_EQ(answer["role"], "cashier");
  EXPECT_EQ(answer["login"], "fatou");
  EXPECT_EQ(answer["name"], "Fatou Diop");
  // The login's round brought the catalogue, and the cashier's session works on it.
  const json state = third.stock({{"op", "state"}});
  ASSERT_TRUE(state["products"].is_array()) << state.dump();
  // Fatal on purpose, since the next line reads element 0.
  ASSERT_EQ(state["products"].size(), 1u);
  EXPECT_EQ(state["products"][0]["sku"], "SAVON");
}

// A till's device token lets anyone holding it push whatever they like; the owner's devices keep
// only what a cashier can do at a till, signed by that cashier.
TEST_F(TwoDevicesTest, WhatACashierForgesChangesNothingOnTheOwnersDevice) {
  create_product(first_, "SAVON", 10);
  create_cashier_fatou();
  Device till("Téléphone caisse");
  log_fatou_in(till);
  const std::string before =
      text(first_.shop_db(), "SELECT sku||'|'||price||'|'||cost||'|'||qty FROM products");
  {
    // The events go straight into the till's outbox, past the operations that would normally
    // create them. The block closes this connection before the round starts.
    db::Connection sync = till.sync_db();
    const json product{{"sku", "SAVON"}, {"name", "Savon"},    {"unit", "pièce"},
                       {"cost", 1},      {"price", 1},         {"qty", 0},
                       {"reserved", 0},  {"op", "Inventaire"}, {"qty_delta", -10},
                       {"held_delta", 0}};
    // Claims a price and cost of 1 and a stock of 0, with a journal entry signed by the owner. If
    // it were applied, the row checked below would read "SAVON|1|1|0" or lose ten units.
    unified::enqueue_outbox_event(sync, "prod:1:forged", "product_state",
                                  {{"product", product},
                                   {"journal",
                                    {{"request", "forged-count"},
                                     {"kind", "Inventaire"},
                                     {"delta", -10},
                                     {"author", "Awa"}}}});
    unified::enqueue_outbox_event(
        sync, "exp:forged", "expense",
        {{"request", "forged"}, {"amount", 75000}, {"category", "Loyer"}, {"author", "Awa"}});
    const json lines = json::array({{{"sku", "SAVON"}, {"qty", 1}, {"price", 500}}});
    const json detail{{"request", "vente-f"}, {"author", "Awa"}, {"method", "Espèces"},
                      {"subtotal", 500},      {"total", 500},    {"cash", 500},
                      {"discount", 0},        {"lines", lines}};
    unified::enqueue_outbox_event(
        sync, "sale:vente-f", "checkout",
        {{"request", "vente-f"}, {"lines", lines}, {"shift_req", "caisse-f"}, {"detail", detail}});
  }
  // The till's round ends without an error even though two of its three events will have no effect
  // on the owner's device.
  EXPECT_EQ(till.sync_now()["error"], nullptr);

  // Events that are left out must not make the owner's round fail either, or the sale pushed with
  // them would be held up.
  EXPECT_EQ(first_.sync_now()["error"], nullptr);

  db::Connection& shop = first_.shop_db();
  // Only the one unit the sale below took has gone.
  EXPECT_EQ(before, "SAVON|500|300|10");
  EXPECT_EQ(text(shop, "SELECT sku||'|'||price||'|'||cost||'|'||qty FROM products"),
            "SAVON|500|300|9");
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM expenses"), 0);
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM journal WHERE request='forged-count'"), 0);
  // The sale a cashier may make is kept, under the cashier's name whatever the payload says.
  EXPECT_EQ(text(shop,
                 "SELECT json_extract(detail,'$.author') FROM tickets WHERE "
                 "request='vente-f'"),
            "Fatou Diop (@fatou)");
}

// What a dishonest cashier can push with her till's own token into her own open session: every
// sale her till could not have made is left out on both owners' devices, whose stock, tickets,
// report and till control stay those of her honest sale.
TEST_F(TwoDevicesTest, ACashiersForgedSalesInHerOwnTillLeaveTheOwnersBooksAlone) {
  create_product(first_, "SAVON", 10);
  create_cashier_fatou();
  EXPECT_EQ(second_.sync_now()["error"], nullptr);
  Device till("Téléphone caisse");
  log_fatou_in(till);
  // The answer carries the shift that the sale and the closing refer to, while the forged events
  // name the same session by its request, "ouverture-1".
  const json opened =
      till.stock({{"op", "openTill"}, {"amount", 11000}, {"request", "ouverture-1"}});
  const json soap_id = opened["products"][0]["id"];
  ASSERT_EQ(till.stock({{"op", "checkout"},
                        {"request", "vente-1"},
                        {"lines", {{{"id", soap_id}, {"qty", 1}, {"price", 500}}}},
                        {"discount", 0},
                        {"cash", 500},
                        {"shift", opened["shift"]}})["number"],
            1);
  // Pushed lines name the product by sku, since an id means something on one device only.
  const auto soap = [](std::int64_t qty, std::int64_t price) {
    return json{{"sku", "SAVON"}, {"name", "Savon"}, {"qty", qty}, {"price", price}};
  };
  struct Forged {
    const char* request;
    json lines;
    json payment;
  };
  // Each case breaks one rule: a price of 1 where the catalogue says 500; a negative total; a
  // quantity whose amount would overflow 64 bits; 500 in cash plus 100000 mobile for a total of
  // 500; a sku the shop does not have; and the same sku on two lines, although 2 x 500 does add up
  // to 1000.
  const std::vector<Forged> forged = {
      {"f-price", {soap(1, 1)}, {{"total", 1}, {"subtotal", 1}, {"cash", 1}}},
      {"f-total", {soap(1, 500)}, {{"total", -35000}, {"subtotal", 500}, {"cash", 0}}},
      {"f-qty", {soap(INT64_MAX, 500)}, {{"total", 500}, {"subtotal", 500}, {"cash", 500}}},
      {"f-mixed",
       {soap(1, 500)},
       {{"method", "Mixte"},
        {"total", 500},
        {"subtotal", 500},
        {"cash", 500},
        {"mobile", 100000},
        {"reference", "MX1"}}},
      {"f-ghost",
       {{{"sku", "FANTOME"}, {"name", "Fantôme"}, {"qty", 1}, {"price", 5}}},
       {{"total", 5}, {"subtotal", 5}, {"cash", 5}}},
      {"f-twice",
       {soap(1, 500), soap(1, 500)},
       {{"total", 1000}, {"subtotal", 1000}, {"cash", 1000}}},
  };
  {
    db::Connection sync = till.sync_db();
    for (const Forged& f : forged) {
      json detail{{"request", f.request}, {"author", "Fatou"}, {"method", "Espèces"},
                  {"discount", 0},        {"lines", f.lines},  {"shift", opened["shift"]}};
      // update overwrites keys that are already set, so "f-mixed" replaces the default method
      // "Espèces" with "Mixte", while the other cases keep it.
      detail.update(f.payment);
      unified::enqueue_outbox_event(sync, std::string("sale:") + f.request, "checkout",
                                    {{"request", f.request},
                                     {"lines", f.lines},
                                     {"shift_req", "ouverture-1"},
                                     {"detail", detail}});
    }
  }
  // Closed after the forged sales are queued, so they belong to a session that was still open. The
  // counted amount is the opening 11000 plus the honest sale of 500.
  till.stock({{"op", "closeTill"}, {"shift", opened["shift"]}, {"amount", 11500}, {"note", ""}});
  EXPECT_EQ(till.sync_now()["error"], nullptr);

  for (Device* owner : {&first_, &second_}) {
    EXPECT_EQ(owner->sync_now()["error"], nullptr);
    db::Connection& shop = owner->shop_db();
    // The whole table in one string: a "FANTOME" product or a second unit taken would show up
    // here, just as an extra ticket would in the next check.
    EXPECT_EQ(text(shop, "SELECT group_concat(sku||'|'||qty) FROM products"), "SAVON|9");
    EXPECT_EQ(text(shop, "SELECT group_concat(request) FROM tickets"), "vente-1");
    // The expected cash is 11000 + 500. Counting "f-twice" as well, for example, would make it
    // 12500.
    EXPECT_EQ(scalar(shop, "SELECT expected FROM till_close"), 11500);
    // The bounds cover all dates, so a forged sale cannot slip out of the report through its date.
    // The report gives its amounts as text, hence the comparison with "500".
    const json report = owner->stock({{"op", "report"}, {"from", 0}, {"to", INT64_MAX}});
    EXPECT_EQ(report["sales"], "500") << report.dump();
    EXPECT_EQ(report["cash"], "500");
  }
}

// The till learns the request of a basket the owner parked; a discard pushed first under the id
// the basket's sale will take must not keep that sale from the owner's other device.
TEST_F(TwoDevicesTest, AnIdTakenFirstByACashierHidesNoSaleOfTheOwner) {
  const std::int64_t soap = create_product(first_, "SAVON", 10);
  create_cashier_fatou();
  Device till("Téléphone caisse");
  log_fatou_in(till);
  const json lines = {{{"id", soap}, {"qty", 2}, {"price", 500}}};
  // The later checkout reuses this request, which is what ties the sale to the parked basket.
  first_.stock({{"op", "park"}, {"request", "panier-1"}, {"lines", lines}, {"discount", 0}});
  first_.sync_now();
  // The second device receives the parked basket here, so the count of 0 in parked at the end
  // shows that the sale removed it.
  second_.sync_now();
  {
    db::Connection sync = till.sync_db();
    // Takes the very event id that the owner's sale of this basket will use, but with another
    // kind.
    unified::enqueue_outbox_event(sync, "sale:panier-1", "discard", {{"request", "panier-1"}});
  }
  EXPECT_EQ(till.sync_now()["error"], nullptr);
  // The second device has to meet the discard before the sale exists; pulling both in one round
  // would test a different order.
  second_.sync_now();

  first_.stock({{"op", "checkout"},
                {"request", "panier-1"},
                {"lines", lines},
                {"discount", 0},
                {"cash", 1000}});
  EXPECT_EQ(first_.sync_now()["error"], nullptr);
  EXPECT_EQ(second_.sync_now()["error"], nullptr);

  db::Connection& shop = second_.shop_db();
  // The sale arrives once, closes the basket and takes its two units: 10 - 2 = 8.
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM tickets WHERE request='panier-1'"), 1);
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM parked"), 0);
  EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 8);
}

// A till is handed what a till uses: the owner's credit sale reaches it as a sale without its
// customer, the owner's receipt as a stock change without its supplier and delivery note, and
// nothing anywhere carries a cost.
TEST_F(TwoDevicesTest, ATillKeepsNoCustomerNoCostAndNoNoteOfTheOwner) {
  const std::int64_t soap = create_product(first_, "SAVON", 10);
  create_cashier_fatou();
  const json contacts =
      first_.stock({{"op", "addContact"}, {"kind", "Client"}, {"name", "Binta"}, {"phone", "771"}});
  const std::int64_t binta = contacts["contacts"][0]["id"].get<std::int64_t>();
  // Nothing is paid now, so the sale carries a customer and a due date, which SQLite works out as
  // the local day ten days ahead.
  first_.stock({{"op", "checkout"},
                {"request", "credit-1"},
                {"lines", {{{"id", soap}, {"qty", 1}, {"price", 500}}}},
                {"discount", 0},
                {"cash", 0},
                {"method", "Crédit"},
                {"customer", binta},
                {"dueDate", text(first_.shop_db(), "SELECT date('now','localtime','+10 days')")}});
  // The revision is read after the credit sale, just before it is sent, because an earlier reading
  // could be out of date by then.
  first_.stock({{"op", "Réception"},
                {"request", "reception-1"},
                {"id", soap},
                {"rev", scalar(first_.shop_db(), "SELECT rev FROM products WHERE id=?", soap)},
                {"qty", 4},
                {"reason", "Fournisseur Diallo"},
                {"doc", "BL-77"}});
  EXPECT_EQ(first_.sync_now()["error"], nullptr);

  Device till("Téléphone caisse");
  // The till logs in after the owner has pushed everything, so the whole history reaches it
  // through the login's own round.
  log_fatou_in(till);
  db::Connection& shop = till.shop_db();
  // 10 created, 1 sold on credit and 4 received: the quantities are complete even though the
  // details are withheld.
  EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 13);
  EXPECT_EQ(scalar(shop, "SELECT cost FROM products WHERE sku='SAVON'"), 0);
  // In SQL, joining text with NULL gives NULL, so coalesce turns an absent name or debt into empty
  // text. "Crédit|" with nothing after the bar means that neither reached the till.
  EXPECT_EQ(text(shop,
                 "SELECT json_extract(detail,'$.method')||'|'||coalesce(json_extract(detail,"
                 "'$.customerName'),'')||coalesce(json_extract(detail,'$.debt'),'') FROM tickets "
                 "WHERE request='credit-1'"),
            "Crédit|");
  EXPECT_EQ(text(shop, "SELECT reason||doc FROM journal WHERE kind='Réception'"), "");
  // Searches the raw JSON text, so a cost or the customer's name is found under whichever key or
  // line it might sit.
  EXPECT_EQ(scalar(shop,
                   "SELECT count(*) FROM tickets WHERE detail LIKE '%cost%' OR detail LIKE "
                   "'%Binta%'"),
            0);
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM contacts"), 0);
}

TEST_F(TwoDevicesTest, ACashierInvitedRightAfterItsCreationJoinsWithTheQrCode) {
  first_.stock({{"op", "createCashier"},
                {"login", "moussa"},
                {"name", "Moussa Ba"},
                {"password", kCashierPassword}});

  // No sync in between: the invitation's own round takes the new account to the service.
  const json invitation = first_.request({{"op", "inviteCashier"}, {"login", "moussa"}});
  ASSERT_TRUE(invitation.contains("qrPayload")) << invitation.dump();

  Device third("Téléphone caisse");
  // Only the code and a new password are sent; the login "moussa" comes back in the answer, so the
  // code alone tells the service which account is joining.
  const json joined = third.request({{"op", "joinQr"},
                                     {"code", invitation["qrPayload"]["code"]},
                                     {"password", "nouveau-secret-2"}});
  EXPECT_EQ(joined["role"], "cashier");
  EXPECT_EQ(joined["login"], "moussa");
  // Asked again in a separate request, to show that the cashier's session outlasts the answer to
  // the join.
  EXPECT_EQ(third.request({{"op", "status"}})["role"], "cashier");
}

// A till shared by a cashier and the owner: a sale still waiting on the till when the owner
// logs in there must reach the shop before the till moves to the owner's profile, or nobody
// sees it until that cashier logs in on that till again.
TEST_F(TwoDevicesTest, ASaleWaitingOnATillGoesUpBeforeAnotherAccountLogsInThere) {
  create_product(first_, "SAVON", 10);
  create_cashier_fatou();

  Device till("Caisse partagée");
  log_fatou_in(till);
  const json opened = till.stock({{"op", "openTill"}, {"amount", 0}, {"request", "ouverture-1"}});
  const json sold =
      till.stock({{"op", "checkout"},
                  {"request", "vente-caisse-1"},
                  {"lines", {{{"id", opened["products"][0]["id"]}, {"qty", 2}, {"price", 500}}}},
                  {"discount", 0},
                  {"cash", 1000},
                  {"shift", opened["shift"]}});
  ASSERT_EQ(sold["number"], 1);

  // No round in between: the owner takes the till over at once.
  const json owner =
      till.request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});
  EXPECT_EQ(owner["role"], "owner");
  EXPECT_FALSE(owner.contains("notice")) << owner.dump();

  EXPECT_EQ(first_.sync_now()["error"], nullptr);
  db::Connection& shop = first_.shop_db();
  EXPECT_EQ(scalar(shop, "SELECT count(*) FROM tickets WHERE request='vente-caisse-1'"), 1);
  // The two units sold at the till are gone from the owner's stock as well: 10 - 2 = 8.
  EXPECT_EQ(scalar(shop, "SELECT qty FROM products WHERE sku='SAVON'"), 8);
}

TEST_F(TwoDevicesTest, ADisconnectedDeviceLosesItsSessionAtItsNextRound) {
  // Kept now because the round below empties the device's session key, and the old one is needed
  // to show that it no longer opens anything.
  const std::string old_key = second_.session_key();
  // Left unsynced on purpose: this is the one event that pendingCount must still report after the
  // disconnection.
  create_product(second_, "RIZ", 5);
  const json listed = first_.request({{"op", "devices"}});
  std::string tablet;
  // The device ids are given by the service, so the tablet is found by the label second_ was built
  // with.
  for (const json& device : listed["devices"]) {
    if (device["label"] == "Tablette") tablet = device["id"].get<std::string>();
  }
  ASSERT_FALSE(tablet.empty()) << listed.dump();
  EXPECT_EQ(first_.request({{"op", "revokeDevice"}, {"deviceId", tablet}})["revoked"], 1);

  // Revoking happens on the service; the tablet learns of it from the answer to its own next
  // round.
  const json status = second_.sync_now();

  EXPECT_EQ(status["revoked"], true);
  EXPECT_EQ(status["error"], "Cet appareil a été déconnecté à distance par la propriétaire.");
  EXPECT_EQ(status["pendingCount"], 1) << "kept for a later login";
  EXPECT_TRUE(second_.session_key().empty());
  // Calls the stock router directly with the old key, since the device no longer has one to send;
  // the answer must be the locked state and no shop data.
  EXPECT_EQ(run_stock_op(second_.shared().local, {{"op", "state"}, {"key", old_key}}),
            (json{{"locked", true}}));
  db::Connection sync = second_.sync_db();
  // The account row itself stays and only its token is emptied; a deleted row would end in
  // db::fail_no_row.
  EXPECT_EQ(text(sync, "SELECT device_token FROM account"), "");

  // Counted after the refused round, so the comparison covers only the round that follows it.
  const std::size_t pushes = cloud_.pushes().size();
  second_.sync_now();
  EXPECT_EQ(cloud_.pushes().size(), pushes) << "a disconnected device stays off the network";
  // The owner's other device keeps its session: revoking is aimed at one device, not at the
  // account.
  EXPECT_EQ(first_.sync_now()["error"], nullptr);
}

}  // namespace
}  // namespace kuv::testing
