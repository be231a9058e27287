/*
 * Checks which events each shop operation leaves in the sync_pending table, and what those events
 * contain. Most tests run an operation through the fixture's op(), then read the table back with
 * pending() and compare the event's id, kind and JSON payload with the stored rows. Setup work
 * such as creating a product queues events too, so tests call clear_pending() just before the step
 * they measure and then expect exactly one row. Other tests call the unified:: functions directly,
 * to reach payloads with missing or badly typed fields and cases where no operation has run.
 */
#include "unified/capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// One row of sync_pending, with the payload column already parsed so tests can compare JSON values
// rather than text.
struct Pending {
  std::string event_id;
  std::string kind;
  json payload;
};

// Turns a throw into a comparable string: the exception's message, or "" when the call returns
// normally. Tables of cases can then hold "" for "no refusal". Only std::exception is caught;
// anything else propagates into the test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// regex_match must consume the whole string, so a longer id that merely contains 32 hex digits
// fails, and so do uppercase digits.
bool is_random_id(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9a-f]{32}"));
}

class CaptureTest : public ShopTest {
 protected:
  void SetUp() override { set_up_owner(); }

  // Rows come back in rowid order, so with several events the earliest inserted is first. A
  // payload that is not valid JSON makes json::parse throw, which fails the calling test.
  std::vector<Pending> pending() {
    std::vector<Pending> rows;
    db::Statement st =
        conn().prepare("SELECT event_id,kind,payload FROM sync_pending ORDER BY rowid");
    while (st.step()) rows.push_back({st.text(0), st.text(1), json::parse(st.text(2))});
    return rows;
  }

  // What a flush would leave behind: the next capture is the only row.
  void clear_pending() { conn().execute("DELETE FROM sync_pending"); }

  // Reads the product's current rev at call time, so the value goes out of date as soon as another
  // operation changes it.
  std::int64_t rev(std::int64_t id) { return product(id)["rev"].get<std::int64_t>(); }

  // Builds a payload for an operation on an existing product. op, id and rev overwrite whatever
  // fields held, while a request already present is kept, so a test can fix the event id in
  // advance ("mod-1") or let next_request() choose one. Since rev is read here, build the payload
  // after any earlier operation on the same product.
  json move(const std::string& kind, std::int64_t id, json fields) {
    fields["op"] = kind;
    fields["id"] = id;
    fields["rev"] = rev(id);
    if (!fields.contains("request")) fields["request"] = next_request();
    return fields;
  }

  // One line at unit price 1000 with no discount, so the amount due is qty * 1000: two units need
  // cash 2000, and 999 is one short for a single unit.
  json sale(const std::string& request, std::int64_t id, std::int64_t qty, std::int64_t cash) {
    return json{{"op", "checkout"},
                {"request", request},
                {"lines", json::array({json{{"id", id}, {"qty", qty}, {"price", 1000}}})},
                {"discount", 0},
                {"cash", cash}};
  }

  json expense(const std::string& request, std::int64_t amount) {
    return json{{"op", "expense"},
                {"request", request},
                {"amount", amount},
                {"category", "Transport"},
                {"note", "Taxi marché"}};
  }

  std::string stored_ticket_detail(const std::string& request) {
    db::Statement st = conn().query("SELECT detail FROM tickets WHERE request=?", request);
    // EXPECT does not stop the helper, so a missing ticket is reported with its request and the
    // text is still read afterwards.
    EXPECT_TRUE(st.step()) << request;
    return st.text(0);
  }
};

