#include "unified/outbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/build_config.hpp"
#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "unified/capture.hpp"
#include "unified/profiles.hpp"
#include "unified/receive.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kCashierPassword = "caisse-secret-1";
const char* const kCashierLabel = "Caisse 1 (@caisse1)";

struct QueuedEvent {
  std::string event_id;
  std::string kind;
  std::string payload_text;
  std::int64_t ts = 0;
  json payload() const { return json::parse(payload_text); }
};

struct StaffRow {
  std::string login;
  std::string name;
  std::optional<std::string> stored_password;  // as the column holds it
  std::int64_t enabled = 0;
};

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the per-user key of the protected passwords at a folder of the test.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const fs::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> old_;
};

class OutboxTest : public ShopTest {
 protected:
  void SetUp() override { set_up_owner(); }

  const fs::path& folder() { return local_.store->folder; }

  void link() {
    unified::store_account_row(
        folder(),
        unified::AccountRowValues{.base_url = std::string(cloud::kBuiltinCloudBaseUrl),
                                  .shop_id = "shop-1",
                                  .phone = "770000000",
                                  .shop_name = "Boutique Awa",
                                  .role = "owner",
                                  .login = "owner",
                                  .user_name = "Awa",
                                  .owner_name = "Awa",
                                  .device_id = "dev-1",
                                  .device_token = "tok-1"},
        false);
  }

  void queue(const json& payload, const json& answer = json::object()) {
    unified::queue_linked_local_op(folder(), *local_.store, payload, answer);
  }

  // The capture a handler runs inside its op, on rows set up by the test, then the flush.
  void capture_and_queue(const json& payload) {
    unified::capture_local_op_event(conn(), payload, std::nullopt);
    queue(payload);
  }

  // The op through the router, then what the command does after a success.
  json op_and_queue(json payload) {
    json answer = op(payload);
    queue(payload, answer);
    return answer;
  }

  std::vector<QueuedEvent> outbox() {
    std::vector<QueuedEvent> rows;
    db::Connection sync = unified::open_sync_db(folder());
    db::Statement st = sync.prepare("SELECT event_id,kind,payload,ts FROM outbox ORDER BY id");
    while (st.step()) rows.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
    return rows;
  }

