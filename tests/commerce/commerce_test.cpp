/*
 * Drives a shop through JSON operations and checks what contacts, repayments of credit sales and
 * refunds on tickets leave behind. The free functions build payloads, and the fixture sells goods,
 * reads balances from the state snapshot and reads stock and refund rows straight from the
 * database. A usual test creates a product, sells it, sends repayments or refunds on the ticket,
 * then compares rows or the exact refusal text. Refusals are bracketed by two dumps of the tables,
 * which must be equal. Request ids carry the replay rules, so a test that reuses one does it on
 * purpose.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// The refusal texts are compared in full, so a change of wording in the shop shows up here as a
// failed test.
const char* const kIntRefusal = "Indiquez un entier de 0 à 999 999 999.";
const char* const kTextRefusal = "Texte trop long ou caractère interdit.";
const char* const kTooLong = "Nom ou téléphone trop long.";
const char* const kOverDebt = "Montant supérieur au solde ou nul.";
const char* const kRepayReplay = "Règlement déjà enregistré avec un autre montant ou ticket.";
// The apostrophe is the typographic one; a plain one would make the comparison fail.
const char* const kRefundReplay = "Retour déjà enregistré avec d’autres valeurs.";
const char* const kNotOnTicket = "Article absent du ticket.";
const char* const kOverQty = "Quantité supérieure au solde du ticket ou nulle.";
// Answers a refund whose amount or reduction differs from what the shop works out itself, and also
// one where either is missing or is not a number.
const char* const kChanged = "Le remboursement a changé. Actualisez le ticket.";
const char* const kNoRestock = "Réintégration impossible. Vérifiez la fiche article.";
const char* const kNoRow = "Enregistrement introuvable.";
// So far ahead that the credit sales do not depend on the day the tests run.
const char* const kFarDueDate = "2999-12-31";

json line(std::int64_t id, std::int64_t qty, std::int64_t price) {
  return {{"id", id}, {"qty", qty}, {"price", price}};
}

// The amount is raw JSON rather than an integer, so that the refusal tests can send text,
// negatives and fractions through the same helper.
json repayment(const std::string& request, std::int64_t ticket, json amount) {
  return {{"op", "repay"}, {"request", request}, {"ticket", ticket}, {"amount", std::move(amount)}};
}

// The caller states the money it expects: `amount` is the value of the returned goods and
// `reduction` the part of it taken off the open debt. The shop checks both against its own
// figures, so a wrong expectation ends in a refusal.
json refund(const std::string& request, std::int64_t ticket, std::int64_t product, std::int64_t qty,
            std::int64_t amount, std::int64_t reduction, bool restock = true) {
  return {{"op", "refund"},     {"request", request}, {"reason", "Défaut"},
          {"ticket", ticket},   {"product", product}, {"qty", qty},
          {"restock", restock}, {"amount", amount},   {"reduction", reduction}};
}

// Every ticket here comes out of a real checkout, so that the refunds read exactly what the till
// writes (line shares of the discount, the debt of a credit sale, the seller).
class CommerceTest : public ShopTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so the owner is set up again before each
  // test body runs.
  CommerceTest() { set_up_owner(); }

  // Finds the new card by name in the returned state, because the id is needed for credit sales.
  // The phone is the same for all clients, so tests tell them apart by name. A missing card
  // records a failure and yields 0 without stopping the test.
  std::int64_t add_client(const std::string& name) {
    json state = op({{"op", "addContact"}, {"kind", "Client"}, {"name", name}, {"phone", "77"}});
    for (const auto& c : state["contacts"]) {
      if (c["name"] == name) return c["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "contact " << name << " not created";
    return 0;
  }

  // Each payload gets its own request id, so two identical sales are two tickets and not a replay.
  // The cash must be worked out by the caller: 3 at 1000 with a discount of 100 is paid with 2900.
  json sale_payload(json lines, std::int64_t discount, std::int64_t cash) {
    json payload{{"op", "checkout"},
                 {"request", next_request()},
                 {"lines", std::move(lines)},
                 {"discount", discount},
                 {"cash", cash}};
    // Only discounted sales carry the owner's password as approval.
    if (discount > 0) payload["approval"] = kOwnerPassword;
    return payload;
  }

  // Returns the ticket number, which the tests then use as the ticket id. An answer that is not an
  // object, or has no number, gives -1 without recording a failure here; the steps that use the
  // ticket then fail.
  std::int64_t checkout(const json& payload) {
    json answer = op(payload);
    return answer.is_object() ? answer.value("number", std::int64_t{-1}) : -1;
  }

  std::int64_t sell(json lines, std::int64_t discount, std::int64_t cash) {
    return checkout(sale_payload(std::move(lines), discount, cash));
  }

  // A credit sale to `customer` with `deposit` paid at once: its debt is the total less it.
  std::int64_t sell_on_credit(std::int64_t customer, json lines, std::int64_t discount,
                              std::int64_t deposit) {
    // The deposit travels in the `cash` field, the same one that holds the full payment of a cash
    // sale.
    json payload = sale_payload(std::move(lines), discount, deposit);
    payload["method"] = "Crédit";
    payload["customer"] = customer;
    payload["dueDate"] = kFarDueDate;
    return checkout(payload);
  }

  // The open debt as the snapshot shows it to the page.
  std::int64_t balance(std::int64_t ticket) {
    // Reads through the public state operation rather than from a table, so the balance includes
    // the effect of both repayments and refunds. A ticket that is not listed records a failure and
    // gives -1, which no expected balance equals.
    json state = op({{"op", "state"}});
    for (const auto& p : state["purchases"]) {
      if (p["id"] == ticket) return p["balance"].get<std::int64_t>();
    }
    ADD_FAILURE() << "ticket " << ticket << " not among the credit tickets";
    return -1;
  }

  std::int64_t stock(std::int64_t id) { return scalar("SELECT qty FROM products WHERE id=?", id); }

  // The product's revision number. Stock operations must send the current one, and a restocking
  // refund raises it by one.
  std::int64_t rev(std::int64_t id) { return scalar("SELECT rev FROM products WHERE id=?", id); }

  // Amounts in the order the refunds were recorded, so that a test can compare the steps of a
  // refund and not just their sum.
  std::vector<std::int64_t> refund_amounts(std::int64_t ticket) {
    std::vector<std::int64_t> amounts;
    db::Statement st =
        conn().query("SELECT amount FROM refunds WHERE ticket=? ORDER BY id", ticket);
    while (st.step()) amounts.push_back(st.int64(0));
    return amounts;
  }

  // Writes the ticket row directly, without a checkout, so a test can choose the exact JSON of the
  // detail. No stock moves and no other row is written by this call.
  void insert_ticket(const std::string& request, const json& detail) {
    conn().execute("INSERT INTO tickets(request,detail) VALUES(?,?)", request, detail.dump());
  }
};

// ---- Contacts -------------------------------------------------------------------------------

TEST_F(CommerceTest, ContactsAreOneCardPerKindNameAndPhone) {
  // Seven payloads must leave four cards. The second becomes the first once trimmed, another phone
  // or another kind makes a new card, and the last three share one card because a missing phone, a
  // null and a number all count as an empty phone.
  const std::vector<json> sent = {
      {{"kind", "Client"}, {"name", "Fatou"}, {"phone", "770000000"}},
      {{"kind", "Client"}, {"name", "  Fatou "}, {"phone", " 770000000  "}},
      {{"kind", "Client"}, {"name", "Fatou"}, {"phone", "780000000"}},
      {{"kind", "Fournisseur"}, {"name", "Fatou"}, {"phone", "770000000"}},
      {{"kind", "Client"}, {"name", "Moussa"}},
      {{"kind", "Client"}, {"name", "Moussa"}, {"phone", nullptr}},
      {{"kind", "Client"}, {"name", "Moussa"}, {"phone", 5}},
  };
  json answer;
  // Taken by value, since the list is const and the operation name is added to each payload.
  for (json payload : sent) {
    payload["op"] = "addContact";
    answer = op(payload);
    ASSERT_TRUE(answer.contains("products")) << payload.dump();
  }
  // The answer kept here is the one to the last payload, which repeats an existing card, so a call
  // that adds nothing still reports the backup flag.
  EXPECT_EQ(answer["backup"], true);

  std::vector<std::string> rows;
  db::Statement st = conn().prepare("SELECT kind,name,phone FROM contacts ORDER BY id");
  while (st.step()) rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2));
  EXPECT_EQ(rows, (std::vector<std::string>{"Client|Fatou|770000000", "Client|Fatou|780000000",
                                            "Fournisseur|Fatou|770000000", "Client|Moussa|"}));
  EXPECT_EQ(answer["contacts"].size(), 4u);
}

// The limits count bytes, not characters: an accented e takes two bytes in UTF-8, so 88 letters
// plus one make 90 bytes, which is accepted, and 89 plus one make 91, which is refused.
TEST_F(CommerceTest, ContactFieldsAreCheckedInBytesAfterTrimming) {
  const std::string name90 = std::string(88, 'a') + "é";
  const std::string name91 = std::string(89, 'a') + "é";
  struct Case {
    const char* name;
    json payload;
    std::string refusal;  // empty: accepted
  };
  // Two refusals for long names are kept apart: 91 bytes break the contact's own limit, while 301
  // bytes are already stopped by the general text reader. The kind is judged before the name is
  // read, as the case with both faults shows. Accepted cases differ in kind, name or phone,
  // because a repeated card would not raise the count.
  const std::vector<Case> cases = {
      {"name of 90 bytes with an accent", {{"kind", "Client"}, {"name", name90}}, ""},
      {"name of 91 bytes with an accent", {{"kind", "Client"}, {"name", name91}}, kTooLong},
      {"blanks around a 90-byte name",
       {{"kind", "Fournisseur"}, {"name", "  " + name90 + " "}, {"phone", "1"}},
       ""},
      {"phone of 30 bytes",
       {{"kind", "Client"}, {"name", "Awa"}, {"phone", std::string(30, '7')}},
       ""},
      {"phone of 31 bytes",
       {{"kind", "Client"}, {"name", "Awa"}, {"phone", std::string(31, '7')}},
       kTooLong},
      {"name past the text reader's limit",
       {{"kind", "Client"}, {"name", std::string(301, 'a')}},
       kTextRefusal},
      {"phone with a tab",
       {{"kind", "Client"}, {"name", "Awa"}, {"phone", "77\t00"}},
       kTextRefusal},
      {"kind in lower case", {{"kind", "client"}, {"name", "Awa"}}, "Type de fiche incorrect."},
      {"unknown kind before a missing name", {{"kind", "Autre"}}, "Type de fiche incorrect."},
      {"kind missing", {{"name", "Awa"}}, "Champ obligatoire manquant (kind)."},
      {"name blank", {{"kind", "Client"}, {"name", "   "}}, "Champ obligatoire manquant (name)."},
  };
  for (const Case& c : cases) {
    json payload = c.payload;
    payload["op"] = "addContact";
    if (c.refusal.empty()) {
      // Counted just before the call, since earlier accepted cases have left their own rows in the
      // table.
      const std::int64_t count = scalar("SELECT count(*) FROM contacts");
      op(payload);
      EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), count + 1) << c.name;
    } else {
      const std::string before = dump_tables();
      EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
      EXPECT_EQ(dump_tables(), before) << c.name;
    }
  }
  // Stored trimmed, so the blanks did not count towards the 90 bytes.
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts WHERE name=?", name90), 2);
}

// ---- Repayments -----------------------------------------------------------------------------

TEST_F(CommerceTest, RepaymentsLowerTheOpenDebtAndReplaysAreAnsweredOnce) {
  // Three units at 1000 with no discount and no deposit leave the whole 3000 as debt.
  const std::int64_t soap = create_product("SAV", 10);
  const std::int64_t ticket = sell_on_credit(add_client("Fatou"), {line(soap, 3, 1000)}, 0, 0);
  ASSERT_EQ(balance(ticket), 3000);

  op(repayment("p1", ticket, 1000));
  EXPECT_EQ(balance(ticket), 2000);
  op(repayment("p1", ticket, 1000));
  EXPECT_EQ(balance(ticket), 2000) << "replay";

  // Exactly the open debt settles the ticket; its replay still answers as before although
  // nothing is left to pay.
  json answer = op(repayment("p2", ticket, 2000));
  EXPECT_EQ(answer["repayments"].size(), 2u);
  EXPECT_EQ(balance(ticket), 0);
  // If the balance were checked before the request id, this replay would be refused, as 2000 is
  // more than the 0 still owed.
  op(repayment("p2", ticket, 2000));
  EXPECT_EQ(scalar("SELECT count(*) FROM repayments"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM repayments WHERE author='Awa' AND ticket=?", ticket), 2);

  // The second ticket owes exactly 1000, so repaying 1000 on it would be valid under a new request
  // id. The refusal below therefore comes from the reused id and not from the debt.
  const std::int64_t other = sell_on_credit(add_client("Moussa"), {line(soap, 1, 1000)}, 0, 0);
  const std::string before = dump_tables();
  // The first ticket is already settled, so getting the replay message here also shows that the
  // request id is compared before the open debt.
  EXPECT_EQ(op_refusal(repayment("p1", ticket, 999)), kRepayReplay) << "other amount";
  EXPECT_EQ(op_refusal(repayment("p1", other, 1000)), kRepayReplay) << "other ticket";
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(CommerceTest, RepaymentRefusalsLeaveTheShopUnchanged) {
  const std::int64_t soap = create_product("SAV", 10);
  const std::int64_t credit = sell_on_credit(add_client("Fatou"), {line(soap, 3, 1000)}, 0, 0);
  const std::int64_t cash = sell({line(soap, 1, 1000)}, 0, 1000);
  // The key is erased rather than left empty, to test a field that is absent.
  json no_request = repayment("", credit, 10);
  no_request.erase("request");
  json no_ticket = repayment("p", credit, 10);
  no_ticket.erase("ticket");
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // Numbers that can be read but do not fit the debt get the debt message; values the integer
  // reader rejects get the integer message. A JSON 10.0 is refused although its value is whole,
  // because it is stored as a floating number. A missing ticket also gets the integer message,
  // unlike a missing request. The cash ticket owes nothing, so even 1 is too much.
  const std::vector<Case> cases = {
      {"nothing", repayment("p", credit, 0), kOverDebt},
      {"one above the open debt", repayment("p", credit, 3001), kOverDebt},
      {"cash ticket", repayment("p", cash, 1), kOverDebt},
      {"unknown ticket", repayment("p", 99, 10), kNoRow},
      {"amount as text", repayment("p", credit, "5"), kIntRefusal},
      {"negative amount", repayment("p", credit, -1), kIntRefusal},
      {"amount past the readers' range", repayment("p", credit, 1'000'000'000), kIntRefusal},
      {"amount with a fraction", repayment("p", credit, 10.0), kIntRefusal},
      {"no request", no_request, "Champ obligatoire manquant (request)."},
      {"no ticket", no_ticket, kIntRefusal},
  };
  // One dump serves all cases, because a refused call may not change anything. That also lets the
  // cases share the request id "p" without becoming replays of each other.
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

// ---- Refund amounts -------------------------------------------------------------------------

TEST_F(CommerceTest, RefundsTakeBackTheLineDiscountByCumulativeShares) {
  // A line of 3 at 1 000 carrying a discount share of 100: whatever the steps, the refunds of
  // the whole line add up to the 2 900 paid for it.
  struct Case {
    const char* name;
    std::vector<std::int64_t> steps;
    std::vector<std::int64_t> amounts;
  };
  // Each refund is the value of all units returned so far, less that which was refunded before.
  // The discount on one unit is 33 and on two is 66, both rounded down, so the running totals are
  // 967, 1934 and 2900. Single steps thus give 967, 967 and 966, and one then two gives 967 and
  // 1933. Rounding each step by itself would not reach 2900.
  const std::vector<Case> cases = {
      {"one unit at a time", {1, 1, 1}, {967, 967, 966}},
      {"all at once", {3}, {2900}},
      {"two then one", {2, 1}, {1934, 966}},
      {"one then two", {1, 2}, {967, 1933}},
  };
  const std::int64_t soap = create_product("SAV", 100);
  for (const Case& c : cases) {
    // A new ticket for each case, as the units returned earlier count against the line they were
    // sold on.
    const std::int64_t ticket = sell({line(soap, 3, 1000)}, 100, 2900);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      op(refund(next_request(), ticket, soap, c.steps[i], c.amounts[i], 0));
    }
    EXPECT_EQ(refund_amounts(ticket), c.amounts) << c.name;
  }
}

TEST_F(CommerceTest, RefundAmountOnTicketsWithoutLineShares) {
  // Tickets from before lines carried their share of the discount, as another device may still
  // send them.
  const std::int64_t soap = create_product("SAV", 100);
  // A line without a `discount` key, which is the share that a refund would otherwise use. Two
  // units at 500 make the full refund 1000.
  const json plain_line{{"id", soap}, {"qty", 2}, {"price", 500}, {"cost", 300}};
  json null_share = plain_line;
  null_share["discount"] = nullptr;
  const json base{{"author", "Awa"}, {"discount", 0}, {"lines", json::array({plain_line})}};
  // Changes one key of the base ticket and leaves the rest valid, so the refusal can be put down
  // to that key.
  auto with = [&](const char* key, json value) {
    json detail = base;
    detail[key] = std::move(value);
    return detail;
  };
  json no_discount = base;
  no_discount.erase("discount");
  json no_author = base;
  no_author.erase("author");
  json text_qty = plain_line;
  text_qty["qty"] = "2";
  json text_id = plain_line;
  text_id["id"] = std::to_string(soap);
  // Despite its name this is a single line, with a quantity of 1. It is placed before the plain
  // line of 2 to make a ticket that lists the product twice.
  json two_lines = plain_line;
  two_lines["qty"] = 1;

  struct Case {
    const char* name;
    json detail;
    std::int64_t qty;
    std::int64_t amount;
    std::string refusal;  // empty: accepted with `amount` and no reduction
  };
  // A missing or null share is accepted when the ticket's discount is 0, since the line then lost
  // nothing. With a discount of 100, or none stated, the share cannot be known and the refund is
  // refused. In the last case 3 units are listed in all, but a refund of 2 is refused because the
  // first line has only 1.
  const std::vector<Case> cases = {
      {"no share, undiscounted ticket", base, 2, 1000, ""},
      {"null share, undiscounted ticket", with("lines", json::array({null_share})), 1, 500, ""},
      {"debt as text counts as none", with("debt", "500"), 1, 500, ""},
      {"debt past 64 bits counts as none", with("debt", 10'000'000'000'000'000'000u), 1, 500, ""},
      {"no share, ticket discount missing", no_discount, 1, 500, kIntRefusal},
      {"no share, discounted ticket", with("discount", 100), 1, 500, kIntRefusal},
      {"ticket without its seller", no_author, 1, 500, "Champ obligatoire manquant (author)."},
      {"lines not a list", with("lines", 5), 1, 500, kNotOnTicket},
      {"product id as text", with("lines", json::array({text_id})), 1, 500, kNotOnTicket},
      {"sold quantity as text", with("lines", json::array({text_qty})), 1, 500, kIntRefusal},
      {"only the first line of a product counts",
       with("lines", json::array({two_lines, plain_line})), 2, 1000, kOverQty},
  };
  for (const Case& c : cases) {
    const std::string request = next_request();
    insert_ticket(request, c.detail);
    // Must be read right after the insert, before the refund adds rows of its own and moves the
    // last row id.
    const std::int64_t ticket = conn().last_insert_rowid();
    // The goods are kept out of stock, so the result depends on the ticket's detail and not on the
    // stock. The refund reuses the ticket's request id, and the accepted cases show that this does
    // not make it a replay.
    const json payload = refund(request, ticket, soap, c.qty, c.amount, 0, false);
    if (c.refusal.empty()) {
      op(payload);
      EXPECT_EQ(refund_amounts(ticket), std::vector<std::int64_t>{c.amount}) << c.name;
    } else {
      const std::string before = dump_tables();
      EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
      EXPECT_EQ(dump_tables(), before) << c.name;
    }
  }
}

// ---- Refunds and the open debt --------------------------------------------------------------

TEST_F(CommerceTest, RefundLowersTheOpenDebtBeforePayingOut) {
  const std::int64_t soap = create_product("SAV", 100);
  const std::int64_t fatou = add_client("Fatou");
  struct Case {
    const char* name;
    bool credit;
    std::int64_t paid;  // cash, or the deposit of a credit sale
    std::int64_t reduction;
    std::int64_t balance_after;
  };
  // The total is 2900 and one unit is worth 967. A deposit of 900 leaves 2000 owed, so the whole
  // 967 goes to the debt and 1033 remains. A deposit of 2400 leaves 500, so 500 goes to the debt
  // and 467 is paid out. A cash ticket owes nothing, so no reduction applies.
  const std::vector<Case> cases = {
      {"open debt of 2 000", true, 900, 967, 1033},
      {"open debt of 500", true, 2400, 500, 0},
      {"cash ticket", false, 2900, 0, 0},
  };
  for (const Case& c : cases) {
    const std::int64_t ticket = c.credit ? sell_on_credit(fatou, {line(soap, 3, 1000)}, 100, c.paid)
                                         : sell({line(soap, 3, 1000)}, 100, c.paid);
    json state = op(refund(next_request(), ticket, soap, 1, 967, c.reduction));
    ASSERT_FALSE(state["refunds"].empty()) << c.name;
    // The newest refund is listed first; the rows of earlier cases are still there behind it.
    EXPECT_EQ(state["refunds"][0]["reduction"], c.reduction) << c.name;
    EXPECT_EQ(state["refunds"][0]["amount"], 967) << c.name;
    // `balance_after` is not read for the cash ticket, since the balance is looked up among credit
    // tickets.
    if (c.credit) {
      EXPECT_EQ(balance(ticket), c.balance_after) << c.name;
    }
  }
}

TEST_F(CommerceTest, RepaymentAfterARefundMustFitTheNewOpenDebt) {
  const std::int64_t soap = create_product("SAV", 10);
  const std::int64_t ticket = sell_on_credit(add_client("Fatou"), {line(soap, 3, 1000)}, 100, 900);
  ASSERT_EQ(balance(ticket), 2000);
  op(refund("r1", ticket, soap, 1, 967, 967));
  // The whole refund went to the debt: 2000 less 967.
  ASSERT_EQ(balance(ticket), 1033);

  const std::string before = dump_tables();
  // 2000 was the right amount before the refund, so a page that has not been refreshed could still
  // send it.
  EXPECT_EQ(op_refusal(repayment("p1", ticket, 2000)), kOverDebt);
  EXPECT_EQ(dump_tables(), before);
  // The same request id works with another amount, because the refused attempt left no record of
  // it.
  op(repayment("p1", ticket, 1033));
  EXPECT_EQ(balance(ticket), 0);

  // With the debt settled, the next refund pays everything out.
  json state = op(refund("r2", ticket, soap, 1, 967, 0));
  EXPECT_EQ(state["refunds"][0]["reduction"], 0);
  EXPECT_EQ(balance(ticket), 0);
}

// ---- Stock, journal and the refund row ------------------------------------------------------

TEST_F(CommerceTest, RefundRowAndJournalRowWithAndWithoutRestock) {
  struct Case {
    const char* name;
    bool restock;
    std::int64_t delta;
  };
  // Of 10 units 3 are sold and 2 come back: the stock ends at 9 when they are restocked and stays
  // at 7 when they are not. The journal gets a row either way, with a delta of 0 in the second
  // case.
  const std::vector<Case> cases = {{"back into stock", true, 2}, {"kept out of stock", false, 0}};
  for (const Case& c : cases) {
    // Each case needs its own product, so that stock and revision start fresh.
    const std::string sku = c.restock ? "RIZ" : "MIL";
    const std::int64_t rice = create_product(sku, 10, 1000, 600);
    const std::int64_t ticket = sell({line(rice, 3, 1000)}, 0, 3000);
    const std::int64_t rev_before = rev(rice);
    const std::string request = next_request();
    json payload = refund(request, ticket, rice, 2, 2000, 0, c.restock);
    payload["reason"] = "  Emballage abîmé ";
    op(payload);

    EXPECT_EQ(stock(rice), 7 + c.delta) << c.name;
    // The revision moves only when the product row itself changes.
    EXPECT_EQ(rev(rice), rev_before + (c.restock ? 1 : 0)) << c.name;

    db::Statement r = conn().query(
        "SELECT ticket,product,qty,amount,reduction,cost,restock,reason,seller,author FROM "
        "refunds WHERE request=?",
        request);
    ASSERT_TRUE(r.step()) << c.name;
    EXPECT_EQ(r.int64(0), ticket) << c.name;
    EXPECT_EQ(r.int64(1), rice) << c.name;
    EXPECT_EQ(r.int64(2), 2) << c.name;
    EXPECT_EQ(r.int64(3), 2000) << c.name;
    EXPECT_EQ(r.int64(4), 0) << c.name;
    // The cost is that of one unit, 600, and is not multiplied by the 2 units returned.
    EXPECT_EQ(r.int64(5), 600) << c.name;
    EXPECT_EQ(r.int64(6), c.restock ? 1 : 0) << c.name;
    EXPECT_EQ(r.text(7), "Emballage abîmé") << c.name;
    EXPECT_EQ(r.text(8), kOwnerName) << c.name;
    EXPECT_EQ(r.text(9), kOwnerName) << c.name;

    // The journal row is found by the refund's request id behind a "refund:" prefix.
    db::Statement j = conn().query(
        "SELECT product,sku,name,unit,kind,delta,balance,held,reason,doc,author,cost FROM "
        "journal WHERE request=?",
        "refund:" + request);
    ASSERT_TRUE(j.step()) << c.name;
    EXPECT_EQ(j.int64(0), rice) << c.name;
    EXPECT_EQ(j.text(1), sku) << c.name;
    EXPECT_EQ(j.text(2), "Article " + sku) << c.name;
    EXPECT_EQ(j.text(3), "pièce") << c.name;
    EXPECT_EQ(j.text(4), "Retour sur ticket") << c.name;
    EXPECT_EQ(j.int64(5), c.delta) << c.name;
    EXPECT_EQ(j.int64(6), 7 + c.delta) << c.name;
    EXPECT_EQ(j.int64(7), 0) << c.name;
    EXPECT_EQ(j.text(8), "Emballage abîmé") << c.name;
    char doc[16];
    // Pads the ticket number to six digits, so ticket 7 reads V-000007. A longer number is not cut
    // to six.
    std::snprintf(doc, sizeof doc, "V-%06lld", static_cast<long long>(ticket));
    EXPECT_EQ(j.text(9), doc) << c.name;
    EXPECT_EQ(j.text(10), kOwnerName) << c.name;
    EXPECT_EQ(j.int64(11), 600) << c.name;
    EXPECT_FALSE(j.step()) << c.name;
  }
}

TEST_F(CommerceTest, SellerIsWhoSoldTheTicketAndAuthorWhoRefundedIt) {
  const std::int64_t soap = create_product("SAV", 10);
  op({{"op", "createCashier"},
      {"login", "binta"},
      {"name", "Binta"},
      {"password", "caisse-secret-1"}});
  // Replacing the key makes the following calls act as the cashier. The account has to exist
  // first, and the till must be opened before the sale, which carries its shift.
  key_ = run({{"op", "login"},
              {"role", "cashier"},
              {"login", "binta"},
              {"password", "caisse-secret-1"}})
             .value("key", "");
  json till = op({{"op", "openTill"}, {"amount", 0}, {"request", next_request()}});
  json sale = sale_payload({line(soap, 1, 1000)}, 0, 1000);
  sale["shift"] = till["shift"];
  const std::int64_t ticket = checkout(sale);
  // Back to the owner, so that the person who refunds is not the one who sold.
  key_ = run({{"op", "login"}, {"password", kOwnerPassword}}).value("key", "");

  op(refund("r1", ticket, soap, 1, 1000, 0));
  db::Statement st = conn().prepare("SELECT seller,author FROM refunds");
  ASSERT_TRUE(st.step());
  // A cashier is recorded with the login after the name, the owner by name alone.
  EXPECT_EQ(st.text(0), "Binta (@binta)");
  EXPECT_EQ(st.text(1), kOwnerName);
}

TEST_F(CommerceTest, RestockRefusedByTheProductRow) {
  // Archiving needs an empty stock: the two units are sold first.
  const std::int64_t old = create_product("OLD", 2);
  const std::int64_t ticket = sell({line(old, 2, 1000)}, 0, 2000);
  // The revision is read just before the call, because the sale has changed the product row since
  // its creation.
  op({{"op", "Archivage"}, {"request", next_request()}, {"id", old}, {"rev", rev(old)}});
  ASSERT_EQ(product(old)["archived"], 1);

  const std::string before = dump_tables();
  EXPECT_EQ(op_refusal(refund("r1", ticket, old, 1, 1000, 0, true)), kNoRestock);
  EXPECT_EQ(dump_tables(), before);

  // Kept out of stock, the same return is recorded and the archived product left alone.
  op(refund("r1", ticket, old, 1, 1000, 0, false));
  EXPECT_EQ(stock(old), 0);
  EXPECT_EQ(scalar("SELECT delta FROM journal WHERE request='refund:r1'"), 0);

  // The stock ceiling: a return may fill it exactly, never pass it.
  const std::int64_t bulk = create_product("BULK", 999'999'999);
  const std::int64_t big = sell({line(bulk, 2, 1000)}, 0, 2000);
  op({{"op", "Entrée"},
      {"request", next_request()},
      {"id", bulk},
      {"rev", rev(bulk)},
      {"qty", 1},
      {"reason", "Arrivage"}});
  ASSERT_EQ(stock(bulk), 999'999'998);
  op(refund("r2", big, bulk, 1, 1000, 0, true));
  EXPECT_EQ(stock(bulk), 999'999'999);
  const std::string full = dump_tables();
  EXPECT_EQ(op_refusal(refund("r3", big, bulk, 1, 1000, 0, true)), kNoRestock);
  EXPECT_EQ(dump_tables(), full);
}

// ---- Replays and refusals -------------------------------------------------------------------

TEST_F(CommerceTest, RefundReplayWritesOnceAndComparesEverythingButMoney) {
  const std::int64_t soap = create_product("SAV", 10);
  const std::int64_t rice = create_product("RIZ", 10);
  // The ticket holds both products and the other ticket holds soap, so the changed replays further
  // down name goods that were really sold there.
  const std::int64_t ticket = sell({line(soap, 3, 1000), line(rice, 1, 1000)}, 0, 4000);
  const std::int64_t other = sell({line(soap, 1, 1000)}, 0, 1000);
  const json first = refund("r1", ticket, soap, 1, 1000, 0, true);
  op(first);
  const std::string after_first = dump_tables();

  // Neither value would pass as a new refund. The replay is still accepted, since money may have
  // changed since the first answer and is left out of the comparison.
  json other_money = first;
  other_money["amount"] = 0;
  other_money["reduction"] = 5;
  for (const json& replay : {first, other_money}) {
    json state = op(replay);
    EXPECT_EQ(state["refunds"].size(), 1u) << replay.dump();
    EXPECT_EQ(dump_tables(), after_first) << replay.dump();
  }
  EXPECT_EQ(stock(soap), 10 - 3 - 1 + 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM journal WHERE kind='Retour sur ticket'"), 1);

  auto changed = [&](const char* key, json value) {
    json payload = first;
    payload[key] = std::move(value);
    return payload;
  };
  struct Case {
    const char* name;
    json payload;
  };
  // Each case changes one compared field. Other product and other ticket would be valid refunds
  // under a new id, so the refusal comes from the mismatch with the recorded one.
  const std::vector<Case> cases = {
      {"other quantity", changed("qty", 2)},         {"other restock", changed("restock", false)},
      {"other reason", changed("reason", "Erreur")}, {"other product", changed("product", rice)},
      {"other ticket", changed("ticket", other)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), kRefundReplay) << c.name;
    EXPECT_EQ(dump_tables(), after_first) << c.name;
  }
}

TEST_F(CommerceTest, RefundRefusalsLeaveTheShopUnchanged) {
  const std::int64_t soap = create_product("SAV", 10);
  const std::int64_t rice = create_product("RIZ", 10);
  const std::int64_t ticket = sell({line(soap, 3, 1000)}, 100, 2900);
  // Leaves two units on the line, worth 2900 less 967, that is 1933.
  op(refund("r0", ticket, soap, 1, 967, 0));  // one of the three is back already

  // The second unit's refund, as the page would send it.
  const json base = refund("r1", ticket, soap, 1, 967, 0);
  auto changed = [&](const char* key, json value) {
    json payload = base;
    payload[key] = std::move(value);
    return payload;
  };
  auto without = [&](const char* key) {
    json payload = base;
    payload.erase(key);
    return payload;
  };
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // A quantity of -1 is stopped by the integer reader, while 0 is readable and fails the check
  // against the ticket. The limit is what is left: 3 were sold, but with one already back 3 is too
  // many. Amounts of the wrong type get the "changed" message and not the integer one. The sale
  // was paid in cash, so even a reduction of 1 is wrong.
  const std::vector<Case> cases = {
      {"restock missing", without("restock"), "Précisez l’état du produit."},
      {"restock as text", changed("restock", "true"), "Précisez l’état du produit."},
      {"restock as number", changed("restock", 1), "Précisez l’état du produit."},
      {"reason missing", without("reason"), "Champ obligatoire manquant (reason)."},
      {"reason blank", changed("reason", "  "), "Champ obligatoire manquant (reason)."},
      {"request missing", without("request"), "Champ obligatoire manquant (request)."},
      {"negative quantity", changed("qty", -1), kIntRefusal},
      {"unknown ticket", changed("ticket", 99), kNoRow},
      {"product not on the ticket", changed("product", rice), kNotOnTicket},
      {"quantity zero", changed("qty", 0), kOverQty},
      {"more than is left on the line", changed("qty", 3), kOverQty},
      {"amount one short", changed("amount", 966), kChanged},
      {"amount as text", changed("amount", "967"), kChanged},
      {"amount missing", without("amount"), kChanged},
      {"reduction where no debt is open", changed("reduction", 1), kChanged},
      {"reduction missing", without("reduction"), kChanged},
  };
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    EXPECT_EQ(op_refusal(c.payload), c.refusal) << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
  }

  // What is left on the line is still refundable.
  json rest = changed("qty", 2);
  rest["amount"] = 1933;
  op(rest);
  EXPECT_EQ(refund_amounts(ticket), (std::vector<std::int64_t>{967, 1933}));
}

}  // namespace
}  // namespace kuv::testing
