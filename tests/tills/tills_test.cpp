/*
 * Writes sessions, tickets and history rows straight into a fresh shop's tables, to check what the
 * tables themselves accept or refuse and what the two till queries answer. The helpers go around
 * the router, so a refusal of an insert here comes from the database and not from a handler. A
 * session is a till_open row, closed by a till_close row of the same id, and a ticket belongs to
 * it through the shift in its JSON detail.
 */
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "tills/tills.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

class TillsTest : public ShopTest {
 protected:
  void add_cashier(const std::string& login) {
    conn().execute("INSERT INTO cashiers(login,name,hash) VALUES(?,?,'x')", login, login);
  }
  std::int64_t open_session(const std::string& login, std::int64_t float_cash) {
    conn().execute("INSERT INTO till_open(login,author,float,request) VALUES(?,?,?,?)", login,
                   login + " (@" + login + ")", float_cash, next_request());
    // The new row's id, read before another insert on this connection can replace it;
    // close_session and the tickets' shift take this value.
    return conn().last_insert_rowid();
  }
  void close_session(std::int64_t id) {
    conn().execute("INSERT INTO till_close(id,counted,expected,note) VALUES(?,0,0,'')", id);
  }
  void insert_ticket(const json& detail) {
    conn().execute("INSERT INTO tickets(request,detail) VALUES(?,?)", next_request(),
                   detail.dump());
  }