  std::vector<QueuedEvent> outbox_with_prefix(const std::string& prefix) {
    std::vector<QueuedEvent> rows;
    for (QueuedEvent& row : outbox()) {
      if (row.event_id.rfind(prefix, 0) == 0) rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<QueuedEvent> pending() {
    std::vector<QueuedEvent> rows;
    db::Statement st =
        conn().prepare("SELECT event_id,kind,payload,ts FROM sync_pending ORDER BY rowid");
    while (st.step()) rows.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
    return rows;
  }

  std::set<std::string> applied() {
    std::set<std::string> ids;
    db::Connection sync = unified::open_sync_db(folder());
    db::Statement st = sync.prepare("SELECT event_id FROM applied_events");
    while (st.step()) ids.insert(st.text(0));
    return ids;
  }

  std::vector<StaffRow> staff() {
    std::vector<StaffRow> rows;
    db::Connection sync = unified::open_sync_db(folder());
    db::Statement st =
        sync.prepare("SELECT login,name,password,enabled FROM staff_outbox ORDER BY id");
    while (st.step()) {
      rows.push_back({st.text(0), st.text(1),
                      st.is_null(2) ? std::nullopt : std::optional<std::string>(st.text(2)),
                      st.int64(3)});
    }
    return rows;
  }

  template <typename... Args>
  std::int64_t scalar(const std::string& sql, const Args&... args) {
    db::Statement st = conn().query(sql, args...);
    EXPECT_TRUE(st.step()) << sql;
    return st.int64(0);
  }

  json sale(const std::string& request, std::int64_t id, std::int64_t qty, std::int64_t cash) {
    return json{{"op", "checkout"},
                {"request", request},
                {"lines", json::array({json{{"id", id}, {"qty", qty}, {"price", 1000}}})},
                {"discount", 0},
                {"cash", cash}};
  }

  // A sale on credit to `customer`, due in ten days, with nothing paid; answers its ticket id.
  std::int64_t credit_sale(const std::string& request, std::int64_t id, std::int64_t qty,
                           std::int64_t customer) {
    db::Statement due = conn().prepare("SELECT date('now','localtime','+10 days')");
    EXPECT_TRUE(due.step());
    json credit = sale(request, id, qty, 0);
    credit["method"] = "Crédit";
    credit["customer"] = customer;
    credit["dueDate"] = due.text(0);
    op_and_queue(credit);
    return scalar("SELECT id FROM tickets WHERE request=?", request);
  }

  json expense(const std::string& request) {
    return json{{"op", "expense"},
                {"request", request},
                {"amount", 2500},
                {"category", "Transport"},
                {"note", "Taxi"}};
  }

  json entry(std::int64_t id, std::int64_t qty) {
    return json{{"op", "Entrée"},
                {"id", id},
                {"rev", product(id)["rev"]},
                {"request", next_request()},
                {"qty", qty},
                {"reason", "dépôt"}};
  }

  void log_in_cashier() {
    op_and_queue({{"op", "createCashier"},
                  {"login", "caisse1"},
                  {"name", "Caisse 1"},
                  {"password", kCashierPassword}});
    key_ = run({{"op", "login"},
                {"role", "cashier"},
                {"login", "caisse1"},
                {"password", kCashierPassword}})["key"];
  }

  TempFolder data_home_;
  ScopedDataHome scoped_data_home_{data_home_.path()};
};

TEST_F(OutboxTest, UnlinkedDeviceKeepsItsEventsPendingUntilLinked) {
  const std::int64_t id = create_product("SAV-1", 10);
  op_and_queue(sale("vente-1", id, 1, 1000));
  op_and_queue({{"op", "park"},
                {"request", "panier-1"},
                {"lines", json::array({json{{"id", id}, {"qty", 1}, {"price", 1000}}})},
                {"discount", 0}});

  std::vector<QueuedEvent> waiting = pending();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[1].event_id, "sale:vente-1");
  EXPECT_EQ(waiting[2].kind, "park");
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(applied().empty());

  link();
  op_and_queue(entry(id, 3));

  std::vector<QueuedEvent> queued = outbox();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].event_id, waiting[0].event_id);
  EXPECT_EQ(queued[1].event_id, "sale:vente-1");
  EXPECT_EQ(queued[2].event_id, waiting[2].event_id);
  EXPECT_EQ(queued[3].kind, "product_state");
  EXPECT_EQ(applied().size(), 4u);
  EXPECT_TRUE(pending().empty());
}

TEST_F(OutboxTest, FlushMovesEveryPendingRowAsItWasCaptured) {
  const std::int64_t id = create_product("SAV-1", 10);
  op(entry(id, 2));
  op(sale("vente-1", id, 2, 2000));
  op(expense("dep-1"));
  // A capture time the clock could not give now: the outbox must keep it, not restamp it.
  conn().execute("UPDATE sync_pending SET ts=ts-86400*rowid");
  const std::vector<QueuedEvent> before = pending();
  ASSERT_EQ(before.size(), 4u);

  link();
  {
    db::Connection sync = unified::open_sync_db(folder());
    unified::flush_pending_to_outbox(conn(), sync);
  }

  std::vector<QueuedEvent> after = outbox();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].event_id, before[i].event_id) << i;
    EXPECT_EQ(after[i].kind, before[i].kind) << before[i].event_id;
    EXPECT_EQ(after[i].payload_text, before[i].payload_text) << before[i].event_id;
    EXPECT_EQ(after[i].ts, before[i].ts) << before[i].event_id;
    EXPECT_EQ(applied().count(unified::applied_key("owner", before[i].event_id)), 1u)
        << before[i].event_id;
  }
  EXPECT_TRUE(pending().empty());
}

