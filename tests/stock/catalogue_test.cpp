/*
 * Sends catalogue operations to the shop as its owner, then checks the product, the newest journal
 * row or the exact refusal sentence. The payload builders read the product's rev when they are
 * called, so a payload has to be built after the last change to that product, or it is refused as
 * stale. Refusals are judged by a dump of the tables taken before and after, so a handler that
 * writes first and refuses later fails here. Journal rows are read at index 0, which holds the
 * latest one.
 */
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {
using nlohmann::json;

// Expected when a move would break 0 <= reserved <= quantity <= 999,999,999, whichever of these
// bounds it crosses.
constexpr const char* kImpossible =
    "Quantité impossible. Vérifiez le disponible et les réservations.";
// Expected whenever the payload's rev is not the product's current rev as a JSON integer, which
// includes a missing, null, text or float rev.
constexpr const char* kStaleRev = "Fiche modifiée ailleurs. Actualisez la page.";

class CatalogueTest : public ShopTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so each body starts with an owner
  // already set up.
  CatalogueTest() { set_up_owner(); }

  // The -1 covers an object without a rev key. value() throws on JSON that is not an object, so a
  // test about an unknown product cannot pass that product's id here.
  std::int64_t rev_of(std::int64_t id) { return product(id).value("rev", std::int64_t{-1}); }

  // A move payload carrying the product's current rev and a reason; `extra` replaces or adds
  // fields.
  json move(std::int64_t id, const std::string& kind, json qty,
            const json& extra = json::object()) {
    // Request and rev are fixed at this point. Two payloads built in a row for one product carry
    // the same rev, and once the first is accepted the second is stale.
    json payload = {{"op", kind},        {"request", next_request()}, {"id", id},
                    {"rev", rev_of(id)}, {"qty", std::move(qty)},     {"reason", "Contrôle"}};
    // A null in `extra` stays in the payload as a JSON null. A test that needs the key to be
    // absent must erase it afterwards.
    payload.update(extra);
    return payload;
  }

  // Cost 700 and the name differ from what a new product gets, so an edit that was not applied
  // shows up. The reason is sent only to prove that it does not reach the journal.
  json edit(std::int64_t id, const std::string& sku, const std::string& unit,
            const std::string& codes, std::int64_t price = 1500, std::int64_t threshold = 3) {
    return {{"op", "Modification"},
            {"request", next_request()},
            {"id", id},
            {"rev", rev_of(id)},
            {"sku", sku},
            {"name", "Article modifié"},
            {"category", "Divers"},
            {"unit", unit},
            {"cost", 700},
            {"price", price},
            {"threshold", threshold},
            {"codes", codes},
            {"reason", "ignoré"},
            {"doc", "fiche-2"}};
  }

  // Carries no id and no rev, since there is no product yet to compare with. The name repeats the
  // sku as typed, which lets a test tell a capitalised sku from an untouched name.
  json creation(const std::string& sku, const std::string& codes, std::int64_t qty = 0) {
    return {{"op", "Création"},     {"request", next_request()},
            {"sku", sku},           {"name", "Article " + sku},
            {"category", "Divers"}, {"unit", "pièce"},
            {"cost", 600},          {"price", 1000},
            {"threshold", 2},       {"qty", qty},
            {"codes", codes}};
  }

  json last_journal_row() { return op({{"op", "state"}})["journal"][0]; }
  // Counts the rows that the state operation returns, not those of the table itself.
  std::size_t journal_size() { return op({{"op", "state"}})["journal"].size(); }

  // The product's rows of `codes` in the order they were written.
  std::vector<std::string> codes_of(std::int64_t id) {
    std::vector<std::string> codes;
    // SQLite promises no row order without ORDER BY, and the tests compare whole vectors, order
    // included.
    db::Statement st = conn().query("SELECT code FROM codes WHERE product=? ORDER BY rowid", id);
    while (st.step()) codes.push_back(st.text(0));
    return codes;
  }

  // The payload must be complete before the call, because only what happens between the two dumps
  // is checked. A refusal leaves the rev alone, so several refused payloads for one product can be
  // built in advance and run one after another.
  void expect_refused_unchanged(const json& payload, const std::string& expected,
                                const std::string& name) {
    std::string before = dump_tables();
    EXPECT_EQ(op_refusal(payload), expected) << name;
    EXPECT_EQ(dump_tables(), before) << name;
  }
};

