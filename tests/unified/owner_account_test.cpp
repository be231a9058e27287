#include "unified/owner_account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/http_client.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/binding.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/profiles.hpp"
#include "unified/service.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kPassword = "mot-de-passe-1";
constexpr const char* kToken = "jeton-proprio";
constexpr const char* kOwnerOnly = "Accès propriétaire requis.";
constexpr const char* kRefused = "Opération refusée par le serveur.";
constexpr const char* kNotOnline = "Connectez la boutique en ligne pour gérer votre compte.";

using Op = json (*)(unified::UnifiedService&, SharedLocal&, const std::string&, const json&);

struct NamedOp {
  const char* name;
  Op op;
};
const NamedOp kForwardingOps[] = {
    {"devices", unified::devices},
    {"revokeDevice", unified::revoke_device},
    {"inviteCashier", unified::invite_cashier},
    {"decideApproval", unified::decide_approval},
    {"rotateRecovery", unified::rotate_recovery},
};
const NamedOp kEveryOp[] = {
    {"devices", unified::devices},
    {"revokeDevice", unified::revoke_device},
    {"inviteCashier", unified::invite_cashier},
    {"decideApproval", unified::decide_approval},
    {"rotateRecovery", unified::rotate_recovery},
    {"unlinkDevice", unified::unlink_device},
};

// The requests the ops forwarded, without the sync round that runs before an invitation.
std::vector<CloudCall> forwarded_calls(const FakeCloud& cloud) {
  std::vector<CloudCall> forwarded;
  for (CloudCall& call : cloud.calls()) {
    if (call.raw_path != "/v2/sync") forwarded.push_back(std::move(call));
  }
  return forwarded;
}

json owner_answer() {
  return json{{"shopId", "shop-1"},        {"role", "owner"},     {"login", "owner"},
              {"phone", "770000000"},      {"deviceId", "dev-1"}, {"ownerName", "Awa"},
              {"shopName", "Boutique Awa"}};
}

// An owner device bound online, as a login leaves it: the profile selected and open in Local,
// the account row with its token, a fresh owner session. Its cloud is the built-in one, which
// the fixture's fake stands for while it lives.
struct OwnerDevice {
  TempFolder temp;
  std::shared_ptr<unified::UnifiedService> service =
      unified::UnifiedService::create(temp.path(), cloud::builtin_base_url());
  SharedLocal shared;
  std::string key;
  fs::path folder;

  OwnerDevice() {
    shared.local = Local::open(unified::open_active_profile(temp.path()));
    key = unified::bind_vault_to_profile(*service, shared, owner_answer(), "owner", "owner",
                                         kPassword, kToken)
              .at("key");
    folder = unified::open_active_profile(temp.path());
  }

