#include "unified/sync_round.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/http_client.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/capture.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/live_cloud.hpp"
#include "unified/outbox.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "mot-de-passe-1";
constexpr const char* kPhone = "+221770001122";
constexpr const char* kRecoveryCode = "KUVR-7QX2-M9PD-41KC-ZT8W";
constexpr const char* kIncompatible = "Réponse incompatible avec ce profil. Envois conservés.";
constexpr const char* kDisconnected =
    "Cet appareil a été déconnecté à distance par la propriétaire.";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename... Args>
std::int64_t scalar(db::Connection& conn, const std::string& sql, const Args&... args) {
  db::Statement st = conn.query(sql, args...);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

std::int64_t sync_scalar(const Device& device, const std::string& sql) {
  db::Connection sync = device.sync_db();
  return scalar(sync, sql);
}

void queue_event(Device& device, const std::string& id) {
  db::Connection sync = device.sync_db();
  unified::enqueue_outbox_event(sync, id, "note", json{{"id", id}});
}

std::vector<std::string> outbox_ids(const Device& device) {
  db::Connection sync = device.sync_db();
  db::Statement st = sync.prepare("SELECT event_id FROM outbox ORDER BY id");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

json create_product(const std::string& request, const std::string& sku, std::int64_t qty) {
  return json{
      {"op", "Création"},      {"request", request}, {"sku", sku},  {"name", "Savon " + sku},
      {"category", "Hygiène"}, {"unit", "pièce"},    {"cost", 300}, {"price", 500},
      {"threshold", 2},        {"qty", qty}};
}

// ---- against a stand-in service whose replies the tests write --------------------------------

class FakeRoundTest : public ::testing::Test {
 protected:
  FakeRoundTest() {
    install_clock(&clock_);
    json registered = owner_session_answer();
    registered["recoveryCode"] = kRecoveryCode;
    cloud_.answer("/register-shop", 200, registered);
    device_.request({{"op", "registerShop"},
                     {"phone", kPhone},
                     {"shopName", "Boutique Awa"},
                     {"ownerName", "Awa"},
                     {"password", kPassword}});
    cloud_.answer("/sync", 200, reply(0));
  }
  ~FakeRoundTest() override { install_clock(nullptr); }

  // A reply the device accepts: this profile, no events, the cursor given.
  static json reply(std::int64_t cursor, json events = json::array()) {
    return json{{"shopId", "shop-1"},    {"role", "owner"},           {"login", "owner"},
                {"events", events},      {"cursor", cursor},          {"more", false},
                {"pendingApprovals", 0}, {"shopName", "Boutique Awa"}};
  }

  std::vector<json> sync_bodies() const {
    std::vector<json> bodies;
    for (const CloudCall& call : cloud_.calls_to("/sync")) bodies.push_back(call.body_json());
    return bodies;
  }

  void set_account(const std::string& assignments) {
    device_.sync_db().exec_batch("UPDATE account SET " + assignments + " WHERE id=1");
  }
  std::int64_t cursor() const { return sync_scalar(device_, "SELECT cursor FROM account"); }
  std::int64_t outbox_rows() const { return sync_scalar(device_, "SELECT count(*) FROM outbox"); }

  TempFolder home_folder_;
  ScopedDataHome home_{home_folder_.path()};
  FakeCloud cloud_;
  ManualClock clock_;
  Device device_{"Caisse 1"};
};

TEST_F(FakeRoundTest, AQuietExchangePushesTwoEmptyArraysAndStoresTheCursor) {
  cloud_.answer("/sync", 200, reply(7));
  const std::int64_t before = unix_now();

  const json status = device_.sync_now();

  const auto calls = cloud_.calls_to("/sync");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].authorization, "Bearer tok-owner");
  EXPECT_EQ(calls[0].body,
            R"({"after":0,"events":[],"login":"owner","role":"owner","shopId":"shop-1",)"
            R"("staffUpdates":[]})");
  EXPECT_EQ(cursor(), 7);
  const std::int64_t last_sync = sync_scalar(device_, "SELECT last_sync FROM account");
  EXPECT_GE(last_sync, before);
  EXPECT_LE(last_sync, unix_now());
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["cursor"], 7);
  EXPECT_EQ(status["lastSync"], last_sync);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["pendingCount"], 0);
}