TEST_F(CatalogueTest, CreationStoresCapitalsCodesAndInitialJournalRow) {
  // The list is split at commas, trimmed and capitalised. Empty parts, the second X9 and the
  // product's own sku drop out, which leaves X9, 111 and É1 in the order typed.
  json payload = creation("ab-12", " x9 ,, 111,X9 , ab-12 ,é1,", 5);
  payload["reason"] = "pas utilisé";
  payload["doc"] = "bl-1";
  json state = op(payload);

  ASSERT_EQ(state["products"].size(), 1u);
  const json& p = state["products"][0];
  EXPECT_EQ(p["sku"], "AB-12");
  EXPECT_EQ(p["qty"], 5);
  EXPECT_EQ(p["reserved"], 0);
  EXPECT_EQ(p["archived"], 0);
  // A product created with opening stock already stands at rev 2, so a caller must take the rev
  // from the returned state and not assume 1.
  EXPECT_EQ(p["rev"], 2);
  EXPECT_EQ(p["codes"], "X9, 111, É1");
  std::int64_t id = p["id"].get<std::int64_t>();
  // The sku is itself a row of `codes`, written first, while the product's `codes` text leaves it
  // out. That shared table is what makes a sku and a barcode collide.
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"AB-12", "X9", "111", "É1"}));

  const json& row = state["journal"][0];
  EXPECT_EQ(row["kind"], "Création");
  EXPECT_EQ(row["product"], id);
  EXPECT_EQ(row["sku"], "AB-12");
  // Only the sku and the codes are capitalised; the name keeps the case it was typed in.
  EXPECT_EQ(row["name"], "Article ab-12");
  EXPECT_EQ(row["unit"], "pièce");
  EXPECT_EQ(row["delta"], 5);
  EXPECT_EQ(row["balance"], 5);
  EXPECT_EQ(row["held"], 0);
  // The reason sent with a creation is replaced by a fixed one, whereas the doc is kept and
  // capitalised.
  EXPECT_EQ(row["reason"], "Stock initial");
  EXPECT_EQ(row["doc"], "BL-1");
  EXPECT_EQ(row["author"], "Awa");
  EXPECT_EQ(row["cost"], 600);
}

TEST_F(CatalogueTest, CodeRefusalsLeaveTheShopUnchanged) {
  std::int64_t first = create_product("ABC", 1);
  // After this edit the first product holds ABC, X1 and 4000, the values that the cases below try
  // to take.
  op(edit(first, "ABC", "pièce", "x1, 4000"));
  std::int64_t second = create_product("DEF", 0);
  // One byte over the limit of 80; the digits are single bytes, so length and byte count agree.
  const std::string long_code(81, '7');

  struct Case {
    std::string name;
    json payload;
    std::string expected;
  };
  // Both edits of the second product are built here with the same rev. That works because no case
  // is accepted, so the rev is still current when the later one runs. Each message quotes the code
  // in its stored capitals, not as typed.
  const std::vector<Case> cases = {
      {"sku of another product, typed in lower case", creation("abc", ""),
       "Référence ou code-barres déjà utilisé : ABC"},
      {"barcode of another product", creation("NEW", "5000, x1"),
       "Référence ou code-barres déjà utilisé : X1"},
      {"new code equal to another product's sku", creation("NEW", "abc"),
       "Référence ou code-barres déjà utilisé : ABC"},
      {"edit taking another product's barcode", edit(second, "DEF", "pièce", "4000"),
       "Référence ou code-barres déjà utilisé : 4000"},
      {"edit taking another product's sku", edit(second, "abc", "pièce", ""),
       "Référence ou code-barres déjà utilisé : ABC"},
      {"sku with a comma", creation("A,B", ""), "Référence ou code invalide."},
      {"code of 81 bytes", creation("NEW", "1, " + long_code), "Référence ou code invalide."},
      {"sku of 81 bytes", creation(long_code, ""), "Référence ou code invalide."},
  };
  for (const auto& c : cases) expect_refused_unchanged(c.payload, c.expected, c.name);

  json missing_unit = creation("NEW", "");
  missing_unit.erase("unit");
  expect_refused_unchanged(missing_unit, "Champ obligatoire manquant (unit).", "missing unit");

  // 80 bytes is still a valid code.
  json state = op(creation("NEW", std::string(80, '8')));
  // Three means ABC, DEF and this one. A row left behind by a refused creation of NEW would have
  // made the sku taken and this operation fail.
  EXPECT_EQ(state["products"].size(), 3u);
}