  json run(Op op, const json& payload = json::object()) { return run_with(key, op, payload); }
  json run_with(const std::string& with_key, Op op, const json& payload = json::object()) {
    return op(*service, shared, with_key, payload);
  }
  std::string refusal(Op op, const json& payload = json::object()) {
    return refusal_with(key, op, payload);
  }
  std::string refusal_with(const std::string& with_key, Op op,
                           const json& payload = json::object()) {
    try {
      json answer = op(*service, shared, with_key, payload);
      return "accepted: " + answer.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  void sync_execute(const std::string& sql) { unified::open_sync_db(folder).execute(sql); }
  std::string account_row() {
    db::Connection sync = unified::open_sync_db(folder);
    db::Statement st = sync.prepare("SELECT * FROM account");
    std::ostringstream out;
    while (st.step()) {
      for (int c = 0; c < st.column_count(); ++c) out << st.text(c) << "|";
    }
    return out.str();
  }
  json stock(const std::string& op, const std::string& with_key) {
    return run_stock_op(shared.local, {{"op", op}, {"key", with_key}});
  }
};

class OwnerAccountTest : public ::testing::Test {
 protected:
  OwnerAccountTest() {
    install_clock(&clock_);
    device_ = std::make_unique<OwnerDevice>();
  }
  ~OwnerAccountTest() override {
    device_.reset();
    install_clock(nullptr);
  }

  OwnerDevice& device() { return *device_; }

  ManualClock clock_;
  FakeCloud cloud_;
  std::unique_ptr<OwnerDevice> device_;
};

TEST_F(OwnerAccountTest, OwnerOpsForwardOneRequestAndAnswerTheServiceUnchanged) {
  struct Case {
    const char* name;
    Op op;
    json payload;
    const char* path;
    const char* method;
    std::optional<std::string> body;  // none: no body at all
    int status;
    json reply;
  };
  const json device_list = {
      {"approvals", {{{"id", "ap-1"}, {"label", "Caisse 2"}, {"verifyCode", "4821"}}}},
      {"devices",
       {{{"id", "dev-1"},
         {"role", "owner"},
         {"userName", "Awa"},
         {"label", "Comptoir"},
         {"lastSeen", 1700000000},
         {"current", true}}}},
      {"plan", {{"nom", "boutique"}, {"jusqua", 1800000000}}}};
  const json invitation = {
      {"qrPayload",
       {{"kuv", 1}, {"code", "C0DE"}, {"login", "fatou"}, {"shop", "shop-1"}, {"phone", "77"}}}};
  const Case cases[] = {
      {"devices: a GET without body, members the page does not read kept",
       unified::devices,
       {{"deviceId", "dev-2"}},
       "/v2/devices",
       "GET",
       std::nullopt,
       200,
       device_list},
      {"revokeDevice with only allOthers",
       unified::revoke_device,
       {{"allOthers", true}},
       "/v2/devices/revoke",
       "POST",
       R"({"allOthers":true,"deviceId":null})",
       200,
       json::object()},
      {"revokeDevice with only deviceId",
       unified::revoke_device,
       {{"deviceId", "dev-2"}},
       "/v2/devices/revoke",
       "POST",
       R"({"allOthers":null,"deviceId":"dev-2"})",
       200,
       {{"revoked", 1}}},
      {"inviteCashier",
       unified::invite_cashier,
       {{"login", "fatou"}},
       "/v2/staff/invite",
       "POST",
       R"({"login":"fatou"})",
       201,
       invitation},
      {"inviteCashier with a login that is not a text, answered by an array",
       unified::invite_cashier,
       {{"login", 12}},
       "/v2/staff/invite",
       "POST",
       R"({"login":12})",
       200,
       json::array({1, "deux"})},
      {"decideApproval approving sends the owner's password as typed",
       unified::decide_approval,
       {{"approvalId", "ap-1"}, {"approve", true}, {"password", " mot de passe "}},
       "/v2/approval/decide",
       "POST",
       R"({"approvalId":"ap-1","approve":true,"password":" mot de passe "})",
       200,
       {{"ok", true}}},
      {"decideApproval refusing",
       unified::decide_approval,
       {{"approvalId", "ap-1"}, {"approve", false}},
       "/v2/approval/decide",
       "POST",
       R"({"approvalId":"ap-1","approve":false,"password":null})",
       200,
       {{"ok", true}}},
      {"decideApproval without fields, answered by a bare text", unified::decide_approval,
       json::object(), "/v2/approval/decide", "POST",
       R"({"approvalId":null,"approve":null,"password":null})", 200, "fait"},
      {"rotateRecovery sends the password as typed and nothing else",
       unified::rotate_recovery,
       {{"recoveryCode", "R-0000"}, {"password", " mot de passe "}},
       "/v2/recovery/rotate",
       "POST",
       R"({"password":" mot de passe "})",
       200,
       {{"recoveryCode", "R-1234-5678"}}},
      {"the last status below 400 is a success",
       unified::rotate_recovery,
       json::object(),
       "/v2/recovery/rotate",
       "POST",
       R"({"password":null})",
       399,
       {{"error", "presque"}}},
  };
  for (const auto& c : cases) {
    cloud_.answer(std::string(c.path).substr(3), c.status, c.reply);
    json payload = c.payload;
    payload["op"] = c.name;
    payload["deviceLabel"] = "Comptoir";
    const std::size_t before = forwarded_calls(cloud_).size();

    EXPECT_EQ(device().run(c.op, payload), c.reply) << c.name;

    const auto calls = forwarded_calls(cloud_);
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    const CloudCall& sent = calls.back();
    EXPECT_EQ(sent.raw_path, c.path) << c.name;
    EXPECT_EQ(sent.method, c.method) << c.name;
    EXPECT_EQ(sent.authorization, std::string("Bearer ") + kToken) << c.name;
    EXPECT_EQ(sent.body, c.body.value_or("")) << c.name;
    EXPECT_EQ(sent.content_type,
              c.body ? std::optional<std::string>("application/json") : std::nullopt)
        << c.name;
  }
}

TEST_F(OwnerAccountTest, ARefusalShowsTheServiceTextOrTheFixedSentence) {
  struct Case {
    const char* name;
    int status;
    std::string raw_body;
    bool offline;
    const char* expected;
  };
  const Case cases[] = {
      {"refusal with a text", 403, R"({"error":"Appareil déjà révoqué."})", false,
       "Appareil déjà révoqué."},
      {"refusal without error", 400, "{}", false, kRefused},
      {"error that is null", 500, R"({"error":null})", false, kRefused},
      {"error that is an object", 404, R"({"error":{"fr":"Introuvable"}})", false, kRefused},
      {"refusal that is an array", 401, R"(["error"])", false, kRefused},
      {"empty answer", 200, "", false, "Réponse serveur illisible."},
      {"answer that is not JSON", 200, "<html></html>", false, "Réponse serveur illisible."},
      {"no network", 200, "{}", true, "Connexion Internet indisponible."},
  };
  for (const auto& c : cases) {
    cloud_.answer_raw("/devices", c.status, c.raw_body);
    cloud_.set_offline(c.offline);
    EXPECT_EQ(device().refusal(unified::devices), c.expected) << c.name;
    cloud_.set_offline(false);
  }
}

TEST_F(OwnerAccountTest, EveryForwardingOpHasTheSameFixedSentence) {
  for (const char* path :
       {"/devices", "/devices/revoke", "/staff/invite", "/approval/decide", "/recovery/rotate"}) {
    cloud_.answer(path, 400, json::object());
  }
  for (const auto& op : kForwardingOps) {
    EXPECT_EQ(device().refusal(op.op), kRefused) << op.name;
  }
  EXPECT_EQ(forwarded_calls(cloud_).size(), std::size(kForwardingOps));
}

TEST_F(OwnerAccountTest, OnlyALiveOwnerSessionOnALinkedDevicePasses) {
  struct Case {
    const char* name;
    // Prepares the device; answers the key the op is called with.
    std::function<std::string(OwnerDevice&, ManualClock&)> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"no key", [](OwnerDevice&, ManualClock&) { return std::string(); }, kOwnerOnly},
      {"the key of a locked session",
       [](OwnerDevice& d, ManualClock&) {
         d.stock("lock", d.key);
         return d.key;
       },
       kOwnerOnly},
      {"a key that a new login replaced",
       [](OwnerDevice& d, ManualClock&) {
         run_stock_op(d.shared.local,
                      {{"op", "login"}, {"role", "owner"}, {"password", kPassword}});
         return d.key;
       },
       kOwnerOnly},
      {"another key", [](OwnerDevice&, ManualClock&) { return std::string(64, 'a'); }, kOwnerOnly},
      {"a session idle for 900 seconds",
       [](OwnerDevice& d, ManualClock& clock) {
         clock.advance(seconds(900));
         return d.key;
       },
       kOwnerOnly},
      {"a cashier session",
       [](OwnerDevice& d, ManualClock&) {
         run_stock_op(d.shared.local, {{"op", "createCashier"},
                                       {"key", d.key},
                                       {"login", "fatou"},
                                       {"name", "Fatou"},
                                       {"password", "caisse-secret-1"}});
         return run_stock_op(d.shared.local, {{"op", "login"},
                                              {"role", "cashier"},
                                              {"login", "fatou"},
                                              {"password", "caisse-secret-1"}})
             .at("key")
             .get<std::string>();
       },
       kOwnerOnly},
      {"a revoked device",
       [](OwnerDevice& d, ManualClock&) {
         d.sync_execute("UPDATE account SET revoked=1 WHERE id=1");
         return d.key;
       },
       kOwnerOnly},
      {"a device without token",
       [](OwnerDevice& d, ManualClock&) {
         d.sync_execute("UPDATE account SET device_token='' WHERE id=1");
         return d.key;
       },
       kOwnerOnly},
      {"a device bound to another cloud",
       [](OwnerDevice& d, ManualClock&) {
         d.sync_execute("UPDATE account SET base_url='https://ailleurs.example' WHERE id=1");
         return d.key;
       },
       kOwnerOnly},
      {"a shop store that did not open",
       [](OwnerDevice& d, ManualClock&) {
         d.shared.local.store.reset();
         d.shared.local.open_error = "file is not a database";
         return d.key;
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    OwnerDevice d;
    const std::string key = c.arrange(d, clock_);
    const std::string row = d.account_row();
    for (const auto& op : kEveryOp) {
      EXPECT_EQ(d.refusal_with(key, op.op), c.expected) << c.name << ", " << op.name;
    }
    EXPECT_EQ(d.account_row(), row) << c.name;
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(OwnerAccountTest, TheCheckDoesNotCountAsAUseOfTheSession) {
  cloud_.answer("/devices", 200, {{"devices", json::array()}});
  clock_.advance(seconds(899));
  EXPECT_EQ(device().run(unified::devices), json({{"devices", json::array()}}));
  clock_.advance(seconds(1));
  EXPECT_EQ(device().refusal(unified::devices), kOwnerOnly);
}

TEST_F(OwnerAccountTest, AProfileThatNoLongerMatchesItsAccountIsRefusedWithItsText) {
  device().sync_execute("UPDATE account SET shop_id='shop-2' WHERE id=1");
  const std::string row = device().account_row();
  for (const auto& op : kEveryOp) {
    EXPECT_EQ(device().refusal(op.op), "La boutique ne correspond pas au coffre.") << op.name;
  }
  EXPECT_EQ(device().account_row(), row);
  EXPECT_TRUE(cloud_.calls().empty());
}

// A device in the single-profile layout whose account row is a cashier's, with an owner session
// set up locally: the session passes, but there is no owner account to act for.
TEST_F(OwnerAccountTest, WithoutAnOwnerAccountRowNothingIsSent) {
  TempFolder temp;
  unified::store_account_row(temp.path(),
                             unified::AccountRowValues{
                                 .base_url = cloud_.base_url(),
                                 .shop_id = "shop-1",
                                 .phone = "770000000",
                                 .shop_name = "Boutique Awa",
                                 .role = "cashier",
                                 .login = "fatou",
                                 .user_name = "Fatou (@fatou)",
                                 .owner_name = "Awa",
                                 .device_id = "dev-3",
                                 .device_token = "jeton-caisse",
                             },
                             /*existing=*/false);
  auto service = unified::UnifiedService::create(temp.path(), cloud_.base_url());
  SharedLocal shared;
  shared.local = Local::open(unified::open_active_profile(temp.path()));
  const std::string key =
      run_stock_op(shared.local, {{"op", "setup"}, {"name", "Awa"}, {"password", kPassword}})
          .at("key");

  for (const auto& op : kForwardingOps) {
    try {
      op.op(*service, shared, key, json::object());
      ADD_FAILURE() << op.name << " accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), kNotOnline) << op.name;
    }
  }
  EXPECT_TRUE(forwarded_calls(cloud_).empty());
}

TEST_F(OwnerAccountTest, UnlinkLogsOutAndShutsTheDeviceOut) {
  cloud_.answer("/logout", 200, json::object());
  device().sync_execute("UPDATE account SET cursor=41, last_sync=1700000000 WHERE id=1");
  const std::string old_key = device().key;

  EXPECT_EQ(device().run(unified::unlink_device), json({{"unlinked", true}}));

  const auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].raw_path, "/v2/logout");
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0].body, "{}");

  db::Connection sync = unified::open_sync_db(device().folder);
  db::Statement row =
      sync.prepare("SELECT revoked, device_token, cursor, last_sync, shop_id FROM account");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.int64(0), 1);
  EXPECT_EQ(row.text(1), "");
  EXPECT_EQ(row.int64(2), 41);
  EXPECT_EQ(row.int64(3), 1700000000);
  EXPECT_EQ(row.text(4), "shop-1");