TEST_F(FakeRoundTest, EventsGoInPushFormAndStaffUpdatesWithTheirPasswordTurnedBack) {
  device_.stock(create_product("r-1", "SAVON", 10));
  device_.stock({{"op", "createCashier"},
                 {"login", "fatou"},
                 {"name", "Fatou Diop"},
                 {"password", "caisse-secret-1"}});
  device_.stock({{"op", "disableCashier"}, {"login", "fatou"}});
  const std::vector<std::string> queued = outbox_ids(device_);
  ASSERT_EQ(queued.size(), 1u);
  // Captured by the shop but not yet moved: the round moves it first.
  unified::queue_pending_event(device_.shop_db(), "pending-1", "expense",
                               json{{"request", "e-1"}, {"amount", 250}});

  device_.sync_now();

  const std::vector<json> bodies = sync_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& events = bodies[0]["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventId"], queued[0]);
  EXPECT_EQ(events[1]["eventId"], "pending-1");
  for (const json& event : events) {
    std::set<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"eventId", "kind", "payload", "ts"})) << event.dump();
    EXPECT_TRUE(event["payload"].is_object()) << event.dump();
    EXPECT_TRUE(event["ts"].is_number_integer()) << event.dump();
  }
  EXPECT_EQ(events[0]["kind"], "product_state");
  EXPECT_EQ(events[0]["payload"]["product"]["sku"], "SAVON");
  EXPECT_EQ(events[1]["payload"], (json{{"amount", 250}, {"request", "e-1"}}));

  const json expected_staff =
      json::array({{{"enabled", true},
                    {"login", "fatou"},
                    {"name", "Fatou Diop"},
                    {"password", "caisse-secret-1"}},
                   {{"enabled", false}, {"login", "fatou"}, {"name", "Fatou Diop"}}});
  EXPECT_EQ(bodies[0]["staffUpdates"], expected_staff);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(sync_scalar(device_, "SELECT count(*) FROM staff_outbox"), 0);
}

TEST_F(FakeRoundTest, AReplyThatDoesNotFitTheProfileKeepsEverything) {
  auto with = [](const char* member, json value) {
    json body = reply(12);
    body[member] = std::move(value);
    return body;
  };
  auto without = [](const char* member) {
    json body = reply(12);
    body.erase(member);
    return body;
  };
  struct Case {
    const char* name;
    int status;
    json body;
  };
  const Case cases[] = {
      {"cursor below after", 200, reply(9)},
      {"no cursor", 200, without("cursor")},
      {"cursor as text", 200, with("cursor", "12")},
      {"cursor as fraction", 200, with("cursor", 12.5)},
      {"another shop", 200, with("shopId", "shop-2")},
      {"another role", 200, with("role", "cashier")},
      {"no login", 200, without("login")},
      {"login as number", 200, with("login", 1)},
      {"events as object", 200, with("events", json::object())},
      {"no events", 200, without("events")},
      {"a reply that is an array", 200, json::array({reply(12)})},
      {"201 with a good body", 201, reply(12)},
      {"302 with a good body", 302, reply(12)},
  };
  queue_event(device_, "e-1");
  for (const Case& c : cases) {
    set_account("cursor=10, last_sync=0, pending_approvals=0");
    device_.service().failed_rounds = 2;
    cloud_.answer("/sync", c.status, c.body);

    const json status = device_.sync_now();

    EXPECT_EQ(status["error"], kIncompatible) << c.name;
    EXPECT_EQ(cursor(), 10) << c.name;
    EXPECT_EQ(sync_scalar(device_, "SELECT last_sync FROM account"), 0) << c.name;
    EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"}) << c.name;
    EXPECT_EQ(device_.service().failed_rounds.load(), 2u) << c.name;
  }
  EXPECT_EQ(cloud_.calls_to("/sync").size(), std::size(cases));
}