// Runs each kind of stock move on its own product and checks both halves of the event: the product
// snapshot after the move, and the journal entry of that same move.
TEST_F(CaptureTest, StockMovesCarryTheProductStateAndTheirMove) {
  struct Case {
    const char* name;
    std::int64_t initial;
    std::vector<json> before;  // moves run first, their events cleared
    std::string kind;
    json fields;
    // The two deltas are the change made by the measured move alone; qty, reserved and archived
    // are the totals after it.
    std::int64_t qty_delta;
    std::int64_t held_delta;
    std::int64_t qty;
    std::int64_t reserved;
    std::int64_t archived;
  };
  // Starting states for the release and reactivation rows. With 5 units held, releasing 3 gives
  // held_delta -3 and leaves 2 reserved, while qty stays at 10 because holding stock does not
  // change the total.
  const json reserve5{{"op", "Réservation"}, {"qty", 5}, {"reason", "commande"}};
  const json archive{{"op", "Archivage"}, {"reason", "fin de série"}};
  // For "Inventaire" the qty is the counted total, not a change: counting 7 when 10 are in stock
  // gives a delta of 7 - 10 = -3, and counting 0 gives -10. The other moves that carry a qty add
  // it to or take it from a total.
  const std::vector<Case> cases = {
      {"sale", 10, {}, "Vente", {{"qty", 4}}, -4, 0, 6, 0, 0},
      {"loss", 10, {}, "Perte", {{"qty", 1}}, -1, 0, 9, 0, 0},
      {"supplier return", 10, {}, "Retour fournisseur", {{"qty", 2}}, -2, 0, 8, 0, 0},
      {"entry", 10, {}, "Entrée", {{"qty", 5}}, 5, 0, 15, 0, 0},
      {"receipt", 10, {}, "Réception", {{"qty", 2}, {"doc", "bl-7"}}, 2, 0, 12, 0, 0},
      {"count down", 10, {}, "Inventaire", {{"qty", 7}}, -3, 0, 7, 0, 0},
      {"count to zero", 10, {}, "Inventaire", {{"qty", 0}}, -10, 0, 0, 0, 0},
      {"reservation", 10, {}, "Réservation", {{"qty", 3}}, 0, 3, 10, 3, 0},
      {"release", 10, {reserve5}, "Libération", {{"qty", 3}}, 0, -3, 10, 2, 0},
      {"archive", 0, {}, "Archivage", json::object(), 0, 0, 0, 0, 1},
      {"reactivation", 0, {archive}, "Réactivation", json::object(), 0, 0, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All cases share one database, so the counter gives each product its own SKU: MV-1, MV-2 and
    // so on.
    const std::int64_t id = create_product("MV-" + std::to_string(++n), c.initial);
    // move() is called anew for each step, so the step gets the product's current rev and a fresh
    // request.
    for (const json& step : c.before) op(move(step["op"], id, step));
    clear_pending();

    json fields = c.fields;
    fields["reason"] = "motif";
    json payload = move(c.kind, id, fields);
    op(payload);
    // The request was generated inside move(), so it is read back from the payload to predict the
    // event id.
    const std::string request = payload["request"];

    std::vector<Pending> rows = pending();
    // ASSERT protects the rows[0] accesses below; when it fails it leaves the whole test, so later
    // cases do not run.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].event_id, "prod:" + std::to_string(id) + ":" + request) << c.name;
    EXPECT_EQ(rows[0].kind, "product_state") << c.name;
    const json& snapshot = rows[0].payload["product"];
    EXPECT_EQ(snapshot["op"], c.kind) << c.name;
    EXPECT_EQ(snapshot["qty_delta"], c.qty_delta) << c.name;
    EXPECT_EQ(snapshot["held_delta"], c.held_delta) << c.name;
    EXPECT_EQ(snapshot["qty"], c.qty) << c.name;
    EXPECT_EQ(snapshot["reserved"], c.reserved) << c.name;
    EXPECT_EQ(snapshot["archived"], c.archived) << c.name;
    EXPECT_TRUE(snapshot["old_sku"].is_null()) << c.name;
    const json& journal = rows[0].payload["journal"];
    EXPECT_EQ(journal["request"], request) << c.name;
    EXPECT_EQ(journal["kind"], c.kind) << c.name;
    // The journal repeats the snapshot's figures under other names: delta for qty_delta, balance
    // for qty and held for reserved. The two must agree for every move.
    EXPECT_EQ(journal["delta"], c.qty_delta) << c.name;
    EXPECT_EQ(journal["balance"], c.qty) << c.name;
    EXPECT_EQ(journal["held"], c.reserved) << c.name;
  }
}

// A creation payload has no id, so the product has to be found by SKU, and the SKU as typed
// differs from the stored one: " sav-1 " is stored as "SAV-1". The event id still ends up with the
// numeric product id, as in prod:1:cre-1.
TEST_F(CaptureTest, CreationFindsTheProductByItsStoredSku) {
  op({{"op", "Création"},
      {"request", "cre-1"},
      {"sku", " sav-1 "},
      {"name", "Savon"},
      {"category", "Hygiène"},
      {"unit", "pièce"},
      {"cost", 300},
      {"price", 500},
      {"threshold", 4},
      {"qty", 12},
      {"codes", "ean-1, ean-2"}});

  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "prod:1:cre-1");
  // Comparing the whole object also fails on an extra or missing key, so adding a field to the
  // snapshot means updating this list. Key order does not matter. The initial stock of 12 counts
  // as a change, hence qty_delta 12.
  const json expected_product{{"sku", "SAV-1"},
                              {"old_sku", nullptr},
                              {"former_skus", json::array()},
                              {"name", "Savon"},
                              {"category", "Hygiène"},
                              {"unit", "pièce"},
                              {"cost", 300},
                              {"price", 500},
                              {"threshold", 4},
                              {"qty", 12},
                              {"reserved", 0},
                              {"archived", 0},
                              {"label_code", ""},
                              {"codes", "EAN-1, EAN-2"},
                              {"op", "Création"},
                              {"qty_delta", 12},
                              {"held_delta", 0}};
  EXPECT_EQ(rows[0].payload["product"], expected_product);

  json journal = rows[0].payload["journal"];
  ASSERT_TRUE(journal.is_object());
  EXPECT_TRUE(journal["ts"].is_number_integer());
  // The timestamp depends on the clock, so only its type is checked before it is removed for the
  // exact comparison.
  journal.erase("ts");
  const json expected_journal{
      {"request", "cre-1"}, {"kind", "Création"}, {"delta", 12},
      {"balance", 12},      {"held", 0},          {"reason", "Stock initial"},
      {"doc", ""},          {"author", "Awa"},    {"cost", 300}};
  EXPECT_EQ(journal, expected_journal);
}