  // The statement's failure text, or empty when it ran.
  std::string failure_of(const std::string& sql) {
    try {
      conn().execute(sql);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(TillsTest, EveryHistoryTableRefusesUpdateAndDelete) {
  add_cashier("caisse1");
  std::int64_t till = open_session("caisse1", 100);
  close_session(till);
  insert_ticket(json{{"author", "Awa"}, {"total", 500}});

  // A null insert marks a table that the set-up above has already given its row. Each table needs
  // one before its statements run: an UPDATE or DELETE over an empty table touches no row and
  // would prove nothing.
  struct Case {
    const char* table;
    const char* insert;
    const char* update;
  };
  const std::vector<Case> cases = {
      {"refunds",
       "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,author,"
       "request) VALUES(1,1,1,500,0,300,1,'','Awa','Awa','rf')",
       "UPDATE refunds SET amount=1"},
      {"repayments",
       "INSERT INTO repayments(ticket,amount,author,request) VALUES(1,100,'Awa','rp')",
       "UPDATE repayments SET amount=1"},
      {"till_open", nullptr, "UPDATE till_open SET float=0"},
      {"till_close", nullptr, "UPDATE till_close SET counted=1"},
      {"discarded", "INSERT INTO discarded(author,amount) VALUES('Awa',100)",
       "UPDATE discarded SET amount=1"},
      {"tickets", nullptr, "UPDATE tickets SET detail='{}'"},
      {"expenses",
       "INSERT INTO expenses(request,amount,category,note,author) "
       "VALUES('ex',100,'Loyer','','Awa')",
       "UPDATE expenses SET amount=1"},
      {"journal", "INSERT INTO journal(request,kind,delta,author) VALUES('jr','Vente',-1,'Awa')",
       "UPDATE journal SET delta=0"},
      {"account_events",
       "INSERT INTO account_events(login,action,author) VALUES('caisse1','createCashier','Awa')",
       "UPDATE account_events SET action='x'"},
  };
  for (const Case& c : cases) {
    if (c.insert) conn().execute(c.insert);
    EXPECT_EQ(failure_of(c.update), "Historique protégé") << c.table;
    EXPECT_EQ(failure_of(std::string("DELETE FROM ") + c.table), "Historique protégé") << c.table;
    db::Statement left = conn().prepare(std::string("SELECT count(*) FROM ") + c.table);
    ASSERT_TRUE(left.step());
    // One row left shows that the DELETE removed nothing, and that no other insert of the list
    // added a row to this table.
    EXPECT_EQ(left.int64(0), 1) << c.table;
  }
}

TEST_F(TillsTest, UnprotectedTablesStayChangeable) {
  add_cashier("caisse1");
  conn().execute("INSERT INTO parked(request,detail) VALUES('p1','{}')");
  conn().execute("INSERT INTO products(sku,name,qty) VALUES('A1','A',1)");
  // Each table is updated before it is emptied, so the UPDATE has a row to work on. No till is
  // opened in this test, so no session refers to the cashier when it is deleted.
  for (const char* sql : {"UPDATE parked SET detail='{\"lines\":[]}'", "DELETE FROM parked",
                          "UPDATE products SET qty=2", "DELETE FROM products",
                          "UPDATE cashiers SET enabled=0", "DELETE FROM cashiers"}) {
    EXPECT_EQ(failure_of(sql), "") << sql;
  }
}

TEST_F(TillsTest, MobileMoneyReferenceIsUniqueAmongMobileMoneyTickets) {
  const json mobile{{"method", "Mobile Money"}, {"reference", "MM-42"}, {"total", 1000}};
  insert_ticket(mobile);
  std::string failure;
  try {
    insert_ticket(mobile);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Without an exception the text stays empty, the search answers npos and the test fails.
  EXPECT_NE(failure.find("UNIQUE"), std::string::npos) << failure;

  // The index only covers Mobile Money: the sale handler itself refuses a Mixte reference that
  // was used before, so the table does not have to.
  insert_ticket(json{{"method", "Mixte"}, {"reference", "MM-42"}, {"total", 1000}});
  insert_ticket(json{{"method", "Mobile Money"}, {"reference", "MM-43"}, {"total", 1000}});
}

TEST_F(TillsTest, ExpectedCashCountsOnlyTheCashLeftInTheDrawer) {
  add_cashier("caisse1");
  std::int64_t till = open_session("caisse1", 5000);
  std::int64_t other = open_session("caisse1", 0);
  // Cash handed 5 000 for 3 000: the change went back to the customer.
  insert_ticket(json{
      {"method", "Espèces"}, {"total", 3000}, {"cash", 5000}, {"change", 2000}, {"shift", till}});
  insert_ticket(json{
      {"method", "Mixte"}, {"total", 10000}, {"cash", 6000}, {"mobile", 4000}, {"shift", till}});
  insert_ticket(json{{"method", "Mobile Money"},
                     {"total", 7000},
                     {"cash", 7000},
                     {"reference", "MM-1"},
                     {"shift", till}});
  insert_ticket(json{{"method", "Espèces"}, {"total", 800}, {"cash", 800}, {"shift", other}});
  insert_ticket(json{{"method", "Espèces"}, {"total", 900}, {"cash", 900}});

  // 5 000 of float, 3 000 from the cash sale (5 000 handed less 2 000 of change) and 6 000 in cash
  // from the Mixte ticket make 14 000. The Mobile Money ticket adds nothing although it has a cash
  // field, and the 900 without a shift count in neither session.
  EXPECT_EQ(expected_till_cash(conn(), till), 14000);
  EXPECT_EQ(expected_till_cash(conn(), other), 800);
  // No session has this id, which is an error and not a sum of 0.
  EXPECT_THROW(expected_till_cash(conn(), other + 1), StoreError);
}

TEST_F(TillsTest, OpenSessionIsTheOneWithoutClosing) {
  add_cashier("caisse1");
  add_cashier("caisse2");
  std::int64_t first = open_session("caisse1", 100);
  close_session(first);
  EXPECT_EQ(open_till_id(conn(), "caisse1"), std::nullopt);

  std::int64_t of_other = open_session("caisse2", 0);
  EXPECT_EQ(open_till_id(conn(), "caisse1"), std::nullopt);
  EXPECT_EQ(open_till_id(conn(), "caisse2"), of_other);

  std::int64_t second = open_session("caisse1", 0);
  EXPECT_EQ(open_till_id(conn(), "caisse1"), second);
}

TEST_F(TillsTest, TillSessionsNeedACashierAndAnExistingOpening) {
  // Any non-empty failure will do, so the wording is left open: first no cashier has this login,
  // then no opening has id 99.
  EXPECT_NE(failure_of("INSERT INTO till_open(login,author,float,request) "
                       "VALUES('nobody','x',0,'r')"),
            "");
  EXPECT_NE(failure_of("INSERT INTO till_close(id,counted,expected,note) VALUES(99,0,0,'')"), "");
}

}  // namespace
}  // namespace kuv::testing