TEST_F(FakeRoundTest, RefusalsShowTheServiceTextAndOnlyServerErrorsCountAsFailures) {
  struct Case {
    const char* name;
    int status;
    json body;
    const char* error;
    bool counted;
  };
  const Case cases[] = {
      {"503 with a text", 503, {{"error", "Maintenance en cours."}}, "Maintenance en cours.", true},
      {"500 without a text", 500, json::object(), "Erreur de synchronisation.", true},
      {"404 with a text", 404, {{"error", "Boutique inconnue."}}, "Boutique inconnue.", false},
      {"401 without revoked",
       401,
       {{"error", "Appareil non reconnu."}},
       "Appareil non reconnu.",
       false},
      {"401 with revoked as text",
       401,
       {{"revoked", "true"}, {"error", "Refus."}},
       "Refus.",
       false},
      {"401 with revoked as 1", 401, {{"revoked", 1}}, "Erreur de synchronisation.", false},
      {"403 of a profile mismatch",
       403,
       {{"error", "Profil ne correspondant pas à cet appareil."}},
       "Profil ne correspondant pas à cet appareil.",
       false},
      {"400 with an empty text", 400, {{"error", ""}}, "", false},
      {"429 with an object",
       429,
       {{"error", {{"fr", "Trop"}}}},
       "Erreur de synchronisation.",
       false},
  };
  queue_event(device_, "e-1");
  set_account("cursor=10");
  for (const Case& c : cases) {
    device_.service().failed_rounds = 1;
    cloud_.answer("/sync", c.status, c.body);

    const json status = device_.sync_now();

    EXPECT_EQ(status["error"], c.error) << c.name;
    EXPECT_EQ(device_.service().failed_rounds.load(), c.counted ? 2u : 1u) << c.name;
    EXPECT_EQ(status["revoked"], false) << c.name;
    EXPECT_EQ(cursor(), 10) << c.name;
    EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"}) << c.name;
  }
  db::Connection sync = device_.sync_db();
  db::Statement token = sync.prepare("SELECT device_token FROM account");
  ASSERT_TRUE(token.step());
  EXPECT_EQ(unified::open_device_token(token.text(0)), "tok-owner");
}

TEST_F(FakeRoundTest, TransportFailuresCountAndKeepTheOutbox) {
  queue_event(device_, "e-1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    std::size_t requests;  // /sync requests the service saw by the end of the case
  };
  const Case cases[] = {
      {"an account bound to a foreign server",
       [&] { set_account("base_url='https://cloud.autre-boutique.example'"); },
       std::string(cloud::kForeignServer), 0},
      {"a reply that is not JSON",
       [&] {
         device_.sync_db().execute("UPDATE account SET base_url=? WHERE id=1", cloud_.base_url());
         cloud_.answer_raw("/sync", 200, "<html>maintenance</html>");
       },
       std::string(cloud::kUnreadableReply), 1},
      {"no network", [&] { cloud_.go_offline(); }, std::string(cloud::kNoConnection), 1},
  };
  std::uint32_t failures = 0;
  for (const Case& c : cases) {
    c.arrange();

    const json status = device_.sync_now();

    EXPECT_EQ(status["error"], c.error) << c.name;
    EXPECT_EQ(device_.service().failed_rounds.load(), ++failures) << c.name;
    EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"}) << c.name;
    EXPECT_EQ(cursor(), 0) << c.name;
    EXPECT_EQ(cloud_.calls_to("/sync").size(), c.requests) << c.name;
  }
}

TEST_F(FakeRoundTest, ACommittedExchangeClearsTheFailures) {
  device_.service().failed_rounds = 3;
  device_.service().last_error.store("Connexion Internet indisponible.");

  const json status = device_.sync_now();

  EXPECT_EQ(device_.service().failed_rounds.load(), 0u);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(device_.service().last_error.load(), std::nullopt);
}