// A product with no label and no extra codes must give empty strings, not null or absent keys.
TEST_F(CaptureTest, ProductWithoutOtherCodesSendsEmptyTexts) {
  create_product("NU-1", 3);
  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload["product"]["label_code"], "");
  EXPECT_EQ(rows[0].payload["product"]["codes"], "");
}

// An edit that changes the SKU must report the previous one, both as old_sku and in former_skus.
// The label code must also outlive an edit that does not mention it: codes is sent as "ean-9"
// alone, yet the snapshot lists "EAN-9, KUV000001".
TEST_F(CaptureTest, ModificationNamesTheOldSkuAndKeepsTheLabelCode) {
  const std::int64_t id = create_product("SAV-1", 0);
  op({{"op", "generateLabels"}, {"ids", {id}}});
  clear_pending();

  // move() reads the rev only now, after the labels were generated, so the edit is based on the
  // product's latest state.
  op(move("Modification", id,
          {{"request", "mod-1"},
           {"sku", "sav-2"},
           {"name", "Savon noir"},
           {"category", "Hygiène"},
           {"unit", "pièce"},
           {"cost", 350},
           {"price", 600},
           {"threshold", 2},
           {"codes", "ean-9"}}));

  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "prod:" + std::to_string(id) + ":mod-1");
  const json& snapshot = rows[0].payload["product"];
  EXPECT_EQ(snapshot["old_sku"], "SAV-1");
  EXPECT_EQ(snapshot["former_skus"], json::array({"SAV-1"}));
  EXPECT_EQ(snapshot["sku"], "SAV-2");
  EXPECT_EQ(snapshot["price"], 600);
  EXPECT_EQ(snapshot["label_code"], "KUV000001");
  EXPECT_EQ(snapshot["codes"], "EAN-9, KUV000001");
  EXPECT_EQ(snapshot["qty_delta"], 0);
  EXPECT_EQ(rows[0].payload["journal"]["kind"], "Modification");
}

// The event's detail is the stored ticket's detail plus the customer's phone, which comes from the
// contact. An owner's sale made without a till session has a null shift_req.
TEST_F(CaptureTest, OwnerSaleCarriesTheStoredTicketAndTheCustomersCard) {
  const std::int64_t id = create_product("SAV-1", 10);
  op({{"op", "addContact"}, {"kind", "Client"}, {"name", "Fatou"}, {"phone", "770001122"}});
  const std::int64_t customer = op({{"op", "state"}})["contacts"][0]["id"];
  clear_pending();

  json payload = sale("vente-1", id, 2, 2000);
  payload["customer"] = customer;
  op(payload);

  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "sale:vente-1");
  EXPECT_EQ(rows[0].kind, "checkout");
  const json& event = rows[0].payload;
  json detail = json::parse(stored_ticket_detail("vente-1"));
  // Setting the phone on the parsed copy produces the expected detail, so every other field must
  // match the stored ticket exactly.
  detail["customerPhone"] = "770001122";
  EXPECT_EQ(event["detail"], detail);
  EXPECT_EQ(event["detail"]["customerName"], "Fatou");
  EXPECT_EQ(event["lines"], detail["lines"]);
  // The change the sale made to the stock totals, as every stock change travels.
  EXPECT_EQ(event["stock"], json::parse(R"([{"held_delta":0,"qty_delta":-2,"sku":"SAV-1"}])"));
  EXPECT_EQ(event["request"], "vente-1");
  EXPECT_TRUE(event["shift_req"].is_null());
  db::Statement st = conn().prepare("SELECT ts FROM tickets WHERE request='vente-1'");
  ASSERT_TRUE(st.step());
  // The event reuses the ticket's own timestamp instead of taking a second one at capture time.
  EXPECT_EQ(event["ts"], st.int64(0));
}