TEST_F(OutboxTest, AnIdQueuedOnceIsDroppedAtTheNextFlush) {
  link();
  {
    db::Connection sync = unified::open_sync_db(folder());
    sync.execute("INSERT INTO applied_events(event_id) VALUES('exp:dep-1')");
  }
  op_and_queue(expense("dep-1"));
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(pending().empty());
}

// A flush whose final delete fails has already moved its rows; the next flush must not move
// them a second time: a staff update sent twice could follow a later change and undo it.
TEST_F(OutboxTest, RowsAFlushMovedButCouldNotDeleteAreNotMovedAgain) {
  link();
  const std::int64_t id = create_product("SAV-1", 10);
  op(entry(id, 1));
  op({{"op", "createCashier"},
      {"login", "caisse1"},
      {"name", "Caisse 1"},
      {"password", kCashierPassword}});
  conn().exec_batch(
      "CREATE TEMP TRIGGER keep_staff BEFORE DELETE ON main.staff_pending "
      "BEGIN SELECT RAISE(ABORT,'disque plein'); END;");
  EXPECT_THROW(queue(expense("dep-1")), std::exception);
  const std::size_t events = outbox().size();
  ASSERT_EQ(staff().size(), 1u);
  ASSERT_FALSE(pending().empty());

  conn().exec_batch("DROP TRIGGER temp.keep_staff;");
  op_and_queue({{"op", "disableCashier"}, {"login", "caisse1"}});

  EXPECT_EQ(outbox().size(), events);
  std::vector<std::string> enabled;
  for (const StaffRow& row : staff()) enabled.push_back(std::to_string(row.enabled));
  EXPECT_EQ(enabled, (std::vector<std::string>{"1", "0"}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM staff_pending"), 0);
}

TEST_F(OutboxTest, AFailedFlushLeavesBothDatabasesAsTheyWere) {
  const std::int64_t id = create_product("SAV-1", 10);
  op(sale("vente-1", id, 1, 1000));
  op(expense("dep-1"));
  link();
  {
    db::Connection sync = unified::open_sync_db(folder());
    sync.exec_batch(
        "CREATE TRIGGER refuse_expense BEFORE INSERT ON outbox WHEN NEW.kind='expense' "
        "BEGIN SELECT RAISE(ABORT,'disque plein'); END;");
  }
  const std::vector<QueuedEvent> before = pending();

  EXPECT_THROW(queue(expense("dep-1")), std::exception);
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(pending().size(), before.size());

  {
    db::Connection sync = unified::open_sync_db(folder());
    sync.exec_batch("DROP TRIGGER refuse_expense;");
  }
  queue(expense("dep-1"));
  EXPECT_EQ(outbox().size(), before.size());
  EXPECT_TRUE(pending().empty());
}

TEST_F(OutboxTest, EachParkIsNewsAndADiscardIsOneEvent) {
  link();
  const std::int64_t id = create_product("SAV-1", 10);
  auto park = [&](std::int64_t qty) {
    return json{{"op", "park"},
                {"request", "panier-1"},
                {"lines", json::array({json{{"id", id}, {"qty", qty}, {"price", 1000}}})},
                {"discount", 0}};
  };
  op_and_queue(park(1));
  op_and_queue(park(2));
  op_and_queue({{"op", "discard"}, {"request", "panier-1"}});

  std::vector<QueuedEvent> parks = outbox_with_prefix("park:");
  ASSERT_EQ(parks.size(), 2u);
  for (const QueuedEvent& event : parks) {
    EXPECT_TRUE(matches(event.event_id, "park:panier-1:[0-9a-f]{32}")) << event.event_id;
    EXPECT_EQ(event.kind, "park");
    EXPECT_EQ(event.payload()["request"], "panier-1");
    EXPECT_EQ(event.payload()["detail"]["author"], kOwnerName);
  }
  EXPECT_NE(parks[0].event_id, parks[1].event_id);
  EXPECT_EQ(parks[0].payload()["detail"]["lines"][0]["qty"], 1);
  EXPECT_EQ(parks[1].payload()["detail"]["lines"][0]["qty"], 2);
  EXPECT_EQ(parks[1].payload()["detail"]["subtotal"], 2000);

  std::vector<QueuedEvent> discards = outbox_with_prefix("discard:");
  ASSERT_EQ(discards.size(), 1u);
  EXPECT_TRUE(matches(discards[0].event_id, "discard:panier-1:[0-9a-f]{32}"));
  EXPECT_EQ(discards[0].kind, "discard");
  EXPECT_EQ(discards[0].payload(), json({{"request", "panier-1"}}));
}

TEST_F(OutboxTest, RepaymentAndRefundNameTicketAndProductAsTheOtherDevicesKnowThem) {
  link();
  const std::int64_t id = create_product("SAV-1", 10);
  op_and_queue({{"op", "addContact"}, {"kind", "Client"}, {"name", "Fatou"}, {"phone", ""}});
  const std::int64_t customer = op({{"op", "state"}})["contacts"][0]["id"];
  const std::int64_t ticket = credit_sale("vente-credit", id, 2, customer);

  op_and_queue({{"op", "repay"}, {"request", "regl-1"}, {"ticket", ticket}, {"amount", 500}});
  op_and_queue({{"op", "refund"},
                {"request", "ret-1"},
                {"reason", "abîmé"},
                {"ticket", ticket},
                {"product", id},
                {"qty", 1},
                {"restock", true},
                {"amount", 1000},
                {"reduction", 1000}});

  std::vector<QueuedEvent> repays = outbox_with_prefix("repay:");
  ASSERT_EQ(repays.size(), 1u);
  EXPECT_EQ(repays[0].event_id, "repay:regl-1");
  EXPECT_EQ(repays[0].kind, "repay");
  const json expected_repay{{"request", "regl-1"},
                            {"ticket_req", "vente-credit"},
                            {"amount", 500},
                            {"ts", scalar("SELECT ts FROM repayments WHERE request='regl-1'")},
                            {"author", kOwnerName}};
  EXPECT_EQ(repays[0].payload(), expected_repay);

  std::vector<QueuedEvent> refunds = outbox_with_prefix("refund:");
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].event_id, "refund:ret-1");
  EXPECT_EQ(refunds[0].kind, "refund");
  const json expected_refund{
      {"request", "ret-1"},
      {"ticket_req", "vente-credit"},
      {"sku", "SAV-1"},
      {"qty", 1},
      {"amount", 1000},
      {"reduction", 1000},
      {"cost", 600},
      {"restock", true},
      {"reason", "abîmé"},
      {"seller", kOwnerName},
      {"author", kOwnerName},
      {"ts", scalar("SELECT ts FROM refunds WHERE request='ret-1'")},
      {"lines", json::array({json{{"sku", "SAV-1"}, {"qty", 1}, {"restock", true}}})}};
  EXPECT_EQ(refunds[0].payload(), expected_refund);

  // The unit put back reaches every device as a stock change of its own, without the money.
  std::vector<QueuedEvent> restocks =
      outbox_with_prefix("prod:" + std::to_string(id) + ":refund:ret-1");
  ASSERT_EQ(restocks.size(), 1u);
  EXPECT_EQ(restocks[0].kind, "product_state");
  const json restock = restocks[0].payload();
  EXPECT_EQ(restock["product"]["op"], "Retour sur ticket");
  EXPECT_EQ(restock["product"]["qty_delta"], 1);
  EXPECT_EQ(restock["product"]["held_delta"], 0);
  EXPECT_EQ(restock["product"]["qty"], 9);
  EXPECT_EQ(restock["journal"]["request"], "refund:ret-1");
  EXPECT_EQ(restock["journal"]["delta"], 1);
  EXPECT_EQ(restock["journal"]["balance"], 9);
}