TEST_F(FakeRoundTest, ARevokedReplyDisconnectsTheDeviceAndEndsTheSession) {
  queue_event(device_, "e-1");
  device_.service().failed_rounds = 1;
  const std::string old_key = device_.session_key();
  ASSERT_EQ(old_key.size(), 64u);
  cloud_.answer("/sync", 401, {{"revoked", true}, {"error", "Cet appareil a été déconnecté."}});

  const json status = device_.sync_now();

  EXPECT_EQ(status["error"], kDisconnected);
  EXPECT_EQ(status["revoked"], true);
  EXPECT_EQ(status["updated"], true);
  EXPECT_EQ(sync_scalar(device_,
                        "SELECT count(*) FROM account WHERE revoked=1 AND "
                        "device_token=''"),
            1);
  EXPECT_EQ(device_.service().failed_rounds.load(), 1u);
  EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"});
  EXPECT_TRUE(device_.session_key().empty());
  EXPECT_EQ(run_stock_op(device_.shared().local, {{"op", "state"}, {"key", old_key}}),
            (json{{"locked", true}}));

  // Disconnected: the next round stays off the network.
  device_.sync_now();
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 1u);
}

TEST_F(FakeRoundTest, WithoutAUsableAccountNothingIsSentOrMoved) {
  struct Case {
    const char* name;
    std::function<void(Device&)> arrange;
    bool linked;
  };
  const Case cases[] = {
      {"no account row", [](Device&) {}, false},
      {"revoked", [](Device& d) { d.sync_db().exec_batch("UPDATE account SET revoked=1"); }, true},
      {"no device token",
       [](Device& d) { d.sync_db().exec_batch("UPDATE account SET device_token=''"); }, true},
  };
  for (const Case& c : cases) {
    Device other("Caisse 2");
    if (c.linked) {
      json registered = owner_session_answer("shop-" + std::string(c.name));
      cloud_.answer("/register-shop", 200, registered);
      other.request({{"op", "registerShop"},
                     {"phone", kPhone},
                     {"shopName", "Boutique Awa"},
                     {"ownerName", "Awa"},
                     {"password", kPassword}});
    }
    c.arrange(other);
    unified::queue_pending_event(other.shop_db(), "pending-1", "expense", json::object());
    const std::size_t sent = cloud_.calls_to("/sync").size();

    const json status = other.sync_now();

    EXPECT_EQ(status["linked"], c.linked) << c.name;
    EXPECT_EQ(cloud_.calls_to("/sync").size(), sent) << c.name;
    EXPECT_EQ(scalar(other.shop_db(), "SELECT count(*) FROM sync_pending"), 1) << c.name;
    EXPECT_EQ(sync_scalar(other, "SELECT count(*) FROM outbox"), 0) << c.name;
  }
}

TEST_F(FakeRoundTest, WhileTheServiceHoldsMoreTheCallStopsAfterTheTwentyFifthExchange) {
  json endless = reply(0);
  endless["more"] = true;
  cloud_.answer("/sync", 200, endless);

  const json status = device_.sync_now();

  EXPECT_EQ(cloud_.calls_to("/sync").size(), 25u);
  EXPECT_EQ(status["error"], nullptr);
}

TEST_F(FakeRoundTest, MoreCountsOnlyWhenItIsTrue) {
  for (const json& more : {json("true"), json(1), json(nullptr)}) {
    const std::size_t sent = cloud_.calls_to("/sync").size();
    json body = reply(0);
    body["more"] = more;
    cloud_.answer("/sync", 200, body);

    device_.sync_now();

    EXPECT_EQ(cloud_.calls_to("/sync").size(), sent + 1) << more.dump();
  }
}

