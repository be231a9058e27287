#include "stock_pos/pos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kReplayRefusal =
    "Référence déjà encaissée avec des données différentes. Vérifiez le ticket avant toute "
    "nouvelle vente.";
const char* const kIntRefusal = "Indiquez un entier de 0 à 999 999 999.";

json line(std::int64_t id, std::int64_t qty, std::int64_t price) {
  return {{"id", id}, {"qty", qty}, {"price", price}};
}

json sale(const std::string& request, json lines, std::int64_t cash) {
  return {{"op", "checkout"},
          {"request", request},
          {"lines", std::move(lines)},
          {"discount", 0},
          {"cash", cash}};
}

// Products and contacts go straight into the tables, so that these tests only lean on the
// sale handler and the router in front of it.
class PosTest : public ShopTest {
 protected:
  PosTest() { set_up_owner(); }

  std::int64_t add_product(const std::string& sku, const std::string& name, std::int64_t qty,
                           std::int64_t price = 100, std::int64_t cost = 60,
                           std::int64_t reserved = 0) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,reserved) "
        "VALUES(?,?,'Divers','pièce',?,?,2,?,?)",
        sku, name, cost, price, qty, reserved);
    return conn().last_insert_rowid();
  }

  std::int64_t add_contact(const std::string& kind, const std::string& name) {
    conn().execute("INSERT INTO contacts(kind,name,phone) VALUES(?,?,'770000000')", kind, name);
    return conn().last_insert_rowid();
  }

  std::int64_t stock(std::int64_t id) { return scalar("SELECT qty FROM products WHERE id=?", id); }

  json ticket(std::int64_t number) {
    db::Statement st = conn().query("SELECT detail FROM tickets WHERE id=?", number);
    if (!st.step()) return json();
    return json::parse(st.text(0));
  }

  std::int64_t checkout(json payload) { return op(std::move(payload)).value("number", -1); }

  // Calls the handler itself, as the cashier session does, and answers the refusal's sentence.
  std::string pos_refusal(const json& payload, const std::string& author,
                          const std::optional<std::string>& owner_hash) {
    try {
      handle_pos_op(conn(), payload, author, owner_hash);
      ADD_FAILURE() << "accepted: " << payload.dump();
      return "";
    } catch (const Refusal& e) {
      return e.what();
    }
  }

  std::string sql_date(const std::string& modifier) {
    db::Statement st = conn().query("SELECT date('now','localtime',?)", modifier);
    EXPECT_TRUE(st.step());
    return st.text(0);
  }
};