TEST_F(OutboxTest, RefundThatNoLongerResolvesQueuesNothing) {
  link();
  const std::int64_t id = create_product("SAV-1", 10);
  op(sale("vente-1", id, 1, 1000));
  const std::int64_t ticket = scalar("SELECT id FROM tickets WHERE request='vente-1'");
  auto insert_refund = [&](const std::string& request, std::int64_t refund_ticket,
                           std::int64_t refund_product) {
    conn().execute(
        "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,"
        "author,request) VALUES(?,?,1,1000,0,600,0,'x','Awa','Awa',?)",
        refund_ticket, refund_product, request);
  };
  insert_refund("ret-produit", ticket, 999);
  conn().exec_batch("PRAGMA foreign_keys=OFF;");
  insert_refund("ret-ticket", 999, id);
  conn().exec_batch("PRAGMA foreign_keys=ON;");

  struct Case {
    const char* name;
    const char* request;
  };
  const std::vector<Case> cases = {
      {"product gone", "ret-produit"},
      {"ticket gone", "ret-ticket"},
      {"no refund row", "ret-inconnu"},
  };
  for (const Case& c : cases) {
    capture_and_queue({{"op", "refund"}, {"request", c.request}});
    EXPECT_TRUE(outbox_with_prefix("refund:").empty()) << c.name;
  }
}