TEST_F(FakeRoundTest, PendingApprovalsTakeOnlyAnIntegerOfTheSignedRange) {
  struct Case {
    const char* name;
    json value;  // null: the member is left out
    std::int64_t stored;
  };
  const Case cases[] = {
      {"a count", 3, 3},
      {"a negative integer", -2, -2},
      {"a fraction", 2.5, 0},
      {"a text", "4", 0},
      {"a boolean", true, 0},
      {"above the signed range", json(std::uint64_t{9223372036854775808u}), 0},
      {"absent", nullptr, 0},
  };
  for (const Case& c : cases) {
    set_account("pending_approvals=99");
    json body = reply(0);
    if (c.value.is_null()) {
      body.erase("pendingApprovals");
    } else {
      body["pendingApprovals"] = c.value;
    }
    cloud_.answer("/sync", 200, body);

    const json status = device_.sync_now();

    EXPECT_EQ(sync_scalar(device_, "SELECT pending_approvals FROM account"), c.stored) << c.name;
    EXPECT_EQ(status["pendingApprovals"], c.stored) << c.name;
  }
}

TEST_F(FakeRoundTest, TheShopNameIsTakenOnlyAsANonBlankText) {
  struct Case {
    const char* name;
    json value;  // null: the member is left out
    const char* stored;
  };
  const Case cases[] = {
      {"a name with blanks around", "  Chez Awa  ", "Chez Awa"},
      {"a blank text", "   ", "Boutique Awa"},
      {"a number", 12, "Boutique Awa"},
      {"absent", nullptr, "Boutique Awa"},
  };
  for (const Case& c : cases) {
    set_account("shop_name='Boutique Awa'");
    json body = reply(0);
    if (c.value.is_null()) {
      body.erase("shopName");
    } else {
      body["shopName"] = c.value;
    }
    cloud_.answer("/sync", 200, body);

    const json status = device_.sync_now();

    EXPECT_EQ(status["shopName"], c.stored) << c.name;
  }
}

TEST_F(FakeRoundTest, LocalFailuresFailTheRoundBeforeAnythingIsSent) {
  TempFolder elsewhere;
  struct Case {
    const char* name;
    // Breaks something local; answers the expected failure text.
    std::function<std::string(Device&)> arrange;
    std::function<void(Device&)> repair;
  };
  const Case cases[] = {
      {"an outbox payload that is not JSON",
       [](Device& d) {
         d.sync_db().execute(
             "INSERT INTO outbox(event_id, kind, payload, ts) VALUES('bad-1','note','{pas',1)");
         try {
           const json parsed = json::parse("{pas");
           return "the reader took " + parsed.dump();
         } catch (const std::exception& e) {
           return std::string(e.what());
         }
       },
       [](Device& d) { d.sync_db().exec_batch("DELETE FROM outbox WHERE event_id='bad-1'"); }},
      {"a shop store that failed to open",
       [](Device& d) {
         d.shared().local.store.reset();
         d.shared().local.open_error = "Base du magasin illisible.";
         return std::string("Base du magasin illisible.");
       },
       [](Device& d) { d.shared().local = Local::open(d.folder()); }},
      {"the store of another folder",
       [&](Device& d) {
         d.shared().local = Local::open(elsewhere.path());
         return std::string("Le coffre ouvert ne correspond pas au profil actif.");
       },
       [](Device& d) { d.shared().local = Local::open(d.folder()); }},
  };
  queue_event(device_, "e-1");
  for (const Case& c : cases) {
    const std::string expected = c.arrange(device_);
    const std::size_t sent = cloud_.calls_to("/sync").size();

    // A local failure is the one outcome that comes back as a failure; twice, since nothing
    // changed in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(device_.refusal({{"op", "syncNow"}}), expected) << c.name;
    }

    EXPECT_EQ(cloud_.calls_to("/sync").size(), sent) << c.name;
    EXPECT_EQ(cursor(), 0) << c.name;
    c.repair(device_);
    EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"}) << c.name;
  }
}