TEST_F(CatalogueTest, ModificationReplacesCodesAndWritesAFicheRow) {
  std::int64_t id = create_product("TOMATE", 4);
  // Gives the product two codes, so that the next edit keeps one (222), drops one (111) and adds
  // one (333).
  op(edit(id, "TOMATE", "pièce", "111, 222"));
  std::int64_t rev_before = rev_of(id);

  json state = op(edit(id, "tomate-2", "pièce", "222, 333", 1500, 3));
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"TOMATE-2", "222", "333"}));
  json p = product(id);
  EXPECT_EQ(p["sku"], "TOMATE-2");
  EXPECT_EQ(p["name"], "Article modifié");
  EXPECT_EQ(p["price"], 1500);
  EXPECT_EQ(p["cost"], 700);
  EXPECT_EQ(p["threshold"], 3);
  EXPECT_EQ(p["qty"], 4);
  // Replacing the sku, the codes and the other fields in one edit still counts as a single change.
  EXPECT_EQ(p["rev"], rev_before + 1);
  EXPECT_EQ(p["codes"], "222, 333");

  const json& row = state["journal"][0];
  EXPECT_EQ(row["kind"], "Modification");
  EXPECT_EQ(row["sku"], "TOMATE-2");
  EXPECT_EQ(row["delta"], 0);
  EXPECT_EQ(row["balance"], 4);
  EXPECT_EQ(row["held"], 0);
  // The reason is composed from the new price and threshold; the text sent in the payload appears
  // nowhere.
  EXPECT_EQ(row["reason"], "Fiche actualisée · prix 1500 F · seuil 3");
  EXPECT_EQ(row["doc"], "FICHE-2");
  EXPECT_EQ(row["author"], "Awa");
  EXPECT_EQ(row["cost"], 700);

  // The dropped code and the old sku are free again for another product.
  std::int64_t other = create_product("TOMATE", 0);
  // Would be refused as already used if the earlier edit had left the row for 111 in place.
  op(edit(other, "TOMATE", "pièce", "111"));
  EXPECT_EQ(codes_of(other), (std::vector<std::string>{"TOMATE", "111"}));
}

TEST_F(CatalogueTest, ModificationKeepsTheInternalLabelCode) {
  std::int64_t id = create_product("RIZ", 2);
  // The label is written straight into both tables: `label_codes` marks it as this product's label
  // and `codes` lists it with the others. Both rows are needed for the product to look as if it
  // had a label.
  conn().execute("INSERT INTO label_codes(product,code) VALUES(?,?)", id, "KUV000001");
  conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", "KUV000001", id);

  op(edit(id, "RIZ", "pièce", "555"));
  // The edit names only 555, yet the label code survives, written after the codes that were sent.
  // Replacing the list must not drop it.
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"RIZ", "555", "KUV000001"}));

  // Sent back by the page, it is neither doubled nor moved.
  op(edit(id, "RIZ", "pièce", "kuv000001, 555"));
  // The lower-case spelling is recognised as the same code. Since it is in the list this time, it
  // takes its place from the list, ahead of 555.
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"RIZ", "KUV000001", "555"}));
  EXPECT_EQ(product(id)["labelCode"], "KUV000001");
}