TEST_F(OutboxTest, TillSessionEventsCarryItsRequest) {
  link();
  log_in_cashier();
  const std::int64_t shift =
      op_and_queue({{"op", "openTill"}, {"amount", 5000}, {"request", "till-1"}})["shift"];
  capture_and_queue({{"op", "closeTill"}, {"shift", shift}});  // still open: nothing to send
  op_and_queue({{"op", "closeTill"}, {"shift", shift}, {"amount", 7000}, {"note", "juste"}});

  std::vector<QueuedEvent> opens = outbox_with_prefix("open:");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].event_id, "open:till-1");
  EXPECT_EQ(opens[0].kind, "openTill");
  const json expected_open{{"shift_req", "till-1"},
                           {"login", "caisse1"},
                           {"author", kCashierLabel},
                           {"ts", scalar("SELECT ts FROM till_open WHERE id=?", shift)},
                           {"float", 5000}};
  EXPECT_EQ(opens[0].payload(), expected_open);

  std::vector<QueuedEvent> closes = outbox_with_prefix("close:");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].event_id, "close:till-1");
  EXPECT_EQ(closes[0].kind, "closeTill");
  const json expected_close{
      {"shift_req", "till-1"},   {"login", "caisse1"},
      {"author", kCashierLabel}, {"ts", scalar("SELECT ts FROM till_close WHERE id=?", shift)},
      {"counted", 7000},         {"note", "juste"}};
  EXPECT_EQ(closes[0].payload(), expected_close);

  const std::size_t queued = outbox().size();
  for (const json& bad : {json("1"), json(-1), json(1.5), json(nullptr)}) {
    capture_and_queue({{"op", "closeTill"}, {"shift", bad}});
    EXPECT_EQ(outbox().size(), queued) << bad.dump();
  }
}