TEST_F(PosTest, CheckoutStoresTicketLowersStockAndJournalsEachLine) {
  const std::int64_t soap = add_product("SAV", "Savon", 10, 100, 60);
  const std::int64_t rice = add_product("RIZ", "Riz", 8, 250, 200, 3);

  json answer = op(sale("r1", {line(soap, 2, 100), line(rice, 1, 250)}, 500));
  const std::int64_t number = answer.value("number", -1);
  ASSERT_EQ(number, 1);
  ASSERT_TRUE(answer["tickets"].is_array());
  EXPECT_EQ(answer["tickets"][0]["number"], 1);

  db::Statement st = conn().query("SELECT request,detail FROM tickets WHERE id=?", number);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "r1");
  const json expected = {{"author", "Awa"},
                         {"cash", 500},
                         {"change", 50},
                         {"discount", 0},
                         {"lines",
                          {{{"id", soap},
                            {"sku", "SAV"},
                            {"name", "Savon"},
                            {"unit", "pièce"},
                            {"qty", 2},
                            {"price", 100},
                            {"cost", 60},
                            {"discount", 0}},
                           {{"id", rice},
                            {"sku", "RIZ"},
                            {"name", "Riz"},
                            {"unit", "pièce"},
                            {"qty", 1},
                            {"price", 250},
                            {"cost", 200},
                            {"discount", 0}}}},
                         {"method", "Espèces"},
                         {"request", "r1"},
                         {"subtotal", 450},
                         {"total", 450}};
  EXPECT_EQ(st.text(1), expected.dump());

  EXPECT_EQ(stock(soap), 8);
  EXPECT_EQ(stock(rice), 7);
  EXPECT_EQ(scalar("SELECT rev FROM products WHERE id=?", soap), 2);

  struct JournalRow {
    std::int64_t product;
    std::int64_t delta, balance, held, cost;
  };
  const std::vector<JournalRow> rows = {{soap, -2, 8, 0, 60}, {rice, -1, 7, 3, 200}};
  db::Statement journal = conn().prepare(
      "SELECT request,product,kind,delta,balance,held,reason,doc,author,cost,sku,name,unit "
      "FROM journal ORDER BY id");
  for (const auto& row : rows) {
    ASSERT_TRUE(journal.step()) << row.product;
    EXPECT_EQ(journal.text(0), "pos:1:" + std::to_string(row.product));
    EXPECT_EQ(journal.int64(1), row.product);
    EXPECT_EQ(journal.text(2), "Vente");
    EXPECT_EQ(journal.int64(3), row.delta);
    EXPECT_EQ(journal.int64(4), row.balance);
    EXPECT_EQ(journal.int64(5), row.held);
    EXPECT_EQ(journal.text(6), "Caisse · V-000001");
    EXPECT_EQ(journal.text(7), "V-000001");
    EXPECT_EQ(journal.text(8), "Awa");
    EXPECT_EQ(journal.int64(9), row.cost);
    EXPECT_EQ(journal.text(12), "pièce");
  }
  EXPECT_FALSE(journal.step());
}

TEST_F(PosTest, ReplayAnswersTheStoredTicketOnlyForTheSameSale) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  const std::int64_t rice = add_product("RIZ", "Riz", 10);
  const json first = sale("r1", {line(soap, 2, 100)}, 500);
  ASSERT_EQ(checkout(first), 1);
  ASSERT_EQ(checkout(sale("r2", {line(rice, 1, 100)}, 100)), 2);

  struct Case {
    const char* name;
    json payload;
    bool same;
  };
  json explicit_cash = first;
  explicit_cash["method"] = "Espèces";
  json number_method = first;
  number_method["method"] = 5;
  json more_qty = first;
  more_qty["lines"][0]["qty"] = 3;
  json other_price = first;
  other_price["lines"][0]["price"] = 101;
  json more_cash = first;
  more_cash["cash"] = 600;
  json extra_line = first;
  extra_line["lines"].push_back(line(rice, 1, 100));
  json no_discount = first;
  no_discount.erase("discount");
  json with_shift = first;
  with_shift["shift"] = 4;
  json mixed = first;
  mixed["method"] = "Mixte";
  const std::vector<Case> cases = {
      {"identical", first, true},
      {"method named Espèces", explicit_cash, true},
      {"method not a text", number_method, true},
      {"other quantity", more_qty, false},
      {"other price", other_price, false},
      {"other cash", more_cash, false},
      {"extra line", extra_line, false},
      {"discount absent", no_discount, false},
      {"shift sent", with_shift, false},
      {"other method", mixed, false},
  };
  for (const auto& c : cases) {
    const std::string before = dump_tables();
    if (c.same) {
      EXPECT_EQ(checkout(c.payload), 1) << c.name;
    } else {
      EXPECT_EQ(op_refusal(c.payload), kReplayRefusal) << c.name;
    }
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
  EXPECT_EQ(stock(soap), 8);

  // The same sale rung up by someone else is not a retry of the first.
  EXPECT_EQ(pos_refusal(first, "Binta (@binta)", std::string(kOwnerName)), kReplayRefusal);

  for (const char* other_op : {"park", "discard"}) {
    json payload = first;
    payload["op"] = other_op;
    EXPECT_EQ(op_refusal(payload), kReplayRefusal) << other_op;
  }
}

