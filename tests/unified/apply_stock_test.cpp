/*
 * Feeds remote stock events to unified::apply_remote_event on the fixture's database, then
 * compares the returned outcome and the rows left in products, codes, label_codes and journal. A
 * test seeds the local state with direct SQL, builds an event from JSON helpers whose figures
 * differ on purpose from the local ones, and applies it under a receiving role. The expected
 * values therefore show which side each figure came from. Event ids come from a counter in the
 * test class, so expectations that name an id depend on the order in which a test builds its
 * events. Several table-driven tests use a new sku per case; others carry state from one case to
 * the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "unified/apply.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;
using unified::ApplyOutcome;

constexpr const char* kOwner = "owner";
constexpr const char* kCashier = "cashier";
constexpr const char* kSender = "Awa";
// Differs from the ts of 1234 in journal_row, so a stored journal row shows whether its time came
// from the event or from the sent row.
constexpr std::int64_t kEventTs = 1'700'000'000;

// A product snapshot as the sending device builds it after a stock operation.
json snapshot(const std::string& sku, std::int64_t qty, std::int64_t reserved, json op,
              json extra = json::object()) {
  // The figures are meant to be distinguishable from those of seed: cost 900 against 600, price
  // 1500 against 1000, threshold 3 against 2. Both deltas start at 0, so a snapshot carries no
  // stock change unless the caller overrides them, whatever qty and reserved say.
  json product{{"sku", sku},
               {"old_sku", nullptr},
               {"name", "Article " + sku},
               {"category", "Épicerie"},
               {"unit", "kg"},
               {"cost", 900},
               {"price", 1500},
               {"threshold", 3},
               {"qty", qty},
               {"reserved", reserved},
               {"archived", 0},
               {"label_code", ""},
               {"codes", ""},
               {"op", std::move(op)},
               {"qty_delta", 0},
               {"held_delta", 0}};
  // Keys in extra replace the defaults above, and new ones such as former_skus are added. A null
  // in extra is stored as null and does not remove the key, so a caller that wants a key absent
  // has to erase it afterwards.
  product.update(extra);
  return product;
}

// The sender's journal row. Its balance and held of 0, its author and its cost of 800 match
// neither the local figures nor the snapshot, so copying them by mistake would show up in the
// expected rows.
json journal_row(const std::string& request, const std::string& kind, std::int64_t delta) {
  return {{"request", request}, {"ts", 1234}, {"kind", kind},      {"delta", delta},
          {"balance", 0},       {"held", 0},  {"reason", "Motif"}, {"doc", "BL-1"},
          {"author", "Moussa"}, {"cost", 800}};
}

class ApplyStockTest : public ShopTest {
 protected:
  // The role given here is that of the receiving side and is separate from the event's own role
  // field, which both builders set to owner. A cashier test thus applies an owner's event with
  // kCashier, and the handling of costs must follow this argument.
  ApplyOutcome apply(const json& event, const std::string& role = kOwner) {
    return unified::apply_remote_event(conn(), role, event);
  }

  // Builds a product_state event. With the default journal the payload holds a JSON null, meaning
  // the sender attached no row; an empty object is a different case and does produce a journal
  // row.
  json state_event(json product, json journal = nullptr) {
    // Each call takes a new number, and peer_event draws on the same counter. The fourth event
    // built in a test is prod:4, so adding an event in the middle of a test shifts the ids
    // expected after it.
    return {{"eventId", "prod:" + std::to_string(++event_counter_)},
            {"kind", "product_state"},
            {"author", kSender},
            {"login", "owner"},
            {"role", "owner"},
            {"ts", kEventTs},
            {"payload", {{"product", std::move(product)}, {"journal", std::move(journal)}}}};
  }

  // Unlike a product_state event, this one carries no snapshot, just lines of sku and delta, so
  // there is nothing from which a missing product could be created.
  json peer_event(json lines) {
    return {{"eventId", "peer:" + std::to_string(++event_counter_)},
            {"kind", "peer_stock"},
            {"author", kSender},
            {"role", "owner"},
            {"ts", kEventTs},
            {"payload", {{"lines", std::move(lines)}}}};
  }

  // Inserts the product and its own sku as a code, as direct SQL with no journal insert. Tests
  // that compare the journal's sum with the stock must therefore subtract the seeded quantity.
  std::int64_t seed(const std::string& sku, std::int64_t qty, std::int64_t reserved = 0,
                    std::int64_t cost = 600) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty,reserved) "
        "VALUES(?,?,'Divers','pièce',?,1000,2,?,?)",
        sku, "Local " + sku, cost, qty, reserved);
    // Read before the next insert, since an insert into another rowid table would replace the
    // value and the code would then point at the wrong product.
    const std::int64_t id = conn().last_insert_rowid();
    conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", sku, id);
    return id;
  }

  // Sorted by code, so expected lists must be written in alphabetical order and not in the order
  // the codes were sent.
  std::vector<std::string> codes_of(std::int64_t product) {
    return rows("SELECT code FROM codes WHERE product=? ORDER BY code", product);
  }

  // Starts again at 0 for each test, because the test framework builds a new fixture object per
  // test.
  int event_counter_ = 0;
};

// Every kind but the kept ones adds the change it carries to the product's totals; what shows is
// derived from the totals by one rule (stock within 0 and the limit, reservation within 0 and
// the stock), never taken from the sender's figures.
TEST_F(ApplyStockTest, QuantitiesFollowTheCarriedChangeAndOneFixedRule) {
  // Local figures, what the event overrides, and the figures expected afterwards. A null op or
  // qty_delta in product means the key is to be left out of the event, which the loop takes care
  // of.
  struct Case {
    const char* name;
    std::int64_t local_qty;
    std::int64_t local_reserved;
    json product;  // overrides of the snapshot (qty 50, reserved 5 unless said)
    json journal;
    std::int64_t qty;
    std::int64_t reserved;
  };
  // The stock is bounded first and the reservation then bounded by that stock. For Perte, 5 - 20
  // gives -15, shown as 0, and the reservation of 2 drops to 0 with it. For the oversized
  // reservation, 0 + 3 is cut to the stock of 2. The INT64 extremes check that bounding also holds
  // where a plain 64-bit sum such as 5 + INT64_MAX would overflow. Unknown kinds still add their
  // change, while Modification, Archivage, Code-barres and Réactivation ignore it.
  const std::vector<Case> cases = {
      {"Vente applies its delta here", 10, 0, {{"op", "Vente"}, {"qty_delta", -2}}, nullptr, 8, 0},
      {"a reservation beyond the stock creates no units",
       2,
       0,
       {{"op", "Réservation"}, {"held_delta", 3}},
       nullptr,
       2,
       2},
      {"Libération never leaves a negative reservation",
       4,
       2,
       {{"op", "Libération"}, {"held_delta", -5}},
       nullptr,
       4,
       0},
      {"Perte stops at 0 and takes the reservation with it",
       5,
       2,
       {{"op", "Perte"}, {"qty_delta", -20}},
       nullptr,
       0,
       0},
      {"Réception stops at the stock limit",
       999'999'998,
       0,
       {{"op", "Réception"}, {"qty_delta", 5}},
       nullptr,
       999'999'999,
       0},
      {"absurd negative delta", 5, 1, {{"op", "Casse"}, {"qty_delta", INT64_MIN}}, nullptr, 0, 0},
      {"absurd positive deltas",
       5,
       1,
       {{"op", "Entrée"}, {"qty_delta", INT64_MAX}, {"held_delta", INT64_MAX}},
       nullptr,
       999'999'999,
       999'999'999},
      {"no op: the journal's kind and delta",
       10,
       0,
       {{"op", nullptr}, {"qty_delta", nullptr}},
       journal_row("j1", "Entrée", 4),
       14,
       0},
      {"qty_delta before the journal's delta",
       10,
       0,
       {{"op", "Sortie"}, {"qty_delta", -1}},
       journal_row("j2", "Sortie", -7),
       9,
       0},
      {"delta not an integer",
       10,
       0,
       {{"op", "Retour fournisseur"}, {"qty_delta", "-3"}},
       nullptr,
       10,
       0},
      {"Inventaire brings the change it made where it was counted",
       10,
       0,
       {{"op", "Inventaire"}, {"qty_delta", -4}},
       nullptr,
       6,
       0},
      {"a second Création adds its stock",
       10,
       0,
       {{"op", "Création"}, {"qty_delta", 7}},
       nullptr,
       17,
       0},
      {"a restock", 10, 0, {{"op", "Retour sur ticket"}, {"qty_delta", 2}}, nullptr, 12, 0},
      {"unknown kind", 10, 0, {{"op", "Bizarre"}, {"qty_delta", -1}}, nullptr, 9, 0},
      {"kind in another case", 10, 0, {{"op", "vente"}, {"qty_delta", -1}}, nullptr, 9, 0},
      {"no kind and no change", 10, 0, {{"op", nullptr}}, nullptr, 10, 0},
      {"the sender's figures are never taken",
       10,
       0,
       {{"op", "Inventaire"}, {"qty", 2'000'000'000}, {"reserved", 9}},
       nullptr,
       10,
       0},
      {"Modification keeps the figures",
       10,
       3,
       {{"op", "Modification"}, {"qty_delta", 7}},
       nullptr,
       10,
       3},
      {"Archivage keeps", 10, 3, {{"op", "Archivage"}, {"qty_delta", -10}}, nullptr, 10, 3},
      {"Code-barres keeps", 10, 3, {{"op", "Code-barres"}}, nullptr, 10, 3},
      {"Réactivation keeps", 10, 3, {{"op", "Réactivation"}}, nullptr, 10, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate sku per case keeps one case's stock from leaking into the next, as the database
    // is shared by the whole loop.
    const std::string sku = "P" + std::to_string(++n);
    const std::int64_t id = seed(sku, c.local_qty, c.local_reserved);
    json product = snapshot(sku, 50, 5, nullptr, c.product);
    // op is passed as null above, so it is still null here unless the case supplied one. Erasing
    // it tests an absent key, the situation in which the journal's kind is used.
    if (product["op"].is_null()) product.erase("op");
    // With the default of 0 left in place the journal's delta would not be reached. In the j1 case
    // the key is gone and 10 + 4 gives 14; in the j2 case qty_delta is -1 and wins over the
    // journal's -7, giving 9.
    if (product["qty_delta"].is_null()) product.erase("qty_delta");
    // The kinds that keep the figures also return kChanged, as do events with no change in stock,
    // because the catalogue part of the snapshot is applied all the same.
    EXPECT_EQ(apply(state_event(product, c.journal)), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(rows("SELECT qty,reserved FROM products WHERE id=?", id),
              std::vector<std::string>{std::to_string(c.qty) + "|" + std::to_string(c.reserved)})
        << c.name;
  }
}

TEST_F(ApplyStockTest, CatalogueFieldsAreTakenAndTheRevisionRises) {
  // Starts with cost 600, price 1000 and threshold 2, so every catalogue column in the expected
  // row differs from the seeded one except the sku.
  const std::int64_t id = seed("RIZ", 10);
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 10, 0, "Modification")), kOwner),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT sku,name,category,unit,cost,price,threshold,archived,rev FROM products "
                 "WHERE id=?",
                 id),
            std::vector<std::string>{"RIZ|Article RIZ|Épicerie|kg|900|1500|3|0|2"});
  // Missing catalogue fields take their defaults.
  json bare{{"sku", "RIZ"}, {"op", "Modification"}, {"price", -4}, {"threshold", "3"}};
  ASSERT_EQ(apply(state_event(bare)), ApplyOutcome::kChanged);
  EXPECT_EQ(
      rows("SELECT sku,name,category,unit,cost,price,threshold,rev FROM products WHERE id=?", id),
      std::vector<std::string>{"RIZ|RIZ||u|0|0|0|3"});
}

TEST_F(ApplyStockTest, RenameFindsTheProductByItsOldSku) {
  const std::int64_t a = seed("A", 10);
  const std::int64_t b = seed("B", 4);
  // B belongs to another product here: the product keeps A and takes the other fields.
  json clash = snapshot("B", 10, 0, "Modification", {{"old_sku", "A"}, {"name", "Nouveau nom"}});
  // old_sku is tried first and leads to the first product. Taking the new sku would collide with
  // the second one, so just the sku is refused: the name still changes, and both code lists stay
  // as they were.
  ASSERT_EQ(apply(state_event(clash)), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT id,sku,name FROM products ORDER BY id"),
            (std::vector<std::string>{std::to_string(a) + "|A|Nouveau nom",
                                      std::to_string(b) + "|B|Local B"}));
  EXPECT_EQ(codes_of(a), std::vector<std::string>{"A"});
  EXPECT_EQ(codes_of(b), std::vector<std::string>{"B"});

  // The blanks around the old sku check that it is trimmed before the lookup. The code list
  // follows the rename, so A is replaced by C and not kept beside it.
  json rename = snapshot("C", 10, 0, "Modification", {{"old_sku", " A "}});
  ASSERT_EQ(apply(state_event(rename)), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT sku FROM products WHERE id=?", a), std::vector<std::string>{"C"});
  EXPECT_EQ(codes_of(a), std::vector<std::string>{"C"});

  // An old sku unknown here: the product is looked up by its sku.
  json stale = snapshot("C", 10, 0, "Modification", {{"old_sku", "ZZZ"}, {"name", "Par sku"}});
  ASSERT_EQ(apply(state_event(stale)), ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT name FROM products WHERE id=?", a), std::vector<std::string>{"Par sku"});
  EXPECT_EQ(scalar("SELECT count(*) FROM products"), 2);
}

// Devices that have not heard of a rename go on naming the product by the sku they knew; one that
// renamed it again names all its earlier skus. Every such event reaches the one product, and one
// from a device behind on the catalogue changes its stock, never its newer catalogue fields.
TEST_F(ApplyStockTest, AProductIsFoundUnderEverySkuItCarried) {
  const std::int64_t id = seed("A", 10);
  // Renames A to C without a stock change, leaving the name Article C, price 1200 and quantity 10
  // as the starting point for the steps.
  ASSERT_EQ(
      apply(state_event(snapshot("C", 0, 0, "Modification", {{"old_sku", "A"}, {"price", 1200}}))),
      ApplyOutcome::kChanged);
  // The steps run in order on one product, so each expected quantity includes the earlier ones.
  struct Step {
    const char* name;
    json product;
    const char* expected;  // sku|name|price|qty of the product afterwards
  };
  // The quantity goes 10 + 5 = 15, + 1 = 16, - 1 = 15, - 2 = 13. In the first step the event uses
  // the outdated sku A, so its name and price of 1000 are ignored while its 5 units count. The
  // second brings a new sku together with the former ones, is recognised through them, and does
  // replace the catalogue fields.
  const std::vector<Step> steps = {
      {"a move under the earlier sku",
       snapshot("A", 0, 0, "Entrée", {{"qty_delta", 5}, {"name", "Ancien nom"}, {"price", 1000}}),
       "C|Article C|1200|15"},
      {"a rename elsewhere naming every earlier sku",
       snapshot("D", 0, 0, "Entrée", {{"qty_delta", 1}, {"former_skus", {"C", " A "}}}),
       "D|Article D|1500|16"},
      {"the first sku again", snapshot("A", 0, 0, "Perte", {{"qty_delta", -1}}),
       "D|Article D|1500|15"},
      {"the sku it carried in between", snapshot("C", 0, 0, "Vente", {{"qty_delta", -2}}),
       "D|Article D|1500|13"},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(apply(state_event(step.product)), ApplyOutcome::kChanged) << step.name;
    EXPECT_EQ(rows("SELECT sku||'|'||name||'|'||price||'|'||qty FROM products WHERE id=?", id),
              std::vector<std::string>{step.expected})
        << step.name;
  }
  // Former skus serve to find the product but are not kept as its codes.
  EXPECT_EQ(codes_of(id), std::vector<std::string>{"D"});
  // A product created later under a sku that was given up is another product.
  ASSERT_EQ(apply(state_event(snapshot("A", 0, 0, "Création", {{"qty_delta", 7}}))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT sku||'|'||qty FROM products ORDER BY id"),
            (std::vector<std::string>{"D|13", "A|7"}));
  // 5 + 1 - 1 - 2 = 3, which is also 13 less the 10 seeded. The 7 units of the new product must
  // not be counted under this id.
  EXPECT_EQ(scalar("SELECT sum(delta) FROM journal WHERE product=?", id), 3);
}

TEST_F(ApplyStockTest, UnknownProductIsCreatedFromTheSnapshot) {
  struct Case {
    const char* name;
    std::string role;
    json archived;
    std::int64_t qty;
    std::string row;  // cost|qty|reserved|archived
  };
  // The reserved column is 0 in each row although the snapshot says 2, since held_delta is 0. The
  // archived flag is honoured just when the creation brings no stock, so goods on hand do not end
  // up in an archived product.
  const std::vector<Case> cases = {
      {"owner", kOwner, 0, 7, "900|7|0|0"},
      {"cashier: no cost", kCashier, 0, 7, "0|7|0|0"},
      {"archived with stock stays active", kOwner, 1, 7, "900|7|0|0"},
      {"archived without stock", kOwner, 1, 0, "900|0|0|1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sku = "NEW" + std::to_string(++n);
    // The stock is the change the creation carries, not the snapshot's figures.
    json product =
        snapshot(sku, 99, 2, "Création", {{"archived", c.archived}, {"qty_delta", c.qty}});
    EXPECT_EQ(apply(state_event(product), c.role), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(rows("SELECT cost,qty,reserved,archived FROM products WHERE sku=?", sku),
              std::vector<std::string>{c.row})
        << c.name;
    EXPECT_EQ(rows("SELECT name,category,unit,price,threshold FROM products WHERE sku=?", sku),
              std::vector<std::string>{"Article " + sku + "|Épicerie|kg|1500|3"})
        << c.name;
  }
}

TEST_F(ApplyStockTest, ArchivedOnlyWhenANonZeroIntegerAndNoStockIsLeft) {
  struct Case {
    const char* name;
    json archived;
    std::int64_t local_qty;
    std::int64_t archived_after;
  };
  // Each product is archived before the event, so an expected 0 proves that the event reactivated
  // it. The first case does so despite the flag of 1, because 4 units are left here. A boolean or
  // a text value counts as not archived, even true or "1".
  const std::vector<Case> cases = {
      {"1 with stock here", 1, 4, 0},
      {"1 without stock", 1, 0, 1},
      {"any non-zero integer", 2, 0, 1},
      {"boolean true", true, 0, 0},
      {"text", "1", 0, 0},
      {"0 reactivates", 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sku = "AR" + std::to_string(++n);
    const std::int64_t id = seed(sku, c.local_qty);
    // Without this an archived_after of 0 could also mean that the event had left the column
    // alone.
    conn().execute("UPDATE products SET archived=1 WHERE id=?", id);
    // The quantity of 99 would block archiving if the sender's stock were consulted; the second
    // and third cases show that the local stock of 0 decides.
    json product = snapshot(sku, 99, 0, "Archivage", {{"archived", c.archived}});
    ASSERT_EQ(apply(state_event(product)), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(scalar("SELECT archived FROM products WHERE id=?", id), c.archived_after) << c.name;
  }
}

// A cashier's device journals its stock changes too, so that its stock is its journal's sum, but
// it never learns a cost.
TEST_F(ApplyStockTest, CashierDeviceKeepsItsCostAndJournalsWithoutCost) {
  const std::int64_t id = seed("RIZ", 10, 0, 600);
  // The snapshot offers a cost of 900 and the journal row one of 800. The product must keep its
  // 600 and the new row must store 0, while the balance of 8 is computed here from 10 - 2.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 8, 0, "Vente", {{"qty_delta", -2}}),
                              journal_row("mv-1", "Vente", -2)),
                  kCashier),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT cost,qty FROM products WHERE id=?", id),
            std::vector<std::string>{"600|8"});
  EXPECT_EQ(rows("SELECT request,kind,delta,balance,cost FROM journal"),
            std::vector<std::string>{"mv-1|Vente|-2|8|0"});
}

TEST_F(ApplyStockTest, OwnerDeviceCopiesTheJournalRow) {
  const std::int64_t id = seed("RIZ", 10, 1, 600);
  // The snapshot claims 0 in stock and 0 reserved, so the balance of 8 and held of 1 expected
  // below can come just from the local 10 - 2 and the seeded reservation.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Vente", {{"qty_delta", -2}}),
                              journal_row("mv-1", "Vente", -2))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(scalar("SELECT cost FROM products WHERE id=?", id), 900);
  const std::string product = std::to_string(id);
  // Balance and held are this device's figures, not the sender's; the author is the one the
  // service attached, not the journal's.
  EXPECT_EQ(rows("SELECT request,ts,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
                 "author,cost FROM journal"),
            std::vector<std::string>{"mv-1|1234|" + product +
                                     "|RIZ|Article RIZ|kg|Vente|-2|8|1|Motif|BL-1|Awa|800"});

  // A journal object with nothing in it takes the event's own fields.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Modification"), json::object())),
            ApplyOutcome::kChanged);
  EXPECT_EQ(
      rows("SELECT request,ts,kind,delta,reason,doc,author,cost FROM journal WHERE id=2"),
      std::vector<std::string>{"prod:2|" + std::to_string(kEventTs) + "|Modification|0|||Awa|900"});
  // No journal object and no change, no row.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Modification"), "x")), ApplyOutcome::kChanged);
  EXPECT_EQ(scalar("SELECT count(*) FROM journal"), 2);
  // A change is always journaled: without a row of the sender, or under a request already
  // taken here, under the event's id.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Entrée", {{"qty_delta", 3}}))),
            ApplyOutcome::kChanged);
  // Reuses the request mv-1 with a new event id. The sale must still count, so its row is stored
  // as sync:prod:5 and the balance goes from 11 to 10; dropping it as a duplicate would leave the
  // stock and the journal apart.
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Vente", {{"qty_delta", -1}}),
                              journal_row("mv-1", "Vente", -1))),
            ApplyOutcome::kChanged);
  EXPECT_EQ(rows("SELECT request,kind,delta,balance FROM journal WHERE id>2"),
            (std::vector<std::string>{"prod:4|Entrée|3|11", "sync:prod:5|Vente|-1|10"}));
  // Seeded with 10 and no journal: every change since is in the journal.
  EXPECT_EQ(scalar("SELECT sum(delta) FROM journal"),
            scalar("SELECT qty FROM products WHERE id=?", id) - 10);
}

// The journal keeps one receipt per product and delivery note. Two owner devices that booked the
// same note used to fail every later receive on that index; the second change is still
// journaled, without the note.
TEST_F(ApplyStockTest, SameDeliveryNoteBookedOnTwoDevicesKeepsTheFirstReceiptRow) {
  const std::int64_t id = seed("RIZ", 10);
  // Puts a local receipt for BL-1 in the journal without touching products, so the stock is still
  // 10 when the remote receipt of the same note arrives.
  conn().execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
      "author,cost) VALUES('local-rx',?,'RIZ','Local RIZ','pièce','Réception',5,10,0,'Grossiste',"
      "'BL-1','Awa',600)",
      id);
  ASSERT_EQ(apply(state_event(snapshot("RIZ", 0, 0, "Réception", {{"qty_delta", 5}}),
                              journal_row("remote-rx", "Réception", 5))),
            ApplyOutcome::kChanged);
  // Both receipts count towards the stock; the shared note affects just how the second row is
  // stored. That row loses its doc and takes a request made from the event id in place of
  // remote-rx.
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", id), 15);
  EXPECT_EQ(rows("SELECT request,kind,delta,doc FROM journal"),
            (std::vector<std::string>{"local-rx|Réception|5|BL-1", "sync:prod:1|Réception|5|"}));
}

TEST_F(ApplyStockTest, CodeListIsTheSkuThenTheSentCodes) {
  const std::int64_t id = seed("RIZ", 10);
  const std::int64_t other = seed("AUTRE", 1);
  // VIEUX is a code the incoming list does not name and must disappear. EAN3 is named by the list
  // but already belongs to the other product.
  conn().execute("INSERT INTO codes(code,product) VALUES('VIEUX',?),('EAN3',?)", id, other);
  // The list mixes blanks, an empty entry, a repeated EAN1 and the product's own sku. What remains
  // is EAN1, EAN2 and RIZ, each once, and EAN3 is passed over without failing the event.
  json product =
      snapshot("RIZ", 10, 0, "Modification", {{"codes", "EAN1, EAN2,,EAN1 , RIZ, EAN3"}});
  ASSERT_EQ(apply(state_event(product)), ApplyOutcome::kChanged);
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"EAN1", "EAN2", "RIZ"}));
  EXPECT_EQ(codes_of(other), (std::vector<std::string>{"AUTRE", "EAN3"}));
}

TEST_F(ApplyStockTest, LabelCodeHeldElsewhereStaysThere) {
  const std::int64_t id = seed("RIZ", 10);
  const std::int64_t other = seed("AUTRE", 1);
  // The other product holds KUV000002 both as its label code and in codes, and EAN9 in codes
  // alone, so that the two ways a code can be taken are tested separately.
  conn().execute("INSERT INTO label_codes(product,code) VALUES(?,'KUV000002')", other);
  conn().execute("INSERT INTO codes(code,product) VALUES('KUV000002',?),('EAN9',?)", other, other);

  // The cases run in order on the same product and nothing is reset between them, so reordering
  // them would change the expected rows.
  struct Case {
    const char* name;
    std::string label_code;
    std::vector<std::string> codes;   // of the product afterwards
    std::vector<std::string> labels;  // label_codes rows, product|code
  };
  const std::string mine = std::to_string(id) + "|";
  const std::string theirs = std::to_string(other) + "|KUV000002";
  // The first code is trimmed, and the second replaces it in both tables. A code held elsewhere is
  // refused and KUV000003 stays. An empty label code removes it from codes, yet the label_codes
  // row remains. The labels are sorted by code, which is why this product's row comes after the
  // other's once it holds KUV000003.
  const std::vector<Case> cases = {
      {"free code", " KUV000001 ", {"KUV000001", "RIZ"}, {mine + "KUV000001", theirs}},
      {"replaced by another free code",
       "KUV000003",
       {"KUV000003", "RIZ"},
       {theirs, mine + "KUV000003"}},
      {"label code of another product",
       "KUV000002",
       {"KUV000003", "RIZ"},
       {theirs, mine + "KUV000003"}},
      {"plain code of another product", "EAN9", {"KUV000003", "RIZ"}, {theirs, mine + "KUV000003"}},
      {"no label code: label row untouched", "", {"RIZ"}, {theirs, mine + "KUV000003"}},
  };
  for (const Case& c : cases) {
    json product = snapshot("RIZ", 10, 0, "Code-barres", {{"label_code", c.label_code}});
    ASSERT_EQ(apply(state_event(product)), ApplyOutcome::kChanged) << c.name;
    EXPECT_EQ(codes_of(id), c.codes) << c.name;
    EXPECT_EQ(rows("SELECT product,code FROM label_codes ORDER BY code"), c.labels) << c.name;
  }
  EXPECT_EQ(codes_of(other), (std::vector<std::string>{"AUTRE", "EAN9", "KUV000002"}));
}

TEST_F(ApplyStockTest, SnapshotWithoutSkuChangesNothing) {
  seed("RIZ", 10);
  const std::string before = dump_tables();
  // Covers a blank sku, a sku that is not text, a missing one, and products that are not objects
  // at all. Each must return kUnchanged without throwing.
  for (const json& product : {json{{"sku", "  "}, {"qty", 3}}, json{{"sku", 5}}, json{{"qty", 3}},
                              json("RIZ"), json(nullptr)}) {
    EXPECT_EQ(apply(state_event(product)), ApplyOutcome::kUnchanged) << product.dump();
  }
  // Comparing the dumps also catches a stray row in a table that the test does not name.
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(ApplyStockTest, PeerStockWaitsForEveryProductItNames) {
  const std::int64_t riz = seed("RIZ", 10, 2);
  // The first product is known and the second is not, so a line that could be applied comes before
  // the one that cannot.
  const json lines = json::array({{{"sku", "RIZ"}, {"delta", -3}}, {{"sku", "MIL"}, {"delta", 4}}});
  const std::string before = dump_tables();
  EXPECT_EQ(apply(peer_event(lines)), ApplyOutcome::kDeferred);
  // The event is applied as a whole or not at all. Had the -3 been written before the deferral,
  // the later application would take it off twice and leave 4 instead of 7.
  EXPECT_EQ(dump_tables(), before);

  const std::int64_t mil = seed("MIL", 0);
  EXPECT_EQ(apply(peer_event(lines)), ApplyOutcome::kChanged);
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", riz), 7);
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id=?", mil), 4);
}

TEST_F(ApplyStockTest, PeerStockLines) {
  struct Case {
    const char* name;
    json lines;
    ApplyOutcome expected;
    std::int64_t qty;  // of RIZ afterwards, from 10 with 2 reserved
  };
  // Text after trimming must match a sku, and a delta must be an integer: "5" is skipped like the
  // line that is not an object. An unknown sku with a zero delta does not defer the event, and a
  // line with an empty or missing sku is passed over even with a delta of 5. Lines for one sku add
  // up, 10 - 2 - 3 = 5. The INT64 pair checks that neither extreme wraps around: the stock ends at
  // 0.
  const std::vector<Case> cases = {
      {"stops at 0", json::array({{{"sku", " RIZ "}, {"delta", -50}}}), ApplyOutcome::kChanged, 0},
      {"stops at the stock limit", json::array({{{"sku", "RIZ"}, {"delta", 2'000'000'000}}}),
       ApplyOutcome::kChanged, 999'999'999},
      {"absurd deltas",
       json::array(
           {{{"sku", "RIZ"}, {"delta", INT64_MAX}}, {{"sku", "RIZ"}, {"delta", INT64_MIN}}}),
       ApplyOutcome::kChanged, 0},
      {"zero delta and unknown sku passed over",
       json::array({{{"sku", "INCONNU"}, {"delta", 0}},
                    {{"sku", ""}, {"delta", 5}},
                    {{"delta", 5}},
                    {{"sku", "RIZ"}, {"delta", 1}}}),
       ApplyOutcome::kChanged, 11},
      {"two lines of one sku",
       json::array({{{"sku", "RIZ"}, {"delta", -2}}, {{"sku", "RIZ"}, {"delta", -3}}}),
       ApplyOutcome::kChanged, 5},
      {"nothing to do", json::array({{{"sku", "RIZ"}, {"delta", "5"}}, "x"}),
       ApplyOutcome::kUnchanged, 10},
      {"lines not an array", json{{"sku", "RIZ"}, {"delta", 5}}, ApplyOutcome::kUnchanged, 10},
  };
  for (const Case& c : cases) {
    // On the first pass the table is empty and this updates nothing, so the next line seeds the
    // product. Later passes find it and start again from 10 with 2 reserved.
    conn().execute("UPDATE products SET qty=10, reserved=2");
    if (scalar("SELECT count(*) FROM products") == 0) seed("RIZ", 10, 2);
    // Taken after the reset and before the event, so the difference below belongs to this event
    // alone.
    const std::int64_t journaled = scalar("SELECT coalesce(sum(delta),0) FROM journal");
    EXPECT_EQ(apply(peer_event(c.lines)), c.expected) << c.name;
    EXPECT_EQ(scalar("SELECT qty FROM products WHERE sku='RIZ'"), c.qty) << c.name;
    // Whatever the lines, the journal records exactly what the stock shown did.
    EXPECT_EQ(scalar("SELECT coalesce(sum(delta),0) FROM journal") - journaled, c.qty - 10)
        << c.name;
  }
}

}  // namespace
}  // namespace kuv::testing