TEST_F(FakeRoundTest, AStaffPasswordThatDoesNotTurnBackFailsTheRound) {
  device_.stock({{"op", "createCashier"},
                 {"login", "fatou"},
                 {"name", "Fatou Diop"},
                 {"password", "caisse-secret-1"}});
  device_.sync_db().exec_batch("UPDATE staff_outbox SET password='pas-un-secret-protégé'");

  const std::string failure = device_.refusal({{"op", "syncNow"}});

  EXPECT_NE(failure.rfind("accepted", 0), 0u) << failure;
  EXPECT_TRUE(cloud_.calls_to("/sync").empty());
  EXPECT_EQ(sync_scalar(device_, "SELECT count(*) FROM staff_outbox"), 1);
}

TEST_F(FakeRoundTest, AFailedApplyDeletesNothingAndKeepsTheCursor) {
  queue_event(device_, "e-1");
  const json pulled = json::array({{{"eventId", "remote-1"},
                                    {"kind", "expense"},
                                    {"author", "Fatou Diop (@fatou)"},
                                    {"login", "fatou"},
                                    {"ts", 1700000000},
                                    {"payload", {{"request", "e-9"}, {"amount", 100}}}}});
  cloud_.answer("/sync", 200, reply(5, pulled));
  device_.shop_db().exec_batch("DROP TABLE sync_received");

  const std::string failure = device_.refusal({{"op", "syncNow"}});

  EXPECT_NE(failure.find("sync_received"), std::string::npos) << failure;
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(outbox_ids(device_), std::vector<std::string>{"e-1"});
  EXPECT_EQ(sync_scalar(device_, "SELECT last_sync FROM account"), 0);
}

// After binding, the ops that say so run one round, whose outcome does not change their answer.
TEST_F(FakeRoundTest, TheOnlineLoginsRunOneRoundThatCannotFailThem) {
  EXPECT_TRUE(cloud_.calls_to("/sync").empty()) << "registration only wakes the worker";
  cloud_.answer("/sync", 503, {{"error", "Maintenance en cours."}});
  cloud_.answer("/login", 200, owner_session_answer());
  cloud_.answer("/staff/join", 200, cashier_session_answer("fatou"));
  json recovered = owner_session_answer();
  recovered["recoveryCode"] = kRecoveryCode;
  cloud_.answer("/recover-password", 200, recovered);
  cloud_.answer("/approval/request", 200,
                {{"approvalId", "ap-1"},
                 {"verifyCode", "123456"},
                 {"expiresIn", 600},
                 {"candidateToken", "tok-candidate"}});
  json approved = owner_session_answer();
  approved["status"] = "approved";
  cloud_.answer("/approval/poll", 200, approved);

  struct Case {
    const char* name;
    std::vector<json> requests;  // the last one is the op under test
  };
  const Case cases[] = {
      {"loginOnline", {{{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}}}},
      {"joinQr",
       {{{"op", "joinQr"},
         {"code", "0123456789abcdef0123456789abcdef"},
         {"password", "caisse-secret-1"}}}},
      {"recoverPassword",
       {{{"op", "recoverPassword"},
         {"phone", kPhone},
         {"recoveryCode", kRecoveryCode},
         {"newPassword", kPassword}}}},
      {"pollApproval once approved",
       {{{"op", "requestApproval"}, {"phone", kPhone}, {"newPassword", kPassword}},
        {{"op", "pollApproval"}}}},
  };
  for (const Case& c : cases) {
    Device fresh("Caisse 2");
    for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) fresh.request(c.requests[i]);
    const std::size_t sent = cloud_.calls_to("/sync").size();

    const json answer = fresh.request(c.requests.back());

    EXPECT_EQ(answer["key"], fresh.session_key()) << c.name;
    EXPECT_EQ(cloud_.calls_to("/sync").size(), sent + 1) << c.name;
    EXPECT_EQ(fresh.service().last_error.load(), "Maintenance en cours.") << c.name;
  }
}