TEST_F(CatalogueTest, UnitIsLockedWhileStockIsPositive) {
  std::int64_t stocked = create_product("HUILE", 3);
  // With 3 in stock, changing pièce to litre would make the recorded quantity mean something else.
  expect_refused_unchanged(edit(stocked, "HUILE", "litre", ""),
                           "Unité verrouillée tant que le stock est positif.", "unit with stock");
  op(edit(stocked, "HUILE", "pièce", ""));  // same unit: accepted

  std::int64_t empty = create_product("SUCRE", 0);
  // At zero stock there is no quantity to reinterpret, so the change of unit goes through.
  op(edit(empty, "SUCRE", "kg", ""));
  EXPECT_EQ(product(empty)["unit"], "kg");
}

TEST_F(CatalogueTest, MovesChangeStockAndWriteOneJournalRow) {
  struct Case {
    std::string name;
    std::string kind;
    std::int64_t reserved_before;  // on a product of 10 units
    // The quantity sent. For Inventaire it is the counted total, not a change: sending 12 for a
    // stock of 10 gives a delta of 2.
    std::int64_t n;
    std::int64_t qty_after;
    std::int64_t reserved_after;
  };
  // Several rows sit exactly on a bound. Selling 7 with 3 reserved leaves 3 in stock, all of it
  // reserved, and an entry of 999,999,989 on top of 10 gives 999,999,999, the highest quantity
  // accepted.
  const std::vector<Case> cases = {
      {"sale of exactly the available part", "Vente", 3, 7, 3, 3},
      {"loss", "Perte", 0, 2, 8, 0},
      {"breakage", "Casse", 0, 1, 9, 0},
      {"exit of everything", "Sortie", 0, 10, 0, 0},
      {"supplier return", "Retour fournisseur", 2, 8, 2, 2},
      {"entry", "Entrée", 0, 5, 15, 0},
      {"entry up to the ceiling", "Entrée", 0, 999'999'989, 999'999'999, 0},
      {"receipt", "Réception", 0, 5, 15, 0},
      {"count down to zero", "Inventaire", 0, 0, 0, 0},
      {"count down to the reserved part", "Inventaire", 4, 4, 4, 4},
      {"count up", "Inventaire", 0, 12, 12, 0},
      {"reservation of the whole stock", "Réservation", 3, 7, 10, 10},
      {"release of all that is reserved", "Libération", 3, 3, 10, 0},
  };
  int sku = 0;
  for (const auto& c : cases) {
    // A new product for each case keeps the starting stock at 10 whatever the previous case did;
    // the number keeps the skus distinct.
    std::int64_t id = create_product("M" + std::to_string(++sku), 10);
    // Skipped for zero, because a reservation of zero is refused and would stop the test.
    if (c.reserved_before > 0) op(move(id, "Réservation", c.reserved_before));
    // Read after the reservation, which raises the rev as well.
    std::int64_t rev_before = rev_of(id);

    json state = op(move(id, c.kind, c.n, {{"doc", "bl-" + std::to_string(sku)}}));
    json p = product(id);
    EXPECT_EQ(p["qty"], c.qty_after) << c.name;
    EXPECT_EQ(p["reserved"], c.reserved_after) << c.name;
    EXPECT_EQ(p["rev"], rev_before + 1) << c.name;

    const json& row = state["journal"][0];
    EXPECT_EQ(row["kind"], c.kind) << c.name;
    EXPECT_EQ(row["product"], id) << c.name;
    // The delta follows the quantity alone, so a reservation or a release gives 0 and shows only
    // in `held`. The sale gives 3 - 10 = -7.
    EXPECT_EQ(row["delta"], c.qty_after - 10) << c.name;
    EXPECT_EQ(row["balance"], c.qty_after) << c.name;
    EXPECT_EQ(row["held"], c.reserved_after) << c.name;
    EXPECT_EQ(row["reason"], "Contrôle") << c.name;
    EXPECT_EQ(row["doc"], "BL-" + std::to_string(sku)) << c.name;
    EXPECT_EQ(row["author"], "Awa") << c.name;
    EXPECT_EQ(row["cost"], 600) << c.name;
  }
}