// The event names the till session by the request that opened it, "till-1", next to the numeric
// shift id kept inside detail.
TEST_F(CaptureTest, CashierSaleNamesItsTillSessionByRequest) {
  const std::int64_t id = create_product("SAV-1", 10);
  op({{"op", "createCashier"},
      {"login", "caisse1"},
      {"name", "Caisse 1"},
      {"password", "caisse-secret-1"}});
  // Replacing key_ makes the operations that follow run as the cashier. The product and the
  // cashier account are created before this, while the owner's key is still in place.
  key_ = run({{"op", "login"},
              {"role", "cashier"},
              {"login", "caisse1"},
              {"password", "caisse-secret-1"}})["key"];
  const std::int64_t shift =
      op({{"op", "openTill"}, {"amount", 5000}, {"request", "till-1"}})["shift"];
  clear_pending();

  json payload = sale("vente-c", id, 1, 1000);
  payload["shift"] = shift;
  op(payload);

  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload["shift_req"], "till-1");
  EXPECT_EQ(rows[0].payload["detail"]["shift"], shift);
  EXPECT_EQ(rows[0].payload["detail"]["author"], "Caisse 1 (@caisse1)");
}

// The payload's request has spaces around it, while the event id and body use the trimmed "dep-1"
// found in the expenses row. The author is not part of the payload either, so it too has to come
// from what was stored.
TEST_F(CaptureTest, ExpenseIsReadBackFromItsRow) {
  op(expense(" dep-1 ", 15000));
  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "exp:dep-1");
  EXPECT_EQ(rows[0].kind, "expense");
  db::Statement st = conn().prepare("SELECT ts FROM expenses WHERE request='dep-1'");
  ASSERT_TRUE(st.step());
  const json expected{{"request", "dep-1"}, {"ts", st.int64(0)},     {"category", "Transport"},
                      {"amount", 15000},    {"note", "Taxi marché"}, {"author", "Awa"}};
  EXPECT_EQ(rows[0].payload, expected);
}

// The pending table would swallow a second row of the same id anyway, so each replay runs
// after the first event has left, as it does once the outbox took it.
TEST_F(CaptureTest, ReplaysCaptureNothing) {
  const std::int64_t id = create_product("SAV-1", 10);
  clear_pending();
  struct Case {
    const char* name;
    json payload;
  };
  // The stock move's rev is read while this table is built, so that case runs first, before the
  // sale touches the same product.
  const std::vector<Case> cases = {
      {"stock move", move("Entrée", id, {{"qty", 2}, {"reason", "dépôt"}})},
      {"checkout", sale("vente-1", id, 1, 1000)},
      {"expense", expense("dep-1", 2500)},
  };
  for (const Case& c : cases) {
    op(c.payload);
    ASSERT_EQ(pending().size(), 1u) << c.name;
    clear_pending();
    const std::string before = dump_tables();
    // The identical payload is sent again, same request and same rev. It must succeed without
    // changing a table, so it is neither refused nor applied twice.
    op(c.payload);
    EXPECT_EQ(dump_tables(), before) << c.name;
    EXPECT_TRUE(pending().empty()) << c.name;
  }
}