TEST_F(FakeRoundTest, UnlockRunsARoundOnlyWhenItBindsOnline) {
  device_.stock({{"op", "lock"}});

  device_.request({{"op", "unlock"}, {"password", kPassword}});
  EXPECT_TRUE(cloud_.calls_to("/sync").empty()) << "the local way";

  // The password was changed on another device: the service takes it and the device binds again.
  cloud_.answer("/login", 200, owner_session_answer());
  device_.request({{"op", "unlock"}, {"password", "changé-ailleurs-1"}});
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 1u) << "the online way";
}

TEST_F(FakeRoundTest, AnInvitationFollowsARound) {
  cloud_.answer("/staff/invite", 200, {{"qrPayload", {{"code", "c0de"}}}, {"expiresIn", 600}});
  device_.stock({{"op", "createCashier"},
                 {"login", "fatou"},
                 {"name", "Fatou Diop"},
                 {"password", "caisse-secret-1"}});

  device_.request({{"op", "inviteCashier"}, {"login", "fatou"}});

  std::vector<std::string> paths;
  for (const CloudCall& call : cloud_.calls()) paths.push_back(call.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/register-shop", "/sync", "/staff/invite"}));
  EXPECT_EQ(sync_bodies().at(0)["staffUpdates"][0]["login"], "fatou");
}

// ---- against the real service ------------------------------------------------------------------

class LiveRoundTest : public ::testing::Test {
 protected:
  LiveRoundTest() {
    install_clock(&clock_);
    owner_.request({{"op", "registerShop"},
                    {"phone", kPhone},
                    {"shopName", "Boutique Awa"},
                    {"ownerName", "Awa"},
                    {"password", kPassword}});
  }
  ~LiveRoundTest() override { install_clock(nullptr); }

  TempFolder home_folder_;
  ScopedDataHome home_{home_folder_.path()};
  LiveCloud cloud_;
  ManualClock clock_;
  Device owner_{"PC comptoir"};
};

TEST_F(LiveRoundTest, OneHundredTwentyEventsGoOutInThreeExchangesOfOneCall) {
  for (int i = 0; i < 120; ++i) queue_event(owner_, "note-" + std::to_string(i));

  const json status = owner_.sync_now();

  const std::vector<PushRecord> pushes = cloud_.pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].event_ids.size(), 50u);
  EXPECT_EQ(pushes[1].event_ids.size(), 50u);
  EXPECT_EQ(pushes[2].event_ids.size(), 20u);
  EXPECT_EQ(pushes[0].event_ids.front(), "note-0");
  EXPECT_EQ(pushes[2].event_ids.back(), "note-119");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["pendingCount"], 0);
  EXPECT_EQ(cloud_.count("SELECT count(*) FROM events"), 120);
}