TEST_F(CatalogueTest, MoveRefusalsLeaveTheShopUnchanged) {
  std::int64_t id = create_product("SAVON", 10);
  // Leaves 7 of the 10 units available, so a sale of 8 is refused even though the stock would
  // cover it.
  op(move(id, "Réservation", 3));

  struct Case {
    std::string name;
    std::string kind;
    // Kept as JSON so that a case can send text or null where a number belongs.
    json qty;
    json extra;
    std::string expected;
  };
  // Rows with two faults fix the order of the checks: the quantity first, then the reason, then
  // the kind. Inventaire accepts zero, so its row with a null reason gets as far as the reason. An
  // entry of 999,999,990 on top of 10 makes 1,000,000,000, one over the ceiling.
  const std::vector<Case> cases = {
      {"sale of one more than available", "Vente", 8, json::object(), kImpossible},
      {"exit beyond stock", "Sortie", 11, json::object(), kImpossible},
      {"release of more than reserved", "Libération", 4, json::object(), kImpossible},
      {"reservation beyond stock", "Réservation", 8, json::object(), kImpossible},
      {"count below the reserved part", "Inventaire", 2, json::object(), kImpossible},
      {"entry reaching one billion", "Entrée", 999'999'990, json::object(), kImpossible},
      {"sale of zero", "Vente", 0, json::object(), "Quantité positive requise."},
      {"loss of zero", "Perte", 0, json::object(), "Quantité positive requise."},
      {"breakage of zero", "Casse", 0, json::object(), "Quantité positive requise."},
      {"exit of zero", "Sortie", 0, json::object(), "Quantité positive requise."},
      {"supplier return of zero", "Retour fournisseur", 0, json::object(),
       "Quantité positive requise."},
      {"entry of zero", "Entrée", 0, json::object(), "Quantité positive requise."},
      {"receipt of zero", "Réception", 0, {{"doc", "BL-1"}}, "Quantité positive requise."},
      {"reservation of zero", "Réservation", 0, json::object(), "Quantité positive requise."},
      {"release of zero", "Libération", 0, json::object(), "Quantité positive requise."},
      {"zero is checked before the reason",
       "Vente",
       0,
       {{"reason", ""}},
       "Quantité positive requise."},
      {"blank reason", "Vente", 1, {{"reason", "   "}}, "Précisez le motif ou le fournisseur."},
      {"count without reason",
       "Inventaire",
       0,
       {{"reason", nullptr}},
       "Précisez le motif ou le fournisseur."},
      {"quantity as text", "Vente", "1", json::object(), "Indiquez un entier de 0 à 999 999 999."},
      {"quantity absent", "Vente", nullptr, json::object(),
       "Indiquez un entier de 0 à 999 999 999."},
      {"client return is no op", "Retour client", 1, json::object(), "Opération inconnue."},
      {"kinds compare case and accents", "vente", 1, json::object(), "Opération inconnue."},
      {"entry without accent", "Entree", 1, json::object(), "Opération inconnue."},
      {"unknown kind still checks the quantity first", "Retour client", 0, json::object(),
       "Quantité positive requise."},
      {"receipt without note", "Réception", 1, json::object(), "Numéro de bon requis."},
      {"receipt with blank note", "Réception", 1, {{"doc", "  "}}, "Numéro de bon requis."},
      {"receipt at zero purchase cost",
       "Réception",
       1,
       {{"doc", "BL-1"}, {"purchaseCost", 0}},
       "Coût d’achat obligatoire."},
      {"receipt with purchase cost as text",
       "Réception",
       1,
       {{"doc", "BL-1"}, {"purchaseCost", "700"}},
       "Indiquez un entier de 0 à 999 999 999."},
      {"receipt that would overflow after setting the cost",
       "Réception",
       999'999'990,
       {{"doc", "BL-1"}, {"purchaseCost", 900}},
       kImpossible},
  };
  for (const auto& c : cases) {
    expect_refused_unchanged(move(id, c.kind, c.qty, c.extra), c.expected, c.name);
  }
  json p = product(id);
  EXPECT_EQ(p["qty"], 10);
  EXPECT_EQ(p["reserved"], 3);
  // One refused receipt carried a purchase cost of 900. The cost must still be 600, so nothing of
  // a refused receipt may stay behind.
  EXPECT_EQ(p["cost"], 600);
}