// A refused operation must leave no trace. One dump taken before the loop serves every case,
// because each refusal has to return the tables to that same state.
TEST_F(CaptureTest, RefusedOpsCaptureNothing) {
  const std::int64_t id = create_product("SAV-1", 3);
  clear_pending();
  struct Case {
    const char* name;
    json payload;
  };
  json stale = move("Entrée", id, {{"qty", 2}, {"reason", "dépôt"}});
  // Overwrites the rev that move() filled in, so the payload no longer matches the product.
  stale["rev"] = 99;
  // The amounts sit just past each limit: 4 units out of a stock of 3, 999 in cash for a price of
  // 1000, and an expense of 0.
  const std::vector<Case> cases = {
      {"stale rev", stale},
      {"move beyond stock", move("Vente", id, {{"qty", 4}, {"reason", "comptoir"}})},
      {"sale short of cash", sale("vente-1", id, 1, 999)},
      {"expense of zero", expense("dep-1", 0)},
  };
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_NE(op_refusal(c.payload), "") << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

// The operation and its event must be stored together or not at all: when the insert into
// sync_pending fails, the stock move, product, ticket or expense has to be undone as well.
TEST_F(CaptureTest, AFailedCaptureAbandonsTheWholeOp) {
  const std::int64_t id = create_product("SAV-1", 10);
  clear_pending();
  // RAISE(ABORT) makes every insert into the queue fail with this message. The trigger is created
  // after create_product(), whose own event would otherwise be rejected. Being TEMP, it exists
  // only on this connection and is not part of the main schema.
  conn().exec_batch(
      "CREATE TEMP TRIGGER full_queue BEFORE INSERT ON main.sync_pending "
      "BEGIN SELECT RAISE(ABORT,'file pleine'); END;");
  struct Case {
    const char* name;
    json payload;
  };
  // These payloads have to be valid in themselves, otherwise a validation message would arrive in
  // place of the trigger's "file pleine".
  const std::vector<Case> cases = {
      {"stock move", move("Entrée", id, {{"qty", 2}, {"reason", "dépôt"}})},
      {"creation",
       {{"op", "Création"},
        {"request", "cre-2"},
        {"sku", "RIZ-1"},
        {"name", "Riz"},
        {"unit", "sac"},
        {"cost", 1},
        {"price", 2},
        {"threshold", 0},
        {"qty", 1}}},
      {"checkout", sale("vente-1", id, 1, 1000)},
      {"expense", expense("dep-1", 2500)},
  };
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), "file pleine") << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

// Separates two outcomes that both queue nothing. When the product, ticket or expense row cannot
// be found, the capture returns quietly; when the op is not a captured one, or an expense has no
// text request, it throws.
TEST_F(CaptureTest, WhatCannotBeCapturedIsSkippedOrRefused) {
  const std::int64_t id = create_product("SAV-1", 10);
  clear_pending();
  struct Case {
    const char* name;
    json payload;
    const char* refusal;  // "" when nothing is captured and nothing refused
  };
  // An id counts only as a non-negative JSON integer: the product's real id written as text is
  // skipped, and 1.5 is not rounded to a product. Op names are case-sensitive, so "vente" is
  // refused although "Vente" is a known move.
  const std::vector<Case> cases = {
      {"id as text", {{"op", "Entrée"}, {"id", std::to_string(id)}, {"request", "r"}}, ""},
      {"negative id", {{"op", "Entrée"}, {"id", -1}, {"request", "r"}}, ""},
      {"fractional id", {{"op", "Entrée"}, {"id", 1.5}, {"request", "r"}}, ""},
      {"unknown product", {{"op", "Entrée"}, {"id", 999}, {"request", "r"}}, ""},
      {"creation of an unknown sku", {{"op", "Création"}, {"sku", "inconnu"}}, ""},
      {"sale without ticket", {{"op", "checkout"}, {"request", "aucune"}}, ""},
      {"expense without row", {{"op", "expense"}, {"request", "aucune"}}, ""},
      {"expense request as number",
       {{"op", "expense"}, {"request", 12}},
       "Identifiant de dépense absent"},
      {"expense without request", {{"op", "expense"}}, "Identifiant de dépense absent"},
      {"uncaptured op", {{"op", "report"}, {"request", "r"}}, "Opération non prise en charge"},
      {"kind in another case", {{"op", "vente"}, {"id", id}}, "Opération non prise en charge"},
      {"no op", json::object(), "Opération non prise en charge"},
  };
  for (const Case& c : cases) {
    // Calling the capture directly skips the operation itself, so no ticket or expense row is
    // written beforehand and malformed payloads reach the function unchanged.
    EXPECT_EQ(failure_of([&] { unified::capture_local_op_event(conn(), c.payload, std::nullopt); }),
              c.refusal)
        << c.name;
    EXPECT_TRUE(pending().empty()) << c.name;
  }
}