TEST_F(PosTest, ReplayComparesReferencesUpperCasedAndDueDatesAsSent) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  const std::int64_t client = add_contact("Client", "Fatou");
  json mixed = sale("r-mixte", {line(soap, 2, 100)}, 50);
  mixed["method"] = "Mixte";
  mixed["mobile"] = 150;
  mixed["reference"] = "ab-12";
  const std::int64_t mixed_number = checkout(mixed);
  ASSERT_EQ(mixed_number, 1);

  const std::string due = sql_date("+10 days");
  json credit = sale("r-credit", {line(soap, 1, 100)}, 0);
  credit["method"] = "Crédit";
  credit["customer"] = client;
  credit["dueDate"] = due;
  ASSERT_EQ(checkout(credit), 2);

  json spaced = mixed;
  spaced["reference"] = " Ab-12 ";
  EXPECT_EQ(checkout(spaced), mixed_number);
  json other_reference = mixed;
  other_reference["reference"] = "AB-13";
  EXPECT_EQ(op_refusal(other_reference), kReplayRefusal);
  json other_mobile = mixed;
  other_mobile["mobile"] = 149;
  EXPECT_EQ(op_refusal(other_mobile), kReplayRefusal);

  EXPECT_EQ(checkout(credit), 2);
  json other_due = credit;
  other_due["dueDate"] = sql_date("+11 days");
  EXPECT_EQ(op_refusal(other_due), kReplayRefusal);
  json other_customer = credit;
  other_customer["customer"] = add_contact("Client", "Moussa");
  EXPECT_EQ(op_refusal(other_customer), kReplayRefusal);

  EXPECT_EQ(stock(soap), 7);
}

TEST_F(PosTest, ParkReplacesTheBasketAndCheckoutRemovesIt) {
  const std::int64_t soap = add_product("SAV", "Savon", 10, 100, 60);
  json park = {
      {"op", "park"}, {"request", "cart-1"}, {"lines", {line(soap, 1, 100)}}, {"discount", 0}};
  EXPECT_EQ(op(park).value("number", -1), 0);
  park["lines"][0]["qty"] = 3;
  park["discount"] = 20;
  json answer = op(park);
  EXPECT_EQ(answer.value("number", -1), 0);

  ASSERT_EQ(scalar("SELECT count(*) FROM parked"), 1);
  db::Statement st = conn().query("SELECT detail FROM parked WHERE request='cart-1'");
  ASSERT_TRUE(st.step());
  const json expected = {{"author", "Awa"},
                         {"discount", 20},
                         {"lines",
                          {{{"id", soap},
                            {"sku", "SAV"},
                            {"name", "Savon"},
                            {"unit", "pièce"},
                            {"qty", 3},
                            {"price", 100},
                            {"cost", 60}}}},
                         {"request", "cart-1"},
                         {"subtotal", 300}};
  EXPECT_EQ(st.text(0), expected.dump());
  ASSERT_EQ(answer["parked"].size(), 1u);
  EXPECT_EQ(answer["parked"][0], expected);
  EXPECT_EQ(stock(soap), 10) << "parking holds no stock";

  EXPECT_EQ(checkout(sale("cart-1", {line(soap, 3, 100)}, 300)), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM parked"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tickets"), 1);
  EXPECT_EQ(stock(soap), 7);
}