  EXPECT_FALSE(unified::is_linked_online(device().folder));
  EXPECT_TRUE(device().shared.local.session.key.empty());
  EXPECT_EQ(device().stock("state", old_key), json({{"locked", true}}));
  EXPECT_EQ(device().refusal_with(old_key, unified::devices), kOwnerOnly);
  EXPECT_EQ(cloud_.calls().size(), 1u);
}

TEST_F(OwnerAccountTest, UnlinkGoesOnWhateverTheLogoutGives) {
  struct Case {
    const char* name;
    int status;
    std::string raw_body;
    bool offline;
  };
  const Case cases[] = {
      {"no network", 200, "{}", true},
      {"a refusal", 401, R"({"error":"Jeton inconnu."})", false},
      {"a server error", 500, "{}", false},
      {"an unreadable answer", 200, "", false},
  };
  for (const auto& c : cases) {
    OwnerDevice d;
    cloud_.answer_raw("/logout", c.status, c.raw_body);
    cloud_.set_offline(c.offline);
    EXPECT_EQ(d.run(unified::unlink_device), json({{"unlinked", true}})) << c.name;
    cloud_.set_offline(false);
    EXPECT_FALSE(unified::is_linked_online(d.folder)) << c.name;
    EXPECT_TRUE(d.shared.local.session.key.empty()) << c.name;
  }
}