TEST_F(CatalogueTest, DeliveryNoteCountsOncePerProduct) {
  std::int64_t first = create_product("FARINE", 0);
  std::int64_t second = create_product("LAIT", 0);

  // The note is stored trimmed and in capitals. Both spellings tried below therefore match it.
  json state = op(move(first, "Réception", 5, {{"doc", " bl-77 "}}));
  EXPECT_EQ(state["journal"][0]["doc"], "BL-77");

  expect_refused_unchanged(move(first, "Réception", 2, {{"doc", "BL-77"}}),
                           "Bon déjà enregistré pour cet article.", "same note in capitals");
  expect_refused_unchanged(move(first, "Réception", 2, {{"doc", "bl-77"}}),
                           "Bon déjà enregistré pour cet article.", "same note in lower case");

  // The same note is accepted for another product, because the rule looks at the note and the
  // product together.
  op(move(second, "Réception", 2, {{"doc", "bl-77"}}));
  EXPECT_EQ(product(second)["qty"], 2);
  // Another kind of move may quote the same note.
  op(move(first, "Entrée", 1, {{"doc", "BL-77"}}));
  // 5 from the receipt and 1 from the entry; the two refused receipts of 2 added nothing.
  EXPECT_EQ(product(first)["qty"], 6);
}

TEST_F(CatalogueTest, ReceiptPurchaseCost) {
  struct Case {
    std::string name;
    json extra;
    std::int64_t cost_after;
  };
  const std::vector<Case> cases = {
      {"absent keeps the cost", json::object(), 600},
      {"null keeps the cost", {{"purchaseCost", nullptr}}, 600},
      {"a value becomes the cost", {{"purchaseCost", 750}}, 750},
  };
  int note = 0;
  for (const auto& c : cases) {
    std::int64_t id = create_product("C" + std::to_string(++note), 1);
    json extra = c.extra;
    // A receipt needs a note number, so one is added to a copy of the case's fields.
    extra["doc"] = "BL-" + std::to_string(note);
    json state = op(move(id, "Réception", 4, extra));
    EXPECT_EQ(product(id)["cost"], c.cost_after) << c.name;
    // The row carries the cost as it stands after the receipt: 750 when one was sent, not the
    // earlier 600.
    EXPECT_EQ(state["journal"][0]["cost"], c.cost_after) << c.name;
    EXPECT_EQ(product(id)["qty"], 5) << c.name;
  }
}

TEST_F(CatalogueTest, ArchiveAndReactivate) {
  std::int64_t id = create_product("BOUGIE", 2);
  // Sent with a quantity of 0, which other moves refuse, yet the answer is about the stock:
  // archiving does not apply the positive quantity rule.
  expect_refused_unchanged(move(id, "Archivage", 0), "Le stock doit être nul avant archivage.",
                           "archive with stock");

  op(move(id, "Vente", 2));
  std::int64_t rev = rev_of(id);
  // Neither a quantity nor a reason is required here, and the empty reason is stored as it is.
  json state = op(move(id, "Archivage", nullptr, {{"reason", ""}}));
  EXPECT_EQ(product(id)["archived"], 1);
  EXPECT_EQ(product(id)["rev"], rev + 1);
  EXPECT_EQ(state["journal"][0]["kind"], "Archivage");
  EXPECT_EQ(state["journal"][0]["delta"], 0);
  EXPECT_EQ(state["journal"][0]["reason"], "");

  struct Case {
    std::string name;
    json payload;
  };
  // Built after the archiving, so each payload carries the current rev. Built earlier, they would
  // be refused as stale and never reach the archived check.
  const std::vector<Case> cases = {
      {"entry", move(id, "Entrée", 1)},
      {"count", move(id, "Inventaire", 0)},
      {"archive again", move(id, "Archivage", 0)},
      {"edit", edit(id, "BOUGIE", "pièce", "")},
  };
  for (const auto& c : cases) expect_refused_unchanged(c.payload, "Article archivé.", c.name);

  state = op(move(id, "Réactivation", nullptr, {{"reason", ""}}));
  EXPECT_EQ(product(id)["archived"], 0);
  EXPECT_EQ(state["journal"][0]["kind"], "Réactivation");
  EXPECT_EQ(state["journal"][0]["author"], "Awa");
  // Proves that the product takes moves again, beyond the flag being cleared.
  op(move(id, "Entrée", 1));
  EXPECT_EQ(product(id)["qty"], 1);
}

