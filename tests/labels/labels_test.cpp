/*
 * Checks the op that gives products an internal barcode, made of KUV and a number that starts from
 * the product id and moves on when taken. Tests send selections through the shop's ops, then read
 * products, codes and journal back to compare them. A new label must leave a code, a journal row
 * and a raised revision, while a refused or already labelled selection must leave every table as
 * it was. Several expectations rely on product ids starting at 1 in each test.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// The same message serves for archived products, unknown ids and ids too large to be stored.
constexpr const char* kAbsent = "Article archivé ou absent. Actualisez la liste.";

class LabelsTest : public ShopTest {
 protected:
  LabelsTest() { set_up_owner(); }

  json generate(const std::vector<std::int64_t>& ids) {
    return op({{"op", "generateLabels"}, {"ids", ids}});
  }
  // The vector can hold nothing but integers, so malformed selections are sent as raw payloads in
  // the test of refusals.
  std::string generate_refusal(const std::vector<std::int64_t>& ids) {
    return op_refusal({{"op", "generateLabels"}, {"ids", ids}});
  }

  // A product with the id of our choosing, as products made on other devices may have.
  void insert_product_with_id(std::int64_t id) {
    conn().execute(
        "INSERT INTO products(id,sku,name,category,unit,cost,price,threshold,qty) "
        "VALUES(?,?,'Article','Divers','pièce',600,1000,2,0)",
        id, "SKU-" + std::to_string(id));
  }

  // A product without the key gives "?", which equals no code a test expects.
  std::string label_of(std::int64_t id) { return product(id).value("labelCode", "?"); }

  std::vector<std::string> codes_of(std::int64_t id) {
    std::vector<std::string> codes;
    // Ordering by rowid returns the codes in the order they were written, and the tests compare
    // that order as well as the values.
    db::Statement st = conn().query("SELECT code FROM codes WHERE product=? ORDER BY rowid", id);
    while (st.step()) codes.push_back(st.text(0));
    return codes;
  }

  json edit(std::int64_t id, const std::string& sku, const std::string& codes) {
    // Only builds the payload, so the same edit can be sent to op or to op_refusal. The revision
    // is read here: send the payload before anything else changes the product. Codes are one text,
    // separated by commas.
    return {{"op", "Modification"},
            {"request", next_request()},
            {"id", id},
            {"rev", product(id)["rev"]},
            {"sku", sku},
            {"name", "Article " + sku},
            {"category", "Divers"},
            {"unit", "pièce"},
            {"cost", 600},
            {"price", 1000},
            {"threshold", 2},
            {"codes", codes}};
  }

  void archive(std::int64_t id) {
    op({{"op", "Archivage"}, {"request", next_request()}, {"id", id}, {"rev", product(id)["rev"]}});
  }
};

TEST_F(LabelsTest, NewCodeIsRecordedWithItsJournalRow) {
  std::int64_t id = create_product("SAV", 9, 250, 180);
  // Four pieces are set aside so that the held figure in the journal row differs from 0 and from
  // the stock of 9.
  op({{"op", "Réservation"},
      {"request", next_request()},
      {"id", id},
      {"rev", product(id)["rev"]},
      {"qty", 4},
      {"reason", "Commande"}});
  // Taken after the reservation, so that the increase of 1 checked below belongs to the label
  // alone.
  const std::int64_t rev_before = product(id)["rev"].get<std::int64_t>();

  json state = generate({id});

  ASSERT_EQ(state["products"].size(), 1u);
  EXPECT_EQ(state["products"][0]["labelCode"], "KUV000001");
  EXPECT_EQ(state["products"][0]["rev"], rev_before + 1);
  EXPECT_EQ(state["products"][0]["qty"], 9);
  EXPECT_EQ(state["backup"], true);
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"SAV", "KUV000001"}));

  db::Statement row = conn().query(
      "SELECT request,product,sku,name,unit,kind,delta,balance,held,reason,doc,author,cost "
      "FROM journal ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row.step());
  const std::string request = row.text(0);
  EXPECT_EQ(request.rfind("label:", 0), 0u) << request;
  // Six characters of prefix and 64 hexadecimal digits in lower case, 70 in all.
  EXPECT_EQ(request.size(), 6u + 64u) << request;
  EXPECT_EQ(request.find_first_not_of("0123456789abcdef", 6), std::string::npos) << request;
  EXPECT_EQ(row.int64(1), id);
  EXPECT_EQ(row.text(2), "SAV");
  EXPECT_EQ(row.text(3), "Article SAV");
  EXPECT_EQ(row.text(4), "pièce");
  EXPECT_EQ(row.text(5), "Code-barres");
  // The row moves no stock: its delta is 0, and balance and held repeat the current 9 and 4.
  EXPECT_EQ(row.int64(6), 0);
  EXPECT_EQ(row.int64(7), 9);
  EXPECT_EQ(row.int64(8), 4);
  EXPECT_EQ(row.text(9), "Étiquette interne");
  EXPECT_EQ(row.text(10), "KUV000001");
  EXPECT_EQ(row.text(11), kOwnerName);
  EXPECT_EQ(row.int64(12), 180);
}

TEST_F(LabelsTest, EachProductOfTheSelectionGetsItsOwnRequest) {
  std::int64_t first = create_product("A", 1);
  std::int64_t second = create_product("B", 1);
  generate({first, second});

  // Equal counts mean that no two rows share a request. count(DISTINCT) ignores NULL, so a missing
  // request would show up too.
  db::Statement st = conn().prepare(
      "SELECT count(*),count(DISTINCT request) FROM journal WHERE kind='Code-barres'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 2);
  EXPECT_EQ(st.int64(1), 2);
}

TEST_F(LabelsTest, CodeIsPaddedToSixDigitsAndLongerIdsAreWrittenInFull) {
  struct Case {
    std::int64_t id;
    std::string code;
  };
  // 999999 is the last id that fits in six digits. 1000000 is written with all seven, since
  // cutting it would make it clash with another product's code.
  const std::vector<Case> cases = {
      {42, "KUV000042"},
      {999999, "KUV999999"},
      {1000000, "KUV1000000"},
      {1234567, "KUV1234567"},
  };
  for (const auto& c : cases) {
    insert_product_with_id(c.id);
    generate({c.id});
    EXPECT_EQ(label_of(c.id), c.code) << c.id;
  }
}

TEST_F(LabelsTest, TakenNumbersAreSkipped) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 8; ++i) ids.push_back(create_product("P" + std::to_string(i), 1));
  // The test names products by literal id, so it stops here if the ids do not run from 1 to 8.
  ASSERT_EQ(ids.back(), 8);
  // KUV000007 is the barcode of product 2, KUV000008 the label code of product 8.
  op(edit(2, "P2", "kuv000007"));
  // The number 7 is taken by a barcode typed in lower case, so product 7 moves on to 8, even
  // though product 8 exists and has no label yet.
  generate({7});
  EXPECT_EQ(label_of(7), "KUV000008");

  // Product 8 now finds its own number in use by product 7 and takes 9.
  generate({8});
  EXPECT_EQ(label_of(8), "KUV000009");
}

TEST_F(LabelsTest, NoNumberLeftAfterTheLargestId) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  std::int64_t other = create_product("AUTRE", 1);
  insert_product_with_id(kLargest);
  conn().execute("INSERT INTO codes(code,product) VALUES(?,?)", "KUV" + std::to_string(kLargest),
                 other);
  const std::string before = dump_tables();

  // The code with the largest id is already taken and no higher 64-bit number exists. The other
  // product comes first and could have been labelled, so the unchanged tables prove that the
  // selection succeeds or fails as a whole.
  EXPECT_EQ(generate_refusal({other, kLargest}), "Numéro indisponible.");
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(LabelsTest, RefusedSelectionsChangeNothing) {
  std::int64_t active = create_product("ACTIF", 3);
  std::int64_t archived = create_product("ARCHIVE", 0);
  archive(archived);

  struct Case {
    std::string name;
    json payload;
    std::string expected;
  };
  // Several cases put a valid id first, to show that it gets no label when a later one is refused.
  // 2.5 is malformed and gives "Article invalide.", whereas the largest unsigned value is a
  // positive integer, passes that check and is then simply not found. 5001 is one more than the
  // largest selection accepted.
  const std::vector<Case> cases = {
      {"no ids", json::object(), "Sélection invalide."},
      {"ids not an array", {{"ids", active}}, "Sélection invalide."},
      {"empty array", {{"ids", json::array()}}, "Sélection invalide."},
      {"5 001 ids", {{"ids", std::vector<std::int64_t>(5001, active)}}, "Sélection invalide."},
      {"id 0 after a valid one", {{"ids", json::array({active, 0})}}, "Article invalide."},
      {"negative id", {{"ids", json::array({-1})}}, "Article invalide."},
      {"fractional id", {{"ids", json::array({active, 2.5})}}, "Article invalide."},
      {"id as text", {{"ids", json::array({std::to_string(active)})}}, "Article invalide."},
      {"id as boolean", {{"ids", json::array({true})}}, "Article invalide."},
      {"archived product last", {{"ids", json::array({active, archived})}}, kAbsent},
      {"archived product first", {{"ids", json::array({archived, active})}}, kAbsent},
      {"unknown product", {{"ids", json::array({active, 999})}}, kAbsent},
      {"id beyond the signed range",
       {{"ids", json::array({active, std::numeric_limits<std::uint64_t>::max()})}},
       kAbsent},
  };
  const std::string before = dump_tables();
  for (const auto& c : cases) {
    json payload = c.payload;
    payload["op"] = "generateLabels";
    EXPECT_EQ(op_refusal(payload), c.expected) << c.name;
    // Compared after every case, so that a change is reported under the case that made it.
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

TEST_F(LabelsTest, LabelledProductsAreLeftAsTheyAre) {
  std::int64_t first = create_product("A", 1);
  std::int64_t second = create_product("B", 1);
  generate({first});
  const std::int64_t first_rev = product(first)["rev"].get<std::int64_t>();

  // A selection of 5 000 ids is accepted; the repeats of an id are skipped.
  std::vector<std::int64_t> ids(5000, second);
  ids.front() = first;
  generate(ids);
  EXPECT_EQ(label_of(first), "KUV000001");
  EXPECT_EQ(label_of(second), "KUV000002");
  // The labelled product was in the selection but was skipped without even raising its revision.
  EXPECT_EQ(product(first)["rev"], first_rev);

  const std::string before = dump_tables();
  // With nothing left to label, the op still succeeds and writes no journal row.
  generate({second, first});
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(LabelsTest, ProductEditKeepsTheLabelCode) {
  std::int64_t id = create_product("SAV", 2);
  std::int64_t other = create_product("RIZ", 2);
  generate({id});

  json state = op(edit(id, "sav-2", "111"));
  // The edit replaces the sku and the typed codes, yet the label survives at the end of the list
  // although the payload did not mention it.
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"SAV-2", "111", "KUV000001"}));
  EXPECT_EQ(product(id)["labelCode"], "KUV000001");
  EXPECT_EQ(state["journal"][0]["kind"], "Modification");

  // Typed by the page, it is not added twice.
  op(edit(id, "SAV-2", "kuv000001, 111"));
  // When it is typed, the label takes its place in the typed order, in upper case, instead of
  // being added at the end.
  EXPECT_EQ(codes_of(id), (std::vector<std::string>{"SAV-2", "KUV000001", "111"}));

  // A label blocks its code for other products just as a typed barcode does, and the message names
  // the code.
  EXPECT_EQ(op_refusal(edit(other, "RIZ", "KUV000001")),
            "Référence ou code-barres déjà utilisé : KUV000001");
}

}  // namespace
}  // namespace kuv::testing