TEST_F(PosTest, DiscardRecordsWhoAndHowMuch) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  op({{"op", "park"}, {"request", "cart-1"}, {"lines", {line(soap, 3, 100)}}, {"discount", 50}});
  op({{"op", "park"}, {"request", "cart-2"}, {"lines", {line(soap, 1, 100)}}, {"discount", 0}});

  // The basket's author is not what is recorded: the row names whoever threw it away.
  EXPECT_EQ(handle_pos_op(conn(), {{"op", "discard"}, {"request", "cart-1"}}, "Binta (@binta)",
                          std::nullopt),
            0);
  db::Statement st = conn().prepare("SELECT author,amount FROM discarded");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "Binta (@binta)");
  EXPECT_EQ(st.int64(1), 250);
  EXPECT_FALSE(st.step());
  EXPECT_EQ(scalar("SELECT count(*) FROM parked WHERE request='cart-1'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM parked WHERE request='cart-2'"), 1);

  const std::string before = dump_tables();
  EXPECT_EQ(op({{"op", "discard"}, {"request", "nothing-here"}}).value("number", -1), 0);
  EXPECT_EQ(dump_tables(), before);
  EXPECT_EQ(stock(soap), 10);
}

TEST_F(PosTest, RefusalsLeaveTheShopUnchanged) {
  const std::int64_t soap = add_product("SAV", "Savon", 5, 100, 60, 2);
  const std::int64_t rice = add_product("RIZ", "Riz", 10, 250);
  const std::int64_t free_item = add_product("GRA", "Gratuit", 10, 0);
  const std::int64_t archived = add_product("OLD", "Ancien", 10);
  conn().execute("UPDATE products SET archived=1 WHERE id=?", archived);
  const std::int64_t dear = add_product("OR", "Or", 10, 999'999'999);
  const std::int64_t client = add_contact("Client", "Fatou");
  const std::int64_t supplier = add_contact("Fournisseur", "Grossiste");

  json used = sale("r-used", {line(rice, 1, 250)}, 250);
  used["method"] = "Mobile Money";
  used["reference"] = "MM-1";
  ASSERT_EQ(checkout(used), 1);

  const std::string yesterday = sql_date("-1 day");
  const std::string later = sql_date("+7 days");
  json too_many = json::array();
  for (int i = 0; i < 201; ++i) too_many.push_back(line(soap, 1, 100));

  // Each case is a merge patch on a valid one-line cash sale (null removes a key).
  const json base = sale("r-new", {line(soap, 1, 100)}, 1000);
  struct Case {
    const char* name;
    json patch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"request absent", {{"request", nullptr}}, "Champ obligatoire manquant (request)."},
      {"no lines", {{"lines", json::array()}}, "Le panier doit contenir de 1 à 200 références."},
      {"201 lines", {{"lines", too_many}}, "Le panier doit contenir de 1 à 200 références."},
      {"lines not an array", {{"lines", "x"}}, "Le panier doit contenir de 1 à 200 références."},
      {"zero quantity", {{"lines", {line(soap, 0, 100)}}}, "Quantité nulle ou article en double."},
      {"same product twice",
       {{"lines", {line(soap, 1, 100), line(rice, 1, 250), line(soap, 1, 100)}}},
       "Quantité nulle ou article en double."},
      {"unknown product", {{"lines", {line(9999, 1, 100)}}}, "Article indisponible."},
      {"archived product", {{"lines", {line(archived, 1, 100)}}}, "Article indisponible."},
      {"more than available",
       {{"lines", {line(soap, 4, 100)}}},
       "Savon : seulement 3 disponible(s)."},
      {"price changed",
       {{"lines", {line(soap, 1, 90)}}},
       "Savon : prix modifié ou nul. Retirez puis ajoutez l’article."},
      {"price zero in catalogue",
       {{"lines", {line(free_item, 1, 0)}}},
       "Gratuit : prix modifié ou nul. Retirez puis ajoutez l’article."},
      {"float quantity", {{"lines", {{{"id", soap}, {"qty", 1.0}, {"price", 100}}}}}, kIntRefusal},
      {"quantity as text",
       {{"lines", {{{"id", soap}, {"qty", "1"}, {"price", 100}}}}},
       kIntRefusal},
      {"price as text", {{"lines", {{{"id", soap}, {"qty", 1}, {"price", "100"}}}}}, kIntRefusal},
      {"line not an object", {{"lines", {5}}}, kIntRefusal},
      {"total above the limit",
       {{"lines", {line(dear, 1, 999'999'999), line(soap, 1, 100)}}},
       "Total trop élevé."},
      {"discount absent", {{"discount", nullptr}}, kIntRefusal},
      {"discount equal to subtotal",
       {{"discount", 100}},
       "La remise doit être inférieure au sous-total."},
      {"cash absent", {{"cash", nullptr}}, kIntRefusal},
      {"cash short", {{"cash", 99}}, "Espèces insuffisantes."},
      {"unknown method", {{"method", "Carte"}}, "Paiement inconnu."},
      {"method not a text", {{"method", 3}}, "Paiement inconnu."},
      {"wrong approval",
       {{"discount", 10}, {"approval", "mot-de-passe-2"}},
       "Mot de passe du gérant incorrect."},
      {"approval not a text",
       {{"discount", 10}, {"approval", 12}},
       "Mot de passe du gérant incorrect."},
      {"customer unknown", {{"customer", 9999}}, "Choisissez un client enregistré."},
      {"customer a supplier", {{"customer", supplier}}, "Choisissez un client enregistré."},
      {"customer as text", {{"customer", "Fatou"}}, kIntRefusal},
      {"credit without customer",
       {{"method", "Crédit"}, {"cash", 0}, {"dueDate", later}},
       kIntRefusal},
      {"credit without due date",
       {{"method", "Crédit"}, {"cash", 0}, {"customer", client}},
       "Champ obligatoire manquant (dueDate)."},
      {"credit due yesterday",
       {{"method", "Crédit"}, {"cash", 0}, {"customer", client}, {"dueDate", yesterday}},
       "Vérifiez l’échéance et l’acompte."},
      {"credit due on 30 February",
       {{"method", "Crédit"}, {"cash", 0}, {"customer", client}, {"dueDate", "2027-02-30"}},
       "Vérifiez l’échéance et l’acompte."},
      {"credit due date not ten characters",
       {{"method", "Crédit"}, {"cash", 0}, {"customer", client}, {"dueDate", "2027-3-01"}},
       "Vérifiez l’échéance et l’acompte."},
      {"credit deposit equal to total",
       {{"method", "Crédit"}, {"cash", 100}, {"customer", client}, {"dueDate", later}},
       "Vérifiez l’échéance et l’acompte."},
      {"mixed with no cash part",
       {{"method", "Mixte"}, {"cash", 0}, {"mobile", 100}, {"reference", "MX-1"}},
       "Les deux règlements doivent couvrir exactement le total."},
      {"mixed not adding up",
       {{"method", "Mixte"}, {"cash", 40}, {"mobile", 50}, {"reference", "MX-1"}},
       "Les deux règlements doivent couvrir exactement le total."},
      {"mixed without mobile",
       {{"method", "Mixte"}, {"cash", 40}, {"reference", "MX-1"}},
       kIntRefusal},
      {"mixed with a used reference",
       {{"method", "Mixte"}, {"cash", 40}, {"mobile", 60}, {"reference", "mm-1"}},
       "Référence Mobile Money déjà utilisée."},
      {"mobile money above total",
       {{"method", "Mobile Money"}, {"cash", 150}, {"reference", "M2"}},
       "Vérifiez le montant exact et la référence Mobile Money."},
      {"mobile money below total",
       {{"method", "Mobile Money"}, {"cash", 50}, {"reference", "M2"}},
       "Espèces insuffisantes."},
      {"mobile money without reference",
       {{"method", "Mobile Money"}, {"cash", 100}},
       "Champ obligatoire manquant (reference)."},
      {"reference of 65 bytes",
       {{"method", "Mobile Money"}, {"cash", 100}, {"reference", std::string(65, 'A')}},
       "Vérifiez le montant exact et la référence Mobile Money."},
      {"reference with a space",
       {{"method", "Mobile Money"}, {"cash", 100}, {"reference", "A 1"}},
       "Vérifiez le montant exact et la référence Mobile Money."},
      {"reference with an accent",
       {{"method", "Mixte"}, {"cash", 40}, {"mobile", 60}, {"reference", "réf1"}},
       "Vérifiez le montant exact et la référence Mobile Money."},
      {"mobile money with a used reference",
       {{"method", "Mobile Money"}, {"cash", 100}, {"reference", "mm-1"}},
       "Référence Mobile Money déjà utilisée."},
      {"park with discount equal to subtotal",
       {{"op", "park"}, {"discount", 100}},
       "La remise doit être inférieure au sous-total."},
      {"park of an empty basket",
       {{"op", "park"}, {"lines", json::array()}},
       "Le panier doit contenir de 1 à 200 références."},
  };
  for (const auto& c : cases) {
    json payload = base;
    payload.merge_patch(c.patch);
    const std::string before = dump_tables();
    EXPECT_EQ(op_refusal(payload), c.expected) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
  EXPECT_EQ(clock_.slept(), 2 * kWrongPasswordDelay);
}