TEST_F(CatalogueTest, ReactivationOfAnActiveProductIsAnUnknownMove) {
  std::int64_t id = create_product("PILE", 3);
  struct Case {
    std::string name;
    json qty;
    json extra;
    std::string expected;
  };
  // On an active product the operation goes through the checks of an ordinary move. Each row
  // passes one check more than the row before, until only the kind is left to refuse.
  const std::vector<Case> cases = {
      {"zero quantity", 0, json::object(), "Quantité positive requise."},
      {"no reason", 1, {{"reason", ""}}, "Précisez le motif ou le fournisseur."},
      {"valid quantity and reason", 1, json::object(), "Opération inconnue."},
  };
  for (const auto& c : cases) {
    expect_refused_unchanged(move(id, "Réactivation", c.qty, c.extra), c.expected, c.name);
  }
}

TEST_F(CatalogueTest, StaleRevIsRefusedBeforeAnyOtherCheck) {
  std::int64_t active = create_product("SEL", 3);
  std::int64_t archived = create_product("POIVRE", 0);
  // Possible without a sale first, because this product was created with no stock.
  op(move(archived, "Archivage", 0));
  std::int64_t rev = rev_of(active);

  struct Case {
    std::string name;
    std::int64_t id;
    json rev;
    json qty;
  };
  // The last two rows have a second fault, a zero quantity and an archived product, and must still
  // get the stale message. The float row holds the same number as the current rev, so only its
  // JSON type differs.
  const std::vector<Case> cases = {
      {"older rev", active, rev - 1, 1},
      {"newer rev", active, rev + 1, 1},
      {"rev as text", active, std::to_string(rev), 1},
      {"rev as float", active, static_cast<double>(rev), 1},
      {"rev null", active, nullptr, 1},
      {"stale rev with a refused quantity", active, rev - 1, 0},
      {"stale rev on an archived product", archived, rev_of(archived) - 1, 1},
  };
  for (const auto& c : cases) {
    // The case's rev overrides the current one that move() has just read.
    expect_refused_unchanged(move(c.id, "Vente", c.qty, {{"rev", c.rev}}), kStaleRev, c.name);
  }
  json absent = move(active, "Vente", 1);
  // Erased, because passing null through `extra` would only repeat the null case.
  absent.erase("rev");
  expect_refused_unchanged(absent, kStaleRev, "rev absent");
}

TEST_F(CatalogueTest, UnknownProductIsTheStoreNoRowFailure) {
  create_product("THE", 3);
  struct Case {
    std::string name;
    json id;
  };
  const std::vector<Case> cases = {
      {"id of no product", 999},
      {"id as text", "1"},
      {"id absent", nullptr},
      {"id above the signed range", 18'446'744'073'709'551'615ull},
  };
  for (const auto& c : cases) {
    // Built for product 1, which exists, so that a rev can be read; the id is then replaced. The
    // text "1" must not be converted into a match for that product.
    json payload = move(1, "Entrée", 1, {{"id", c.id}});
    expect_refused_unchanged(payload, "Enregistrement introuvable.", c.name);
  }
}

TEST_F(CatalogueTest, ReplayedRequestChangesStockOnce) {
  std::int64_t id = create_product("CAFE", 10);
  // One payload sent twice, so both calls carry the same request and the same rev.
  json payload = move(id, "Vente", 2);
  json first = op(payload);
  json second = op(payload);

  EXPECT_EQ(product(id)["qty"], 8);
  EXPECT_EQ(second["products"], first["products"]);
  EXPECT_EQ(second["journal"], first["journal"]);
  EXPECT_EQ(journal_size(), 2u);  // the creation and one sale

  // The request alone decides: a replay is accepted even though its rev is now stale, and a
  // different body under the same request changes nothing either.
  std::string before = dump_tables();
  // If this body were applied, the stock would fall from 8 to 3.
  payload["qty"] = 5;
  op(payload);
  EXPECT_EQ(dump_tables(), before);
  EXPECT_EQ(product(id)["qty"], 8);
}

}  // namespace
}  // namespace kuv::testing