TEST_F(OutboxTest, TheSameContactHasTheSameIdWhereverItIsTyped) {
  link();
  struct Case {
    const char* name;
    json payload;
    bool through_router;
  };
  const std::vector<Case> cases = {
      {"typed",
       {{"op", "addContact"}, {"kind", "Client"}, {"name", "Fatou"}, {"phone", "770001122"}},
       true},
      {"typed again with blanks",
       {{"op", "addContact"}, {"kind", " Client "}, {"name", " Fatou "}, {"phone", " 770001122 "}},
       true},
      {"kind not text", {{"op", "addContact"}, {"name", "Fatou"}, {"phone", "770001122"}}, false},
  };
  for (const Case& c : cases) {
    if (c.through_router) {
      op_and_queue(c.payload);
    } else {
      capture_and_queue(c.payload);
    }
    std::vector<QueuedEvent> contacts = outbox_with_prefix("contact:");
    ASSERT_EQ(contacts.size(), 1u) << c.name;
    EXPECT_EQ(contacts[0].event_id, "contact:78731558a44001c70bc228a6") << c.name;
    EXPECT_EQ(contacts[0].payload(),
              json({{"kind", "Client"}, {"name", "Fatou"}, {"phone", "770001122"}}))
        << c.name;
  }

  op_and_queue({{"op", "addContact"}, {"kind", "Fournisseur"}, {"name", "Aïcha Diop"}});
  EXPECT_EQ(outbox_with_prefix("contact:b15f1e3f983eb67e5f65070b").size(), 1u);
}

TEST_F(OutboxTest, LabelsQueueOneEventPerProductOfTheSelection) {
  link();
  const std::int64_t a = create_product("SAV-1", 4);
  const std::int64_t b = create_product("RIZ-5", 0);
  const json labels{{"op", "generateLabels"}, {"ids", json::array({a, "x", b})}};
  // Through the router the whole selection must be valid; the queue itself skips what is not
  // a product id.
  op({{"op", "generateLabels"}, {"ids", json::array({a, b})}});
  capture_and_queue(labels);

  std::vector<QueuedEvent> events = outbox_with_prefix("lbl:");
  ASSERT_EQ(events.size(), 2u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> products = {{a, 4}, {b, 0}};
  for (std::size_t i = 0; i < products.size(); ++i) {
    const auto [id, qty] = products[i];
    const std::string code = "KUV00000" + std::to_string(id);
    EXPECT_EQ(events[i].event_id, "lbl:" + std::to_string(id) + ":" + code);
    EXPECT_EQ(events[i].kind, "product_state");
    const json payload = events[i].payload();
    const json& snapshot = payload["product"];
    EXPECT_EQ(snapshot["op"], "Code-barres") << code;
    EXPECT_TRUE(snapshot["old_sku"].is_null()) << code;
    EXPECT_EQ(snapshot["label_code"], code);
    EXPECT_EQ(snapshot["codes"], code);
    EXPECT_EQ(snapshot["qty"], qty) << code;
    EXPECT_EQ(snapshot["qty_delta"], 0) << code;
    EXPECT_EQ(snapshot["held_delta"], 0) << code;
    const json& journal = payload["journal"];
    EXPECT_EQ(journal["kind"], "Code-barres") << code;
    EXPECT_EQ(journal["doc"], code);
    EXPECT_EQ(journal["reason"], "Étiquette interne") << code;
    EXPECT_EQ(journal["balance"], qty) << code;
    EXPECT_TRUE(matches(journal["request"].get<std::string>(), "label:[0-9a-f]{64}")) << code;
  }

  capture_and_queue(labels);
  EXPECT_EQ(outbox_with_prefix("lbl:").size(), 2u);
}

TEST_F(OutboxTest, OpsWithoutEventsOfTheirOwnOnlyFlush) {
  link();
  const std::int64_t id = create_product("SAV-1", 4);
  op_and_queue(entry(id, 1));
  op_and_queue(expense("dep-1"));
  std::vector<QueuedEvent> queued = outbox();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[2].event_id, "exp:dep-1");
  EXPECT_TRUE(staff().empty());
}