// 50 such events weigh 5 MB, above what the service takes in one request: the batches are cut
// by bytes so that every one of them is accepted.
TEST_F(LiveRoundTest, FiftyLargeEventsGoOutInBatchesTheServiceAccepts) {
  {
    db::Connection sync = owner_.sync_db();
    for (int i = 0; i < 50; ++i) {
      const std::string id = "large-" + std::to_string(i);
      unified::enqueue_outbox_event(sync, id, "note",
                                    json{{"id", id}, {"text", std::string(100'000, 'x')}});
    }
  }

  const json status = owner_.sync_now();

  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["pendingCount"], 0);
  EXPECT_EQ(cloud_.count("SELECT count(*) FROM events"), 50);
  const std::vector<PushRecord> pushes = cloud_.pushes();
  ASSERT_GE(pushes.size(), 2u);
  std::vector<std::string> pushed;
  for (const PushRecord& push : pushes) {
    EXPECT_LE(push.event_ids.size(), 31u) << "a batch stays within 3 MiB";
    pushed.insert(pushed.end(), push.event_ids.begin(), push.event_ids.end());
  }
  ASSERT_EQ(pushed.size(), 50u);
  EXPECT_EQ(pushed.front(), "large-0");
  EXPECT_EQ(pushed.back(), "large-49");
}

// An event the service would refuse for its size would otherwise be sent, and refused, in every
// round, with everything behind it.
TEST_F(LiveRoundTest, AnOversizedEventStaysInTheOutboxAndTheOthersFlowPastIt) {
  {
    db::Connection sync = owner_.sync_db();
    unified::enqueue_outbox_event(sync, "before", "note", json{{"id", "before"}});
    // 262 144 bytes is the most the service takes; this payload's text is a few bytes more.
    unified::enqueue_outbox_event(sync, "huge", "note", json{{"text", std::string(262'144, 'x')}});
    unified::enqueue_outbox_event(sync, "just-fits", "note",
                                  json{{"text", std::string(262'144 - 11, 'x')}});
    unified::enqueue_outbox_event(sync, "after", "note", json{{"id", "after"}});
  }

  for (int round = 0; round < 2; ++round) {
    const json status = owner_.sync_now();
    EXPECT_EQ(status["error"], "Événement trop volumineux pour le cloud : huge.") << round;
    EXPECT_EQ(outbox_ids(owner_), std::vector<std::string>{"huge"}) << round;
  }
  const std::vector<PushRecord> pushes = cloud_.pushes();
  ASSERT_EQ(pushes.size(), 2u) << "the row left behind does not make the round repeat";
  EXPECT_EQ(pushes[0].event_ids, (std::vector<std::string>{"before", "just-fits", "after"}));
  EXPECT_EQ(pushes[1].event_ids, std::vector<std::string>{});
  EXPECT_EQ(cloud_.count("SELECT count(*) FROM events"), 3);
}

TEST_F(LiveRoundTest, AnEventCapturedDuringTheExchangeGoesOutWithTheNextOne) {
  queue_event(owner_, "note-1");
  cloud_.hold_sync();
  auto round = std::async(std::launch::async, [&] { return owner_.sync_now(); });
  ASSERT_TRUE(cloud_.wait_for_held_sync());

  // The exchange is in flight and Local is free: the till keeps selling.
  auto sale = std::async(std::launch::async, [&] {
    owner_.stock(create_product("r-1", "SAVON", 10));
    return outbox_ids(owner_);
  });
  const bool sold_meanwhile = sale.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  cloud_.release_sync();
  const json status = round.get();

  ASSERT_TRUE(sold_meanwhile) << "the round held Local across the exchange";
  const std::vector<std::string> captured = sale.get();
  ASSERT_EQ(captured.size(), 2u);
  const std::vector<PushRecord> pushes = cloud_.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].event_ids, std::vector<std::string>{"note-1"});
  EXPECT_EQ(pushes[1].event_ids, std::vector<std::string>{captured[1]});
  EXPECT_EQ(status["pendingCount"], 0);
}

TEST_F(LiveRoundTest, PulledChangesAreAppliedOnceCopiedAndReportedToOneStatus) {
  owner_.stock(create_product("r-1", "SAVON", 10));
  owner_.sync_now();
  Device second("Tablette");
  second.request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});

  // The login's own round brought the product.
  EXPECT_EQ(scalar(second.shop_db(), "SELECT qty FROM products WHERE sku='SAVON'"), 10);
  EXPECT_EQ(second.request({{"op", "status"}})["updated"], true);
  EXPECT_EQ(second.request({{"op", "status"}})["updated"], false);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(second.folder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("stock-") && name.ends_with(".sqlite3")) copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  db::Connection copy(copies[0], db::OpenOptions{.read_only = true});
  EXPECT_EQ(scalar(copy, "SELECT qty FROM products WHERE sku='SAVON'"), 10);

  // Pulled again from the start, the same event changes nothing.
  second.sync_db().exec_batch("UPDATE account SET cursor=0");
  const json status = second.sync_now();
  EXPECT_EQ(status["updated"], false);
  EXPECT_EQ(scalar(second.shop_db(), "SELECT qty FROM products WHERE sku='SAVON'"), 10);
  EXPECT_GT(status["cursor"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace kuv::testing