TEST_F(OwnerAccountTest, UnlinkWaitsForQueuedOperations) {
  struct Case {
    const char* name;
    int outbox;
    int staff;
    int deferred;
    const char* expected;
  };
  const Case cases[] = {
      {"one of each", 1, 1, 1,
       "3 opération(s) hors-ligne n’ont pas encore été synchronisées. Connectez-vous à "
       "Internet avant de changer de compte."},
      {"only a deferred event", 0, 0, 1,
       "1 opération(s) hors-ligne n’ont pas encore été synchronisées. Connectez-vous à "
       "Internet avant de changer de compte."},
      {"only staff updates", 0, 2, 0,
       "2 opération(s) hors-ligne n’ont pas encore été synchronisées. Connectez-vous à "
       "Internet avant de changer de compte."},
      {"a dozen events", 12, 0, 0,
       "12 opération(s) hors-ligne n’ont pas encore été synchronisées. Connectez-vous à "
       "Internet avant de changer de compte."},
  };
  cloud_.answer("/logout", 200, json::object());
  for (const auto& c : cases) {
    OwnerDevice d;
    {
      db::Connection sync = unified::open_sync_db(d.folder);
      for (int i = 0; i < c.outbox; ++i) {
        sync.execute("INSERT INTO outbox(event_id,kind,payload) VALUES(?,'checkout','{}')",
                     "ev-" + std::to_string(i));
      }
      for (int i = 0; i < c.staff; ++i) {
        sync.execute("INSERT INTO staff_outbox(login,name,password,enabled) VALUES(?,?,NULL,1)",
                     "caisse" + std::to_string(i), "Caisse");
      }
      for (int i = 0; i < c.deferred; ++i) {
        sync.execute(
            "INSERT INTO deferred_events(event_id,kind,author,login,ts,payload) "
            "VALUES(?,'refund','Awa','owner',1700000000,'{}')",
            "def-" + std::to_string(i));
      }
    }
    const std::string row = d.account_row();
    EXPECT_EQ(d.refusal(unified::unlink_device), c.expected) << c.name;
    EXPECT_EQ(d.account_row(), row) << c.name;
    EXPECT_TRUE(unified::is_linked_online(d.folder)) << c.name;
    EXPECT_EQ(d.shared.local.session.key, d.key) << c.name;
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

}  // namespace
}  // namespace kuv::testing