TEST_F(OutboxTest, CashierChangesBecomeStaffUpdatesWithProtectedPasswords) {
  link();
  struct Case {
    const char* name;
    json payload;
    const char* login;
    const char* account_name;
    std::optional<std::string> password;  // as the push must send it back
    std::int64_t enabled;
  };
  const std::string typed = "  Secret-Caisse-42 ";
  const std::vector<Case> cases = {
      {"created with a password",
       {{"op", "createCashier"}, {"login", " Caisse1 "}, {"name", "Caisse 1"}, {"password", typed}},
       "caisse1",
       "Caisse 1",
       typed,
       1},
      {"disabled",
       {{"op", "disableCashier"}, {"login", "caisse1"}},
       "caisse1",
       "Caisse 1",
       std::nullopt,
       0},
      {"enabled",
       {{"op", "enableCashier"}, {"login", "CAISSE1"}},
       "caisse1",
       "Caisse 1",
       std::nullopt,
       1},
      {"reset",
       {{"op", "resetCashier"}, {"login", "caisse1"}, {"password", "Nouveau-Secret-7"}},
       "caisse1",
       "Caisse 1",
       "Nouveau-Secret-7",
       1},
      {"created with an empty password",
       {{"op", "createCashier"}, {"login", "caisse2"}, {"name", "Caisse 2"}, {"password", ""}},
       "caisse2",
       "Caisse 2",
       "",
       1},
      {"created without a password",
       {{"op", "createCashier"}, {"login", "caisse3"}, {"name", "Caisse 3"}},
       "caisse3",
       "Caisse 3",
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    op_and_queue(c.payload);
    std::vector<StaffRow> rows = staff();
    ASSERT_FALSE(rows.empty()) << c.name;
    const StaffRow& row = rows.back();
    EXPECT_EQ(row.login, c.login) << c.name;
    EXPECT_EQ(row.name, c.account_name) << c.name;
    EXPECT_EQ(row.enabled, c.enabled) << c.name;
    // The column never holds a password in the clear; NULL and the empty text hide nothing.
    if (c.password && !c.password->empty()) {
      ASSERT_TRUE(row.stored_password.has_value()) << c.name;
      EXPECT_EQ(row.stored_password->find(*c.password), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(row.stored_password, c.password) << c.name;
    }
    const std::vector<unified::StaffUpdateRow> pushed = unified::read_staff_outbox(folder());
    ASSERT_EQ(pushed.size(), rows.size()) << c.name;
    EXPECT_EQ(pushed.back().password, c.password) << c.name;
  }

  const std::string file = file_bytes(folder() / unified::kSyncDatabaseFile);
  EXPECT_EQ(file.find("Secret-Caisse-42"), std::string::npos);
  EXPECT_EQ(file.find("Nouveau-Secret-7"), std::string::npos);
}

TEST_F(OutboxTest, StaffUpdateOfAMissingAccountQueuesNothing) {
  link();
  capture_and_queue({{"op", "disableCashier"}, {"login", "personne"}});
  EXPECT_TRUE(staff().empty());
}

// A device killed between an op and its event would keep the op and never send it: every op
// writes its event (or its staff update) in the transaction that commits the op. A queue that
// refuses the write must therefore abandon the op, and once it accepts, the event is there
// without any further step.
TEST_F(OutboxTest, EveryOpCommitsTogetherWithItsEvent) {
  const std::int64_t id = create_product("SAV-1", 10);
  conn().execute("INSERT INTO contacts(kind,name,phone) VALUES('Client','Fatou','')");
  const std::int64_t customer = scalar("SELECT id FROM contacts WHERE name='Fatou'");
  const std::int64_t ticket = credit_sale("vente-credit", id, 3, customer);
  conn().execute("DELETE FROM sync_pending");
  auto refund = [&](const std::string& request, bool restock) {
    return json{{"op", "refund"},     {"request", request}, {"reason", "abîmé"},
                {"ticket", ticket},   {"product", id},      {"qty", 1},
                {"restock", restock}, {"amount", 1000},     {"reduction", 1000}};
  };
  const json basket{{"op", "park"},
                    {"request", "panier-1"},
                    {"lines", json::array({json{{"id", id}, {"qty", 1}, {"price", 1000}}})},
                    {"discount", 0}};
  const std::string prod = "prod:" + std::to_string(id) + ":";

  struct Case {
    const char* name;
    json payload;
    std::vector<std::string> events;  // patterns of the event ids it writes, in order
    std::vector<std::string> staff;   // login|enabled of the staff updates it writes
    bool as_cashier = false;
  };
  const std::vector<Case> cases = {
      {"park", basket, {"park:panier-1:[0-9a-f]{32}"}, {}},
      {"discard",
       {{"op", "discard"}, {"request", "panier-1"}},
       {"discard:panier-1:[0-9a-f]{32}"},
       {}},
      {"contact",
       {{"op", "addContact"}, {"kind", "Fournisseur"}, {"name", "Aïcha Diop"}},
       {"contact:b15f1e3f983eb67e5f65070b"},
       {}},
      {"repayment",
       {{"op", "repay"}, {"request", "regl-1"}, {"ticket", ticket}, {"amount", 500}},
       {"repay:regl-1"},
       {}},
      {"refund without restock", refund("ret-1", false), {"refund:ret-1"}, {}},
      {"refund with restock", refund("ret-2", true), {"refund:ret-2", prod + "refund:ret-2"}, {}},
      {"labels",
       {{"op", "generateLabels"}, {"ids", {id}}},
       {"lbl:" + std::to_string(id) + ":KUV0+" + std::to_string(id)},
       {}},
      {"cashier created",
       {{"op", "createCashier"},
        {"login", "caisse1"},
        {"name", "Caisse 1"},
        {"password", kCashierPassword}},
       {},
       {"caisse1|1"}},
      {"cashier disabled", {{"op", "disableCashier"}, {"login", "caisse1"}}, {}, {"caisse1|0"}},
      {"cashier enabled", {{"op", "enableCashier"}, {"login", "caisse1"}}, {}, {"caisse1|1"}},
      {"cashier reset",
       {{"op", "resetCashier"}, {"login", "caisse1"}, {"password", kCashierPassword}},
       {},
       {"caisse1|1"}},
      {"till opened",
       {{"op", "openTill"}, {"amount", 20000}, {"request", "till-1"}},
       {"open:till-1"},
       {},
       true},
      {"till closed",
       {{"op", "closeTill"}, {"shift", 1}, {"amount", 20000}, {"note", ""}},
       {"close:till-1"},
       {},
       true},
  };
  const char* const kRefuseQueues =
      "CREATE TEMP TRIGGER refuse_pending BEFORE INSERT ON main.sync_pending "
      "BEGIN SELECT RAISE(ABORT,'file pleine'); END;"
      "CREATE TEMP TRIGGER refuse_staff BEFORE INSERT ON main.staff_pending "
      "BEGIN SELECT RAISE(ABORT,'file pleine'); END;";
  for (const Case& c : cases) {
    if (c.as_cashier && scalar("SELECT count(*) FROM till_open") == 0) {
      key_ = run({{"op", "login"},
                  {"role", "cashier"},
                  {"login", "caisse1"},
                  {"password", kCashierPassword}})["key"];
    }
    conn().exec_batch(kRefuseQueues);
    const std::string before = dump_tables();
    EXPECT_EQ(op_refusal(c.payload), "file pleine") << c.name;
    EXPECT_EQ(dump_tables(), before) << c.name;
    conn().exec_batch("DROP TRIGGER temp.refuse_pending; DROP TRIGGER temp.refuse_staff;");

    op(c.payload);
    std::vector<std::string> events;
    for (const QueuedEvent& row : pending()) events.push_back(row.event_id);
    ASSERT_EQ(events.size(), c.events.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_TRUE(matches(events[i], c.events[i])) << c.name << ": " << events[i];
    }
    EXPECT_EQ(rows("SELECT login||'|'||enabled FROM staff_pending ORDER BY rowid"), c.staff)
        << c.name;
    conn().execute("DELETE FROM sync_pending");
    conn().execute("DELETE FROM staff_pending");
  }
}

}  // namespace
}  // namespace kuv::testing
