/*
 * Checks how the shop records expenses, first through the JSON operation and then by calling
 * `add_expense` directly. The operation tests look at trimming, limits, the order in which fields
 * are checked, and repeated request ids. The last test opens its own transaction, because the
 * function reports whether it inserted a row and leaves the commit to its caller.
 */
#include "commerce/expenses.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

const char* const kIntRefusal = "Indiquez un entier de 0 à 999 999 999.";

// Builds a valid expense apart from the amount, which is raw JSON so that text and fractions can
// be sent too.
json expense(const std::string& request, json amount) {
  return {{"op", "expense"},
          {"request", request},
          {"amount", std::move(amount)},
          {"category", "Transport"},
          {"note", "Taxi marché"}};
}

class ExpenseTest : public ShopTest {
 protected:
  ExpenseTest() { set_up_owner(); }

  // Counts on the test's own connection, so it also sees rows that are not committed yet.
  std::int64_t expense_count() {
    db::Statement st = conn().prepare("SELECT count(*) FROM expenses");
    EXPECT_TRUE(st.step());
    return st.int64(0);
  }
};

TEST_F(ExpenseTest, ExpenseIsRecordedTrimmedWithTheOwnerAsAuthor) {
  // The amount is the largest one accepted, and the request id has blanks around it that must be
  // gone once stored.
  json payload = expense(" e1 ", 999'999'999);
  payload["category"] = "  Loyer ";
  payload["note"] = " Boutique, mois de mars ";
  json answer = op(payload);
  EXPECT_TRUE(answer.contains("products"));
  EXPECT_EQ(answer["backup"], true);

  db::Statement st = conn().prepare("SELECT request,amount,category,note,author FROM expenses");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "e1");
  EXPECT_EQ(st.int64(1), 999'999'999);
  EXPECT_EQ(st.text(2), "Loyer");
  EXPECT_EQ(st.text(3), "Boutique, mois de mars");
  EXPECT_EQ(st.text(4), kOwnerName);
  EXPECT_FALSE(st.step());
}

TEST_F(ExpenseTest, RefusalsLeaveTheShopUnchanged) {
  auto changed = [](const char* key, json value) {
    json payload = expense("e1", 500);
    payload[key] = std::move(value);
    return payload;
  };
  // Takes its own payload when a case needs a second fault besides the missing keys.
  auto without = [](std::vector<const char*> keys, json payload = expense("e1", 500)) {
    for (const char* key : keys) payload.erase(key);
    return payload;
  };
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // Cases with two faults fix the order of the checks: amount first, then request, and category
  // before note. Zero can be read as an integer and so gets its own message, unlike -5.
  const std::vector<Case> cases = {
      {"zero", changed("amount", 0), "Le montant doit être positif."},
      {"one billion", changed("amount", 1'000'000'000), kIntRefusal},
      {"negative", changed("amount", -5), kIntRefusal},
      {"amount as text", changed("amount", "500"), kIntRefusal},
      {"amount with a fraction", changed("amount", 500.0), kIntRefusal},
      {"amount missing", without({"amount"}), kIntRefusal},
      {"zero is told before a missing request", without({"request"}, expense("e1", 0)),
       "Le montant doit être positif."},
      {"request missing", without({"request"}), "Champ obligatoire manquant (request)."},
      {"category missing", without({"category"}), "Champ obligatoire manquant (category)."},
      {"category before note", without({"category", "note"}),
       "Champ obligatoire manquant (category)."},
      {"note missing", without({"note"}), "Champ obligatoire manquant (note)."},
      {"note of blanks", changed("note", "   "), "Champ obligatoire manquant (note)."},
      {"note with a line feed", changed("note", "Taxi\nmarché"),
       "Texte trop long ou caractère interdit."},
  };
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

TEST_F(ExpenseTest, ARepeatedRequestKeepsTheFirstExpense) {
  op(expense("e1", 500));
  // The amount and note differ, yet the repeat is answered normally and not refused, as a
  // repayment would be. The first row stays as it was.
  json again = expense("e1", 800);
  again["note"] = "Autre chose";
  json answer = op(again);
  EXPECT_TRUE(answer.contains("products"));
  EXPECT_EQ(expense_count(), 1);
  db::Statement st = conn().prepare("SELECT amount,note FROM expenses");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 500);
  EXPECT_EQ(st.text(1), "Taxi marché");
}

// The router captures a sync event only when a row went in, and commits itself.
TEST_F(ExpenseTest, AddExpenseTellsWhetherItInsertedAndLeavesTheCommitToItsCaller) {
  {
    // The transaction is never committed, so leaving the block rolls it back.
    db::Transaction tx(conn());
    EXPECT_TRUE(add_expense(conn(), expense("e1", 500), kOwnerName));
    // Finds the first row although it is not committed, as both calls share the connection.
    EXPECT_FALSE(add_expense(conn(), expense("e1", 500), kOwnerName));
    EXPECT_TRUE(add_expense(conn(), expense("e2", 700), kOwnerName));
    EXPECT_TRUE(conn().in_transaction());
    EXPECT_EQ(expense_count(), 2);
  }
  // Had the function committed by itself, two rows would remain.
  EXPECT_EQ(expense_count(), 0);
}

}  // namespace
}  // namespace kuv::testing