TEST_F(PosTest, TwoHundredLinesAreAccepted) {
  json lines = json::array();
  for (int i = 0; i < 200; ++i) {
    lines.push_back(
        line(add_product("P" + std::to_string(i), "Article " + std::to_string(i), 1), 1, 100));
  }
  EXPECT_EQ(checkout(sale("r-200", lines, 20'000)), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM journal WHERE kind='Vente'"), 200);
  EXPECT_EQ(scalar("SELECT sum(qty) FROM products"), 0);
}

TEST_F(PosTest, DiscountIsApprovedAndSharedByCumulativeCuts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> lines;  // qty, price
    std::int64_t discount;
    std::vector<std::int64_t> shares;
  };
  const std::vector<Case> cases = {
      {"three equal lines", {{1, 100}, {1, 100}, {1, 100}}, 100, {33, 33, 34}},
      {"one unit off", {{1, 100}, {1, 100}, {1, 100}}, 1, {0, 0, 1}},
      {"weighted by amount", {{3, 50}, {1, 700}, {2, 25}}, 99, {16, 77, 6}},
      {"near the subtotal", {{1, 2}, {1, 1}}, 2, {1, 1}},
  };
  int request = 0;
  for (const auto& c : cases) {
    json lines = json::array();
    std::int64_t subtotal = 0;
    for (const auto& [qty, price] : c.lines) {
      lines.push_back(
          line(add_product("S" + std::to_string(++request), "Article", 10, price), qty, price));
      subtotal += qty * price;
    }
    json payload = sale("r-" + std::to_string(request), lines, subtotal - c.discount);
    payload["discount"] = c.discount;
    payload["approval"] = kOwnerPassword;
    const std::int64_t number = checkout(payload);
    const json detail = ticket(number);
    ASSERT_TRUE(detail.is_object()) << c.name;
    EXPECT_EQ(detail["total"], subtotal - c.discount) << c.name;
    EXPECT_EQ(detail["change"], 0) << c.name;
    std::vector<std::int64_t> shares;
    for (const auto& l : detail["lines"]) shares.push_back(l["discount"].get<std::int64_t>());
    EXPECT_EQ(shares, c.shares) << c.name;
    EXPECT_FALSE(detail.contains("approval")) << c.name;
  }
  EXPECT_EQ(clock_.slept(), 0ms);
}

TEST_F(PosTest, ApprovalLongerThanAPasswordCountsAsWrong) {
  // Even a hash made from those very 257 bytes does not let them through.
  const std::string long_password(257, 'a');
  conn().execute("UPDATE owner SET hash=?", hash_password(long_password));
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  json payload = sale("r1", {line(soap, 1, 100)}, 90);
  payload["discount"] = 10;
  payload["approval"] = long_password;
  EXPECT_EQ(op_refusal(payload), "Mot de passe du gérant incorrect.");
  EXPECT_EQ(clock_.slept(), kWrongPasswordDelay);

  payload["approval"] = std::string(256, 'a');
  conn().execute("UPDATE owner SET hash=?", hash_password(std::string(256, 'a')));
  EXPECT_EQ(checkout(payload), 1);
}

TEST_F(PosTest, DamagedOwnerHashRefusesADiscountButNotAPlainSale) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  json payload = sale("r1", {line(soap, 1, 100)}, 90);
  payload["discount"] = 10;
  payload["approval"] = kOwnerPassword;
  EXPECT_EQ(handle_pos_op(conn(), sale("r0", {line(soap, 1, 100)}, 100), kOwnerName,
                          std::string("pas-un-hash")),
            1);
  EXPECT_EQ(pos_refusal(payload, kOwnerName, std::string("pas-un-hash")), "Profil invalide");
  EXPECT_EQ(clock_.slept(), 0ms);
}

TEST_F(PosTest, CreditSaleRecordsCustomerDueDateAndDebt) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  const std::int64_t client = add_contact("Client", "Fatou");
  const std::string today = sql_date("+0 days");
  json payload = sale("r1", {line(soap, 3, 100)}, 0);
  payload["method"] = "Crédit";
  payload["customer"] = client;
  payload["dueDate"] = today;
  const json detail = ticket(checkout(payload));
  EXPECT_EQ(detail["method"], "Crédit");
  EXPECT_EQ(detail["customer"], client);
  EXPECT_EQ(detail["customerName"], "Fatou");
  EXPECT_EQ(detail["dueDate"], today);
  EXPECT_EQ(detail["debt"], 300);
  EXPECT_EQ(detail["cash"], 0);
  EXPECT_EQ(detail["change"], 0);

  json deposit = sale("r2", {line(soap, 3, 100)}, 299);
  deposit["method"] = "Crédit";
  deposit["customer"] = client;
  deposit["dueDate"] = "2999-12-31";
  EXPECT_EQ(ticket(checkout(deposit))["debt"], 1);

  // A named customer on a cash sale is kept on the ticket too.
  json named = sale("r3", {line(soap, 1, 100)}, 100);
  named["customer"] = client;
  const json cash_detail = ticket(checkout(named));
  EXPECT_EQ(cash_detail["customerName"], "Fatou");
  EXPECT_FALSE(cash_detail.contains("debt"));
  EXPECT_EQ(stock(soap), 3);
}

