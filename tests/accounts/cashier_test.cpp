/*
 * Exercises the shop as a cashier sees it: logging in, the filtered state, opening and closing a
 * till, and selling under the cashier's own label. SetUp works as the owner to create two cashiers
 * and two products, then logs in as the first, and from then on op acts as whoever logged in last
 * because login replaces key_. Products, tickets and baskets are often inserted by SQL, so that a
 * test can hold records a cashier could not create by request. Sales need a till opened before
 * them, whose shift number is passed along. Refusals are checked by their sentence and, where data
 * could have changed, by comparing table dumps.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/password.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// One sentence covers three causes, so the answer does not tell an unknown login from a disabled
// account or a wrong password.
const char* const kLoginRefusal = "Identifiant ou mot de passe incorrect, ou compte désactivé.";
const char* const kPassword1 = "caisse-secret-1";
const char* const kPassword2 = "caisse-secret-2";
// The name followed by the stored login. It reads "@caisse1" although SetUp types "Caisse1",
// because the login is folded to lower case. Tickets and baskets are matched to their cashier by
// this text.
const char* const kLabel1 = "Caisse 1 (@caisse1)";
const char* const kLabel2 = "Caisse 2 (@caisse2)";
const char* const kReserved = "Accès réservé à la propriétaire.";

class CashierTest : public ShopTest {
 protected:
  // Order matters: creating cashiers is reserved to the owner, so both must exist before the login
  // at the end replaces the owner's key.
  void SetUp() override {
    set_up_owner();
    op({{"op", "createCashier"},
        {"login", "Caisse1"},
        {"name", "Caisse 1"},
        {"password", kPassword1}});
    op({{"op", "createCashier"},
        {"login", "caisse2"},
        {"name", "Caisse 2"},
        {"password", kPassword2}});
    // Ten in stock, price 500, cost 300 and three reserved, so a cashier is shown seven.
    soap_ = insert_product("SAV-1", "savon", 10, 500, 300, 3);
    rice_ = insert_product("RIZ-5", "Riz 5 kg", 20, 4000, 3500);
    login("caisse1", kPassword1);
  }

  // Switches the device to another cashier. The assertion ends only this helper on failure, not
  // the test that called it.
  void login(const std::string& who, const std::string& password) {
    key_ = run({{"op", "login"}, {"role", "cashier"}, {"login", who}, {"password", password}})
               .value("key", "");
    ASSERT_NE(key_, "") << who;
  }

  std::int64_t insert_product(const std::string& sku, const std::string& name, std::int64_t qty,
                              std::int64_t price, std::int64_t cost, std::int64_t reserved = 0,
                              int archived = 0) {
    // Cost and price are bound in the opposite order to the parameters; keep the two lists in step
    // when adding a column. The threshold is fixed at 2. Writing straight to the table leaves the
    // journal empty, which the state test relies on.
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,reserved,archived) "
        "VALUES(?,?,'Divers','pièce',?,?,2,?,?,?)",
        sku, name, cost, price, qty, reserved, archived);
    std::int64_t id = conn().last_insert_rowid();
    // The sku is stored as a code too, yet the state leaves it out of the codes it shows.
    conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", sku, id);
    return id;
  }

  // The detail is stored as given, so a test can choose the author freely or leave fields out.
  void insert_ticket(const std::string& request, const json& detail) {
    conn().execute("INSERT INTO tickets(request,detail) VALUES(?,?)", request, detail.dump());
  }
  void insert_parked(const std::string& request, const json& detail) {
    conn().execute("INSERT INTO parked(request,detail) VALUES(?,?)", request, detail.dump());
  }

  std::int64_t open_till(std::int64_t amount = 5000) {
    // Uses a fresh request each time, so a second opening is not taken for a repeat of the first.
    // The shift returned must accompany later sales and the closing.
    json state = op({{"op", "openTill"}, {"amount", amount}, {"request", next_request()}});
    return state["shift"].get<std::int64_t>();
  }

  // What a till sends for an article. It has no cost, which the cashier does not know.
  json line(std::int64_t id, std::int64_t qty, std::int64_t price) {
    return json{{"id", id}, {"qty", qty}, {"price", price}};
  }

  // Returns the first column of the first row as an integer, so it also serves to read a quantity
  // or an amount. The query must yield a row.
  std::int64_t count(const std::string& sql) {
    db::Statement st = conn().prepare(sql);
    st.step();
    return st.int64(0);
  }

  std::int64_t soap_ = 0;
  std::int64_t rice_ = 0;
};

TEST_F(CashierTest, LoginAnswersTheLabelWhateverTheCaseTyped) {
  json answer =
      run({{"op", "login"}, {"role", "cashier"}, {"login", "CAISSE1"}, {"password", kPassword1}});
  EXPECT_EQ(answer["name"], kLabel1);
  EXPECT_EQ(answer["role"], "cashier");
  EXPECT_EQ(answer["key"].get<std::string>().size(), 64u);
  // A successful login is not slowed; the test clock counts the pauses asked for.
  EXPECT_EQ(clock_.slept(), milliseconds(0));
}

TEST_F(CashierTest, FailedLoginsShareSentenceAndPause) {
  // Without a role the login is the owner's, needed here because disabling an account is reserved
  // to her.
  key_ = run({{"op", "login"}, {"password", kOwnerPassword}})["key"];
  op({{"op", "disableCashier"}, {"login", "caisse2"}});

  struct Case {
    const char* name;
    const char* login;
    const char* password;
  };
  // The disabled account is tried with its correct password, so only its state can refuse it. The
  // last case adds a blank on both sides of a correct password, which must not be trimmed.
  const std::vector<Case> cases = {
      {"unknown login", "inconnu", kPassword1},
      {"disabled account", "caisse2", kPassword2},
      {"wrong password", "caisse1", kPassword2},
      {"password with blanks", "caisse1", " caisse-secret-1 "},
  };
  for (const Case& c : cases) {
    // Pauses and checks add up over the whole test, so each case measures the difference from its
    // own start.
    const milliseconds before = clock_.slept();
    const std::uint64_t hashed_before = password_checks_run();
    EXPECT_EQ(
        refusal(
            {{"op", "login"}, {"role", "cashier"}, {"login", c.login}, {"password", c.password}}),
        kLoginRefusal)
        << c.name;
    EXPECT_EQ(clock_.slept() - before, milliseconds(700)) << c.name;
    // One hash check each, so that an unknown or disabled login costs what a wrong password does.
    EXPECT_EQ(password_checks_run() - hashed_before, 1u) << c.name;
  }
}

TEST_F(CashierTest, RefusedLoginsWithoutThePause) {
  // Replaces the hash by text that cannot be read, which is a damaged profile and not a wrong
  // password; it gets its own sentence and no pause.
  conn().execute("UPDATE cashiers SET hash='abîmé' WHERE login='caisse2'");
  struct Case {
    const char* name;
    json login;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"bad syntax", "ab",
       "Identifiant de 3 à 24 caractères : lettres sans accent, chiffres, point, tiret ou "
       "souligné. Identifiants administratifs réservés."},
      {"missing login", nullptr, "Champ obligatoire manquant (login)."},
      {"damaged hash", "caisse2", "Profil invalide"},
  };
  for (const Case& c : cases) {
    json payload{{"op", "login"}, {"role", "cashier"}, {"password", kPassword2}};
    // A null leaves the login out, to test a missing field.
    if (!c.login.is_null()) payload["login"] = c.login;
    EXPECT_EQ(refusal(payload), c.refusal) << c.name;
  }
  // The total over the three cases. None of them reaches the comparison of a readable hash with a
  // password.
  EXPECT_EQ(clock_.slept(), milliseconds(0));
}

TEST_F(CashierTest, OwnerOpsAreReserved) {
  const std::string before = dump_tables();
  // Names that exist nowhere, such as "inconnue", get the same answer as real owner operations.
  // What a cashier may do is thus a list of permitted names, and a new operation stays closed
  // until it is added there.
  for (const char* name :
       {"accounts", "createCashier", "enableCashier", "disableCashier", "resetCashier", "Création",
        "Réception", "generateLabels", "report", "assistant", "expense", "repay", "refund",
        "addContact", "setup2", "inconnue"}) {
    // The request carries plausible fields for several operations, so the refusal comes from the
    // role and not from a missing field.
    EXPECT_EQ(op_refusal({{"op", name},
                          {"login", "caisse1"},
                          {"name", "X"},
                          {"password", "nouveau-secret"},
                          {"request", "r1"},
                          {"amount", 10}}),
              kReserved)
        << name;
  }
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(CashierTest, StateShowsOnlyWhatTheCashierMaySee) {
  // Two further codes on one product show how the list of codes is joined.
  conn().execute("INSERT INTO codes(code,product) VALUES('6111111111111',?),('6222222222222',?)",
                 soap_, soap_);
  // Archived, so it must be absent from the names below despite its stock of four.
  insert_product("OLD-1", "Ancien", 4, 100, 50, 0, 1);
  // Five in stock and five reserved leave none to sell, but the article must still be listed, with
  // quantity 0.
  insert_product("ALL-1", "allumettes", 5, 100, 40, 5);

  // Holds a cost on purpose: the stored lines have one, so its absence from the answer proves that
  // it was removed.
  const json own_line{{"id", soap_}, {"sku", "SAV-1"}, {"name", "savon"}, {"unit", "pièce"},
                      {"qty", 1},    {"price", 500},   {"cost", 300},     {"discount", 0}};
  // Three authors with the same line, so that only the author can decide which ticket is shown.
  insert_ticket("t1", {{"author", kLabel1}, {"lines", {own_line}}, {"total", 500}});
  insert_ticket("t2", {{"author", kLabel2}, {"lines", {own_line}}, {"total", 500}});
  insert_ticket("t3", {{"author", kOwnerName}, {"lines", {own_line}}, {"total", 500}});
  insert_parked("p1", {{"author", kLabel1}, {"lines", {own_line}}, {"request", "p1"}});
  insert_parked("p2", {{"author", kLabel2}, {"lines", {own_line}}, {"request", "p2"}});

  json state = op({{"op", "state"}});
  EXPECT_EQ(state["number"], 0);
  EXPECT_EQ(state["journal"], json::array());
  EXPECT_TRUE(state["shift"].is_null());

  std::vector<std::string> names;
  for (const json& p : state["products"]) names.push_back(p["name"]);
  // Sorted without regard to case. By plain byte order the capital of "Riz 5 kg" would come before
  // "allumettes".
  EXPECT_EQ(names, (std::vector<std::string>{"allumettes", "Riz 5 kg", "savon"}));
  for (const json& p : state["products"]) {
    std::set<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.insert(it.key());
    // Category and threshold are what the cashier's stock screen files and flags articles by;
    // cost stays the owner's.
    EXPECT_EQ(keys, (std::set<std::string>{"category", "codes", "id", "name", "price", "qty",
                                           "reserved", "sku", "threshold", "unit"}))
        << p.dump();
    // Reserved stock is already taken off the quantity and then shown as 0, so a till that
    // subtracts it again does no harm.
    EXPECT_EQ(p["reserved"], 0) << p.dump();
  }
  const json& soap = state["products"][2];
  // 10 in stock minus 3 reserved.
  EXPECT_EQ(soap["qty"], 7);
  EXPECT_EQ(soap.value("category", ""), "Divers");
  EXPECT_EQ(soap.value("threshold", -1), 2);
  const std::string codes = soap["codes"];
  // The order of the joined codes is not fixed, so both are accepted.
  EXPECT_TRUE(codes == "6111111111111, 6222222222222" || codes == "6222222222222, 6111111111111")
      << codes;
  // Its one code is its own sku, which is not repeated here.
  EXPECT_EQ(state["products"][1]["codes"], "");
  EXPECT_EQ(state["products"][0]["qty"], 0);

  ASSERT_EQ(state["tickets"].size(), 1u) << state["tickets"].dump();
  const json& ticket = state["tickets"][0];
  EXPECT_EQ(ticket["author"], kLabel1);
  // The stored detail had neither number nor time; both are added when the state is built. For a
  // parked basket they are not, as checked further down.
  EXPECT_EQ(ticket["number"], 1);
  EXPECT_TRUE(ticket["ts"].is_number_integer());
  EXPECT_FALSE(ticket["lines"][0].contains("cost"));
  EXPECT_EQ(ticket["lines"][0]["price"], 500);

  ASSERT_EQ(state["parked"].size(), 1u) << state["parked"].dump();
  const json& basket = state["parked"][0];
  EXPECT_EQ(basket["request"], "p1");
  EXPECT_FALSE(basket["lines"][0].contains("cost"));
  EXPECT_FALSE(basket.contains("number"));
  EXPECT_FALSE(basket.contains("ts"));
}

TEST_F(CashierTest, StateListsTheLastFiftyOwnTicketsNewestFirst) {
  for (int i = 0; i < 55; ++i) {
    // The numbers follow insertion, from 1 to 55.
    insert_ticket("t" + std::to_string(i), {{"author", kLabel1}, {"lines", json::array()}});
  }
  json tickets = op({{"op", "state"}})["tickets"];
  ASSERT_EQ(tickets.size(), 50u);
  EXPECT_EQ(tickets.front()["number"], 55);
  // Fifty tickets counted down from 55 end at 6; tickets 1 to 5 drop out.
  EXPECT_EQ(tickets.back()["number"], 6);
}

TEST_F(CashierTest, DamagedStoredLineFailsTheState) {
  // The line is a number where an object is expected. The whole state is refused instead of
  // leaving the line out.
  insert_parked("p1", {{"author", kLabel1}, {"lines", {1}}});
  EXPECT_EQ(op_refusal({{"op", "state"}}), "Ligne invalide");
}

TEST_F(CashierTest, OpenTill) {
  const std::string before = dump_tables();
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // The opening amount stops at 999 999 999, so 1 000 000 000 is one too many. The much larger 9
  // 000 000 000 000 is valid as cash counted at closing, which shows that the two amounts have
  // separate limits.
  const std::vector<Case> refused = {
      {"amount above the integer range",
       {{"op", "openTill"}, {"amount", 1000000000}, {"request", "o1"}},
       "Indiquez un entier de 0 à 999 999 999."},
      {"counted-cash range does not apply to the float",
       {{"op", "openTill"}, {"amount", 9000000000000}, {"request", "o1"}},
       "Indiquez un entier de 0 à 999 999 999."},
      {"amount missing",
       {{"op", "openTill"}, {"request", "o1"}},
       "Indiquez un entier de 0 à 999 999 999."},
      {"request missing",
       {{"op", "openTill"}, {"amount", 100}},
       "Champ obligatoire manquant (request)."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(op_refusal(c.payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }

  // The highest amount allowed. Reusing "o1" works because the refused attempts stored nothing
  // under it.
  json state = op({{"op", "openTill"}, {"amount", 999999999}, {"request", "o1"}});
  EXPECT_FALSE(state.contains("number"));
  ASSERT_TRUE(state["shift"].is_number_integer());
  db::Statement row = conn().query("SELECT login,author,float,request FROM till_open WHERE id=?",
                                   state["shift"].get<std::int64_t>());
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), "caisse1");
  EXPECT_EQ(row.text(1), kLabel1);
  EXPECT_EQ(row.int64(2), 999999999);
  EXPECT_EQ(row.text(3), "o1");

  // One open till per cashier: even a new request and a valid amount are refused, and the first
  // session stays the current one.
  EXPECT_EQ(op_refusal({{"op", "openTill"}, {"amount", 0}, {"request", "o2"}}),
            "Caisse déjà ouverte.");
  EXPECT_EQ(op({{"op", "state"}})["shift"], state["shift"]);
}

TEST_F(CashierTest, CloseTill) {
  // With nothing open the answer is that the till is closed, whatever shift was sent.
  EXPECT_EQ(op_refusal({{"op", "closeTill"}, {"shift", 1}, {"amount", 0}}), "Caisse déjà fermée.");
  const std::int64_t shift = open_till(5000);
  // Another cashier's open till on the same device stays open and out of reach.
  login("caisse2", kPassword2);
  const std::int64_t other = open_till(100);
  // Tills belong to logins, not to sessions: after two switches caisse1 still has the till opened
  // before them.
  login("caisse1", kPassword1);

  const std::string before = dump_tables();
  struct Case {
    const char* name;
    json shift;
    json amount;
    const char* refusal;
  };
  // The shift must be the integer of the cashier's own open till; the same number as text is
  // refused. The amount must be an integer from 0 to 9 000 000 000 000, so 100.0 is refused for
  // its type although its value is whole.
  const std::vector<Case> refused = {
      {"another till", other, 100, "Session de caisse différente."},
      {"shift as text", std::to_string(shift), 100, "Session de caisse différente."},
      {"shift missing", nullptr, 100, "Session de caisse différente."},
      {"one above nine thousand billion", shift, 9000000000001, "Montant compté invalide."},
      {"negative", shift, -1, "Montant compté invalide."},
      {"float", shift, 100.0, "Montant compté invalide."},
      {"text", shift, "100", "Montant compté invalide."},
      {"missing", shift, nullptr, "Montant compté invalide."},
  };
  for (const Case& c : refused) {
    json payload{{"op", "closeTill"}, {"note", "x"}};
    if (!c.shift.is_null()) payload["shift"] = c.shift;
    if (!c.amount.is_null()) payload["amount"] = c.amount;
    EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }

  // The highest count allowed, and a note whose outer blanks are trimmed.
  json state =
      op({{"op", "closeTill"}, {"shift", shift}, {"amount", 9000000000000}, {"note", "  fin  "}});
  EXPECT_TRUE(state["shift"].is_null());
  EXPECT_FALSE(state.contains("number"));
  db::Statement row =
      conn().query("SELECT counted,expected,note FROM till_close WHERE id=?", shift);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.int64(0), 9000000000000);
  // Opening amount plus cash sales, here 5000 and none. The expected sum does not follow the
  // counted one, so the gap between them stays visible.
  EXPECT_EQ(row.int64(1), 5000);
  EXPECT_EQ(row.text(2), "fin");
  EXPECT_EQ(op_refusal({{"op", "closeTill"}, {"shift", shift}, {"amount", 0}}),
            "Caisse déjà fermée.");

  login("caisse2", kPassword2);
  // Closing the first cashier's till has left this one open.
  EXPECT_EQ(op({{"op", "state"}})["shift"], other);
}

TEST_F(CashierTest, CheckoutNeedsTheCashiersOpenTill) {
  const json basket = json::array({line(soap_, 1, 500)});
  const std::string before = dump_tables();
  EXPECT_EQ(op_refusal({{"op", "checkout"},
                        {"request", "v1"},
                        {"lines", basket},
                        {"discount", 0},
                        {"cash", 500},
                        {"shift", nullptr}}),
            "Ouvrez votre caisse avant de vendre.");
  EXPECT_EQ(dump_tables(), before);

  // Opened and closed again to obtain the number of a past session, which a page left open might
  // still send.
  const std::int64_t old_shift = open_till();
  op({{"op", "closeTill"}, {"shift", old_shift}, {"amount", 5000}});
  const std::int64_t shift = open_till();
  const std::string opened = dump_tables();
  // Four shifts that must not match the open one: a closed session, none, text and a float. The
  // json library finds an integer and a float of the same value equal, so the last case requires a
  // check of the type as well.
  for (const json& sent : {json(old_shift), json(nullptr), json(std::to_string(shift)),
                           json(static_cast<double>(shift))}) {
    json payload{
        {"op", "checkout"}, {"request", "v1"}, {"lines", basket}, {"discount", 0}, {"cash", 500}};
    if (!sent.is_null()) payload["shift"] = sent;
    EXPECT_EQ(op_refusal(payload), "Caisse différente. Rechargez la page.") << sent.dump();
    EXPECT_EQ(dump_tables(), opened) << sent.dump();
  }
}

TEST_F(CashierTest, DiscountIsTheOwnersAlone) {
  const std::int64_t shift = open_till();
  const json basket = json::array({line(soap_, 2, 500)});
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // Sending the owner's password as approval does not lift the ban. The discount must be sent as
  // the integer 0: leaving it out or sending "0" as text is refused by the range check, not taken
  // as no discount.
  const std::vector<Case> cases = {
      {"park with discount 1",
       {{"op", "park"}, {"request", "b1"}, {"lines", basket}, {"discount", 1}},
       "Remise réservée à la propriétaire."},
      {"checkout with discount 1",
       {{"op", "checkout"},
        {"request", "b1"},
        {"lines", basket},
        {"discount", 1},
        {"cash", 1000},
        {"shift", shift},
        {"approval", kOwnerPassword}},
       "Remise réservée à la propriétaire."},
      {"park without discount",
       {{"op", "park"}, {"request", "b1"}, {"lines", basket}},
       "Indiquez un entier de 0 à 999 999 999."},
      {"checkout with discount as text",
       {{"op", "checkout"},
        {"request", "b1"},
        {"lines", basket},
        {"discount", "0"},
        {"cash", 1000},
        {"shift", shift}},
       "Indiquez un entier de 0 à 999 999 999."},
  };
  // Taken after the till is opened, so the opening does not show as a difference.
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

TEST_F(CashierTest, BasketsAndTicketsOfOthersStayTheirs) {
  const std::int64_t shift = open_till();
  insert_parked("autre", {{"author", kLabel2}, {"lines", json::array()}});
  // A basket without an author, or with a number as author, belongs to nobody the cashier can
  // claim to be. Ownership needs the exact label, and doubt counts as someone else's.
  insert_parked("sans-auteur", {{"lines", json::array()}});
  insert_parked("auteur-nombre", {{"author", 7}, {"lines", json::array()}});
  insert_parked("proprietaire", {{"author", kOwnerName}, {"lines", json::array()}});
  // A request already used by another's ticket is closed too, even though no basket bears it.
  insert_ticket("vendu-autre", {{"author", kLabel2}, {"lines", json::array()}});

  const json basket = json::array({line(soap_, 1, 500)});
  const std::string before = dump_tables();
  for (const char* request :
       {"autre", "sans-auteur", "auteur-nombre", "proprietaire", "vendu-autre"}) {
    for (const char* name : {"park", "discard", "checkout"}) {
      // One payload is complete for the three operations, with the cashier's own open shift, so in
      // these fifteen attempts the owner of the request is the only thing wrong.
      EXPECT_EQ(op_refusal({{"op", name},
                            {"request", request},
                            {"lines", basket},
                            {"discount", 0},
                            {"cash", 500},
                            {"shift", shift}}),
                "Ce panier appartient à un autre compte.")
          << name << " " << request;
    }
  }
  EXPECT_EQ(dump_tables(), before);
  EXPECT_EQ(op_refusal({{"op", "discard"}}), "Champ obligatoire manquant (request).");
}

// The sales below run through the sale handler with the cashier's label and no owner hash.
TEST_F(CashierTest, ParkCheckoutAndDiscardUnderTheCashiersLabel) {
  const std::int64_t shift = open_till(5000);

  // Parking sells nothing, hence the number 0 in the answer.
  json parked =
      op({{"op", "park"}, {"request", "b1"}, {"lines", {line(rice_, 1, 4000)}}, {"discount", 0}});
  ASSERT_TRUE(parked.contains("parked")) << parked.dump();
  EXPECT_EQ(parked["number"], 0);
  ASSERT_EQ(parked["parked"].size(), 1u) << parked.dump();
  EXPECT_EQ(parked["parked"][0]["author"], kLabel1);
  EXPECT_FALSE(parked["parked"][0]["lines"][0].contains("cost"));

  // A request no basket or ticket has passes the owner check.
  EXPECT_EQ(op({{"op", "discard"}, {"request", "jamais-vu"}})["number"], 0);

  // The sale reuses the request of the parked basket but sends two units instead of one. The lines
  // sent are what is sold, and the basket is removed. Two at 4000 make 8000; 10000 in cash leaves
  // 2000 of change.
  json sold = op({{"op", "checkout"},
                  {"request", "b1"},
                  {"lines", {line(rice_, 2, 4000)}},
                  {"discount", 0},
                  {"cash", 10000},
                  {"shift", shift}});
  ASSERT_TRUE(sold.contains("tickets")) << sold.dump();
  ASSERT_GT(sold["number"].get<std::int64_t>(), 0) << sold.dump();
  EXPECT_EQ(sold["parked"], json::array());
  ASSERT_EQ(sold["tickets"].size(), 1u);
  const json& ticket = sold["tickets"][0];
  EXPECT_EQ(ticket["number"], sold["number"]);
  EXPECT_EQ(ticket["author"], kLabel1);
  EXPECT_EQ(ticket["shift"], shift);
  EXPECT_EQ(ticket["method"], "Espèces");
  EXPECT_FALSE(ticket["lines"][0].contains("cost"));
  // 20 minus the 2 sold; the unit parked earlier is not taken as well.
  EXPECT_EQ(count("SELECT qty FROM products WHERE id=" + std::to_string(rice_)), 18);
  EXPECT_EQ(count("SELECT count(*) FROM journal WHERE author='Caisse 1 (@caisse1)'"), 1);

  // Replaying the same sale answers the same ticket.
  json again = op({{"op", "checkout"},
                   {"request", "b1"},
                   {"lines", {line(rice_, 2, 4000)}},
                   {"discount", 0},
                   {"cash", 10000},
                   {"shift", shift}});
  // The request identifies the sale, so a till that got no answer can send it again. The final
  // count of the drawer shows that it was not added twice, which would give 21000.
  EXPECT_EQ(again["number"], sold["number"]);

  op({{"op", "park"}, {"request", "b2"}, {"lines", {line(soap_, 3, 500)}}, {"discount", 0}});
  json discarded = op({{"op", "discard"}, {"request", "b2"}});
  EXPECT_EQ(discarded["parked"], json::array());
  db::Statement row = conn().prepare("SELECT author,amount FROM discarded");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), kLabel1);
  // Three at 500: the value of the basket is kept when it is discarded, with the cashier as
  // author.
  EXPECT_EQ(row.int64(1), 1500);

  // The change handed back is not counted in the drawer.
  op({{"op", "closeTill"}, {"shift", shift}, {"amount", 13000}});
  // 5000 at opening plus the sale of 8000. Counting the 10000 handed over would give 15000.
  EXPECT_EQ(count("SELECT expected FROM till_close WHERE id=" + std::to_string(shift)), 13000);
}

TEST_F(CashierTest, CashierSalesRefuseCreditAndCustomers) {
  const std::int64_t shift = open_till();
  const std::string before = dump_tables();
  // The method and due date make it a complete credit sale, so the refusal comes from the
  // cashier's role. The table dump shows that neither stock nor ticket was touched.
  EXPECT_EQ(op_refusal({{"op", "checkout"},
                        {"request", "c1"},
                        {"lines", {line(soap_, 1, 500)}},
                        {"discount", 0},
                        {"cash", 0},
                        {"method", "Crédit"},
                        {"dueDate", "2999-01-01"},
                        {"shift", shift}}),
            "Crédit et fiches clients réservés à la propriétaire.");
  EXPECT_EQ(dump_tables(), before);
}

}  // namespace
}  // namespace kuv::testing