// Without a request there is nothing to build a repeatable id from, so each capture gets a random
// suffix, and two captures of the same payload stay as two rows instead of merging into one. There
// is no journal entry to attach, so that field is null.
TEST_F(CaptureTest, MoveWithoutRequestGetsARandomSuffixAndNoJournal) {
  const std::int64_t id = create_product("SAV-1", 10);
  clear_pending();
  const json payload{{"op", "Entrée"}, {"id", id}, {"qty", 2}};
  unified::capture_local_op_event(conn(), payload, std::nullopt);
  unified::capture_local_op_event(conn(), payload, std::nullopt);

  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 2u);
  const std::string prefix = "prod:" + std::to_string(id) + ":";
  for (const Pending& row : rows) {
    // rfind with position 0 tests for a prefix. It is an ASSERT because substr below would throw
    // if the id were shorter than the prefix.
    ASSERT_EQ(row.event_id.rfind(prefix, 0), 0u) << row.event_id;
    EXPECT_TRUE(is_random_id(row.event_id.substr(prefix.size()))) << row.event_id;
    EXPECT_TRUE(row.payload["journal"].is_null());
    // The payload asks for 2 units, but no move was run, so the stock did not change.
    EXPECT_EQ(row.payload["product"]["qty_delta"], 0);
  }
  EXPECT_NE(rows[0].event_id, rows[1].event_id);
}

// The changes an event carries are those the op made to the stock totals, never what its payload
// asked for: a capture after nothing changed carries none.
TEST_F(CaptureTest, TheCarriedChangesAreWhatTheOpMadeNotWhatThePayloadAsks) {
  const std::int64_t id = create_product("SAV-1", 10);
  struct Case {
    const char* name;
    const char* kind;
    // Held as JSON so that a case can supply a fraction or text; null means the key is left out of
    // the payload entirely.
    json qty;
  };
  const std::vector<Case> cases = {
      {"reservation", "Réservation", 3}, {"release", "Libération", 3},
      {"fraction", "Réservation", 2.5},  {"text", "Réservation", "3"},
      {"absent", "Libération", nullptr}, {"count", "Inventaire", 3},
  };
  for (const Case& c : cases) {
    // Each capture without a request gets a new id, so rows from earlier cases would pile up if
    // they were not removed here.
    clear_pending();
    json payload{{"op", c.kind}, {"id", id}};
    if (!c.qty.is_null()) payload["qty"] = c.qty;
    unified::capture_local_op_event(conn(), payload, std::nullopt);
    std::vector<Pending> rows = pending();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].payload["product"]["held_delta"], 0) << c.name;
    EXPECT_EQ(rows[0].payload["product"]["qty_delta"], 0) << c.name;
  }
}

// Queuing an id that is already pending neither throws nor overwrites: the second payload is
// dropped and amount stays 1.
TEST_F(CaptureTest, APendingIdKeepsItsFirstEvent) {
  unified::queue_pending_event(conn(), "exp:dep-1", "expense", {{"amount", 1}});
  unified::queue_pending_event(conn(), "exp:dep-1", "expense", {{"amount", 2}});
  std::vector<Pending> rows = pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, json({{"amount", 1}}));
}

// Only an edit yields a SKU here, and only when its id is an integer that matches a product. Every
// other payload gives nullopt rather than an error, even a stock move on a product that exists.
TEST_F(CaptureTest, SkuBeforeTheOpIsKnownOnlyForAnEdit) {
  const std::int64_t id = create_product("SAV-1", 10);
  struct Case {
    const char* name;
    json payload;
    std::optional<std::string> sku;
  };
  const std::vector<Case> cases = {
      {"edit", {{"op", "Modification"}, {"id", id}}, "SAV-1"},
      {"edit of an unknown product", {{"op", "Modification"}, {"id", 999}}, std::nullopt},
      {"edit with id as text", {{"op", "Modification"}, {"id", std::to_string(id)}}, std::nullopt},
      {"stock move", {{"op", "Entrée"}, {"id", id}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unified::product_sku_by_id(conn(), c.payload), c.sku) << c.name;
  }
}

// No product is created in this test, so id 42 matches nothing and the result is an empty
// optional, not an exception.
TEST_F(CaptureTest, SnapshotOfAMissingProductIsNone) {
  EXPECT_FALSE(unified::product_snapshot(conn(), 42, std::nullopt).has_value());
}

TEST_F(CaptureTest, NewEventIdsAreFreshRandomHex) {
  const std::string a = unified::new_event_id();
  const std::string b = unified::new_event_id();
  EXPECT_TRUE(is_random_id(a)) << a;
  EXPECT_TRUE(is_random_id(b)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kuv::testing