TEST_F(PosTest, MobilePaymentsStoreTheReferenceUpperCased) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  json mixed = sale("r1", {line(soap, 2, 100)}, 120);
  mixed["method"] = "Mixte";
  mixed["mobile"] = 80;
  mixed["reference"] = "om.4521_x";
  const json mixed_detail = ticket(checkout(mixed));
  EXPECT_EQ(mixed_detail["method"], "Mixte");
  EXPECT_EQ(mixed_detail["reference"], "OM.4521_X");
  EXPECT_EQ(mixed_detail["mobile"], 80);
  EXPECT_EQ(mixed_detail["change"], 0);

  json mobile = sale("r2", {line(soap, 1, 100)}, 100);
  mobile["method"] = "Mobile Money";
  mobile["reference"] = std::string(64, 'w');
  const json mobile_detail = ticket(checkout(mobile));
  EXPECT_EQ(mobile_detail["method"], "Mobile Money");
  EXPECT_EQ(mobile_detail["reference"], std::string(64, 'W'));
  EXPECT_FALSE(mobile_detail.contains("mobile"));
}

TEST_F(PosTest, CashierSaleCarriesTheShiftAndNoCustomer) {
  const std::int64_t soap = add_product("SAV", "Savon", 10);
  const std::string cashier = "Binta (@binta)";
  json with_shift = sale("r1", {line(soap, 1, 100)}, 100);
  with_shift["shift"] = 7;
  ASSERT_EQ(handle_pos_op(conn(), with_shift, cashier, std::nullopt), 1);
  EXPECT_EQ(ticket(1)["shift"], 7);
  EXPECT_EQ(ticket(1)["author"], cashier);
  EXPECT_EQ(handle_pos_op(conn(), with_shift, cashier, std::nullopt), 1) << "replay";

  ASSERT_EQ(handle_pos_op(conn(), sale("r2", {line(soap, 1, 100)}, 100), cashier, std::nullopt), 2);
  ASSERT_TRUE(ticket(2).contains("shift"));
  EXPECT_TRUE(ticket(2)["shift"].is_null());

  const std::int64_t client = add_contact("Client", "Fatou");
  json named = sale("r3", {line(soap, 1, 100)}, 100);
  named["customer"] = client;
  json credit = sale("r4", {line(soap, 1, 100)}, 0);
  credit["method"] = "Crédit";
  json discounted = sale("r5", {line(soap, 1, 100)}, 100);
  discounted["discount"] = 10;
  discounted["approval"] = kOwnerPassword;
  struct Case {
    const char* name;
    json payload;
    const char* expected;
  };
  for (const auto& c :
       {Case{"customer", named, "Crédit et fiches clients réservés à la propriétaire."},
        Case{"credit", credit, "Crédit et fiches clients réservés à la propriétaire."},
        Case{"discount", discounted, "Profil invalide"}}) {
    const std::string before = dump_tables();
    EXPECT_EQ(pos_refusal(c.payload, cashier, std::nullopt), c.expected) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

TEST_F(PosTest, DueDateMustBeARealDateFromToday) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {sql_date("+0 days"), true},
      {sql_date("+1 day"), true},
      {"2999-12-31", true},
      {sql_date("-1 day"), false},
      {"2027-02-30", false},
      {"2028-02-29", true},
      {"2027-02-29", false},
      {"2027-3-01", false},
      {"2027-03-01 ", false},
      {"2027-03-01T00:00", false},
      {"", false},
      {"demain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_due_date(conn(), c.text), c.valid) << c.text;
}

TEST(PosHelpers, ReferenceCharacters) {
  struct Case {
    std::string text;
    bool bad;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._", false}, {"", false},    {"A B", true}, {"A/B", true},
      {"É1", true},         {"A\tB", true}, {"A+B", true}, {std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(reference_has_bad_char(c.text), c.bad) << c.text;
}

TEST(PosHelpers, CartLinesDifferOnIdQuantityAndPriceOnly) {
  const json stored = {{{"id", 1}, {"qty", 2}, {"price", 100}, {"name", "Savon"}, {"discount", 3}},
                       {{"id", 2}, {"qty", 1}, {"price", 50}}};
  struct Case {
    const char* name;
    json sent;
    bool differ;
  };
  const std::vector<Case> cases = {
      {"same keys",
       {{{"id", 1}, {"qty", 2}, {"price", 100}}, {{"id", 2}, {"qty", 1}, {"price", 50}}},
       false},
      {"other order",
       {{{"id", 2}, {"qty", 1}, {"price", 50}}, {{"id", 1}, {"qty", 2}, {"price", 100}}},
       true},
      {"other quantity",
       {{{"id", 1}, {"qty", 3}, {"price", 100}}, {{"id", 2}, {"qty", 1}, {"price", 50}}},
       true},
      {"other price",
       {{{"id", 1}, {"qty", 2}, {"price", 100}}, {{"id", 2}, {"qty", 1}, {"price", 51}}},
       true},
      {"price absent", {{{"id", 1}, {"qty", 2}}, {{"id", 2}, {"qty", 1}, {"price", 50}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cart_lines_differ(stored, c.sent), c.differ) << c.name;
  EXPECT_FALSE(cart_lines_differ(json{{{"id", 1}}}, json{{{"id", 1}, {"qty", nullptr}}}))
      << "an absent key equals an absent or null key";
}

}  // namespace
}  // namespace kuv::testing
