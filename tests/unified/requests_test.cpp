#include "unified/requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "client/build_config.hpp"
#include "client/http_client.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "mot-de-passe-1";
constexpr const char* kPhone = "+221770001122";

class UnifiedRequestTest : public ::testing::Test {
 protected:
  UnifiedRequestTest() {
    install_clock(&clock_);
    start_up();
  }
  ~UnifiedRequestTest() override { install_clock(nullptr); }

  // What start-up does: open the active profile's shop database into Local.
  void start_up() {
    shared_.local = Local::open(unified::open_active_profile(root_));
    ASSERT_TRUE(shared_.local.store) << shared_.local.open_error;
  }

  json request(const json& payload) {
    try {
      return unified::handle_unified_request(*service_, shared_, "", payload);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what() << " for " << payload.dump();
      return json();
    }
  }
  std::string refusal(const json& payload) {
    try {
      json answer = unified::handle_unified_request(*service_, shared_, "", payload);
      return "accepted: " + answer.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The owner's shop registered through the service, so that the device holds a bound profile
  // with the owner's password. The program's service is built with the built-in base URL; the
  // test's cloud listens elsewhere, so the stored URL is put back to the built-in one, which is
  // what the link test compares with.
  json register_owner() {
    json answer = owner_session_answer();
    answer["recoveryCode"] = "KUVR-7QX2-M9PD-41KC-ZT8W";
    cloud_.answer("/register-shop", 200, answer);
    json session = request({{"op", "registerShop"},
                            {"phone", kPhone},
                            {"shopName", "Boutique Awa"},
                            {"ownerName", "Awa"},
                            {"password", kPassword},
                            {"deviceLabel", "Caisse 1"}});
    account().execute("UPDATE account SET base_url=? WHERE id=1", cloud::builtin_base_url());
    EXPECT_TRUE(unified::is_linked_online(active()));
    service_->wake.store(false);
    return session;
  }

  fs::path active() { return unified::open_active_profile(root_); }
  db::Connection account() { return unified::open_sync_db(active()); }

  std::string account_row() {
    db::Connection sync = account();
    db::Statement st = sync.prepare("SELECT * FROM account");
    std::ostringstream out;
    while (st.step()) {
      for (int c = 0; c < st.column_count(); ++c) out << st.text(c) << "|";
    }
    return out.str();
  }

  // A local owner login on Local: "" when the password opens the shop, else the refusal.
  std::string local_login(const std::string& password) {
    try {
      run_stock_op(
          shared_.local,
          {{"op", "login"}, {"role", "owner"}, {"login", "owner"}, {"password", password}});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  json unlock_with(const std::string& password) {
    return {{"op", "unlock"}, {"password", password}, {"deviceLabel", "Caisse 1"}};
  }

  FakeCloud cloud_;
  ManualClock clock_;
  TempFolder temp_;
  fs::path root_ = temp_.path() / "KUVPosSaaS" / "boutique-saas";
  std::shared_ptr<unified::UnifiedService> service_ =
      unified::UnifiedService::create(root_, cloud_.base_url());
  SharedLocal shared_;
};

// ---- status -------------------------------------------------------------------------------

TEST_F(UnifiedRequestTest, StatusIsAnsweredWhileAnOnlineLoginHoldsTheGuard) {
  cloud_.answer("/login", 200, owner_session_answer());
  cloud_.hold("/login");
  std::thread login([&] {
    request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});
  });
  ASSERT_TRUE(cloud_.wait_for_held());

  // The login now waits for the service with the guard held. A status that took the guard would
  // wait for the login too: it must be answered before the service lets the login go.
  auto status = std::async(std::launch::async, [&] { return request({{"op", "status"}}); });
  const bool answered_meanwhile =
      status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  cloud_.release();
  login.join();

  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(status.get()["linked"], false);
  EXPECT_EQ(request({{"op", "status"}})["linked"], true);
}

TEST_F(UnifiedRequestTest, StatusWithoutAnAccountRow) {
  struct Case {
    const char* name;
    int outbox, staff, deferred;
    std::optional<std::string> last_error;
    bool updated;
    json expected;
  };
  const Case cases[] = {
      {"nothing waiting",
       0,
       0,
       0,
       std::nullopt,
       false,
       {{"linked", false},
        {"pendingCount", 0},
        {"mobile", false},
        {"error", nullptr},
        {"updated", false}}},
      {"events of all three queues, a failed round",
       2,
       1,
       3,
       "Connexion Internet indisponible.",
       true,
       {{"linked", false},
        {"pendingCount", 6},
        {"mobile", false},
        {"error", "Connexion Internet indisponible."},
        {"updated", true}}},
  };
  int serial = 0;
  for (const auto& c : cases) {
    db::Connection sync = unified::open_sync_db(root_);
    sync.exec_batch("DELETE FROM outbox; DELETE FROM staff_outbox; DELETE FROM deferred_events");
    for (int i = 0; i < c.outbox; ++i) {
      sync.execute("INSERT INTO outbox(event_id,kind,payload) VALUES(?,'checkout','{}')",
                   "ev-" + std::to_string(++serial));
    }
    for (int i = 0; i < c.staff; ++i) unified::queue_staff_update(sync, "fatou", "Fatou", {}, true);
    for (int i = 0; i < c.deferred; ++i) {
      sync.execute(
          "INSERT INTO deferred_events(event_id,kind,author,login,ts,payload) "
          "VALUES(?,'checkout','Awa','owner',0,'{}')",
          "ev-" + std::to_string(++serial));
    }
    service_->last_error.store(c.last_error);
    service_->updated.store(c.updated);

    EXPECT_EQ(request({{"op", "status"}}), c.expected) << c.name;
  }
}

TEST_F(UnifiedRequestTest, StatusOfALinkedAccountReadsTheActiveProfilesRow) {
  register_owner();
  account().execute(
      "UPDATE account SET cursor=41, last_sync=1700000000, revoked=1, pending_approvals=2 WHERE "
      "id=1");
  account().execute("INSERT INTO outbox(event_id,kind,payload) VALUES('ev-1','checkout','{}')");

  const json expected = {{"linked", true},          {"shopId", "shop-1"},
                         {"phone", kPhone},         {"shopName", "Boutique Awa"},
                         {"role", "owner"},         {"login", "owner"},
                         {"userName", "Awa"},       {"ownerName", "Awa"},
                         {"deviceId", "dev-owner"}, {"cursor", 41},
                         {"lastSync", 1700000000},  {"revoked", true},
                         {"pendingApprovals", 2},   {"pendingCount", 1},
                         {"mobile", false},         {"error", nullptr},
                         {"updated", false}};
  EXPECT_EQ(request({{"op", "status"}}), expected);
  // The profile is the bound folder, not the root, which holds no account.
  EXPECT_NE(active(), root_);
}

TEST_F(UnifiedRequestTest, AnEmptyShopNameShowsTheOwnersName) {
  register_owner();
  struct Case {
    const char* name;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"a shop name", "Chez Awa", "Chez Awa"},
      {"the empty text", "", "Awa"},
      // Only the empty text gives way: blanks are what the row holds.
      {"blanks", "  ", "  "},
  };
  for (const auto& c : cases) {
    account().execute("UPDATE account SET shop_name=? WHERE id=1", c.stored);
    EXPECT_EQ(request({{"op", "status"}})["shopName"], c.shown) << c.name;
  }
}

TEST_F(UnifiedRequestTest, AChangeOfASyncRoundIsReportedToOneStatusOnly) {
  service_->updated.store(true);
  service_->last_error.store("Service temporairement indisponible.");

  json first = request({{"op", "status"}});
  json second = request({{"op", "status"}});

  EXPECT_EQ(first["updated"], true);
  EXPECT_EQ(second["updated"], false);
  EXPECT_FALSE(service_->updated.load());
  // The failure stays until a round replaces it.
  EXPECT_EQ(second["error"], "Service temporairement indisponible.");
}

TEST_F(UnifiedRequestTest, StatusAnswersTheActiveProfilesFailure) {
  {
    db::Connection index = unified::open_profiles_index(root_);
    index.execute("INSERT INTO selection(id,profile) VALUES(1,'pas-un-profil')");
  }
  EXPECT_EQ(refusal({{"op", "status"}}), "Profil local invalide.");
}

// ---- dispatcher ---------------------------------------------------------------------------

TEST_F(UnifiedRequestTest, OpNamesAreExactTexts) {
  struct Case {
    const char* name;
    json payload;
    const char* sentence;
  };
  const Case cases[] = {
      {"capitalised", {{"op", "Status"}}, "Action inconnue."},
      {"upper case", {{"op", "STATUS"}}, "Action inconnue."},
      {"trailing blank", {{"op", "status "}}, "Action inconnue."},
      {"another op's case", {{"op", "UNLOCK"}}, "Action inconnue."},
      {"empty", {{"op", ""}}, "Action inconnue."},
      {"a number", {{"op", 1}}, "Action manquante"},
      {"null", {{"op", nullptr}}, "Action manquante"},
      {"a list holding the name", {{"op", json::array({"status"})}}, "Action manquante"},
      {"no op", {{"password", kPassword}}, "Action manquante"},
      {"not an object", json::array({"status"}), "Action manquante"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.payload), c.sentence) << c.name;
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

// ---- unlock -------------------------------------------------------------------------------

TEST_F(UnifiedRequestTest, UnlockWithTheRightPasswordNeedsNoNetwork) {
  register_owner();
  const std::string row = account_row();
  const auto calls_before = cloud_.calls().size();
  shared_.local.session.key.clear();

  json answer = request(unlock_with(kPassword));

  const json expected = {{"key", shared_.local.session.key},
                         {"role", "owner"},
                         {"login", "owner"},
                         {"name", "Awa"},
                         {"ownerName", "Awa"},
                         {"shopName", "Boutique Awa"},
                         {"phone", kPhone}};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(shared_.local.session.key.size(), 64u);
  EXPECT_EQ(cloud_.calls().size(), calls_before);
  EXPECT_EQ(account_row(), row);
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(0));
  EXPECT_TRUE(service_->wake.load());
  json state = run_stock_op(shared_.local, {{"op", "state"}, {"key", answer["key"]}});
  EXPECT_TRUE(state.contains("products"));
}

TEST_F(UnifiedRequestTest, AWrongPasswordOfflineIsTheLocalRefusal) {
  register_owner();
  const std::string row = account_row();
  cloud_.go_offline();
  shared_.local.session.key.clear();

  EXPECT_EQ(refusal(unlock_with("mauvais-secret")), "Mot de passe incorrect.");

  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(700));
  EXPECT_TRUE(shared_.local.session.key.empty());
  EXPECT_EQ(account_row(), row);
  EXPECT_FALSE(service_->wake.load());
}

TEST_F(UnifiedRequestTest, OnlyAPlain200OverturnsTheLocalRefusal) {
  register_owner();
  const std::string row = account_row();
  struct Case {
    const char* name;
    int status;
    json body;
  };
  const Case cases[] = {
      {"wrong password online too", 401, {{"error", "Identifiants incorrects."}}},
      {"too many tries", 429, {{"error", "Trop d’essais. Réessayez dans quelques minutes."}}},
      {"service failure", 500, {{"error", "Service temporairement indisponible."}}},
      {"a success that is not 200", 201, owner_session_answer()},
      {"a redirect", 302, owner_session_answer()},
  };
  for (const auto& c : cases) {
    cloud_.answer("/login", c.status, c.body);
    shared_.local.session.key.clear();
    EXPECT_EQ(refusal(unlock_with("mauvais-secret")), "Mot de passe incorrect.") << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
    EXPECT_EQ(account_row(), row) << c.name;
  }
  // What the service was asked: the stored account, with the typed password, the label and the
  // token this device holds, so that the service keeps one row for it.
  const auto logins = cloud_.calls_to("/login");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().body_json(), json({{"role", "owner"},
                                             {"phone", kPhone},
                                             {"login", "owner"},
                                             {"password", "mauvais-secret"},
                                             {"deviceLabel", "Caisse 1"},
                                             {"deviceToken", "tok-owner"}}));
  EXPECT_EQ(logins.back().authorization, std::nullopt);
}

TEST_F(UnifiedRequestTest, APasswordChangedElsewhereReopensOnlineAndBindsAgain) {
  register_owner();
  // The password was changed on another device; the service answers with its newer names and
  // leaves out the user name and gives the shop name as a number.
  json answer = owner_session_answer();
  answer["deviceToken"] = "tok-new";
  answer["ownerName"] = "Awa Ndiaye";
  answer["phone"] = "+221 77 000 11 22";
  answer.erase("userName");
  answer["shopName"] = 7;
  cloud_.answer("/login", 200, answer);

  json session = request(unlock_with("nouveau-secret-2"));

  const json expected = {{"key", shared_.local.session.key},
                         {"role", "owner"},
                         {"login", "owner"},
                         {"name", "Awa"},
                         {"ownerName", "Awa Ndiaye"},
                         {"shopName", "Boutique Awa"},
                         {"phone", "+221 77 000 11 22"}};
  EXPECT_EQ(session, expected);
  EXPECT_EQ(local_login("nouveau-secret-2"), "");
  EXPECT_EQ(local_login(kPassword), "Mot de passe incorrect.");
  db::Connection sync = account();
  db::Statement st = sync.prepare("SELECT device_token, owner_name FROM account");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(unified::open_device_token(st.text(0)), "tok-new");
  EXPECT_EQ(st.text(1), "Awa Ndiaye");
}

TEST_F(UnifiedRequestTest, AnOnlineAnswerOfAnotherShopIsRefused) {
  register_owner();
  const std::string row = account_row();
  struct Case {
    const char* name;
    json shop_id;
  };
  const Case cases[] = {
      {"another shop", "shop-2"},
      {"no shop id", nullptr},
      {"a shop id that is not a text", 1},
  };
  for (const auto& c : cases) {
    json answer = owner_session_answer();
    answer["shopId"] = c.shop_id;
    cloud_.answer("/login", 200, answer);
    shared_.local.session.key.clear();
    EXPECT_EQ(refusal(unlock_with("nouveau-secret-2")), "Boutique incompatible") << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
    EXPECT_EQ(account_row(), row) << c.name;
    EXPECT_EQ(local_login(kPassword), "") << c.name;
  }
}

TEST_F(UnifiedRequestTest, UnlockNeedsAnActiveLink) {
  constexpr const char* kReopen = "Rouvrez ce compte en ligne.";
  constexpr const char* kRevoked =
      "Cet appareil a été déconnecté à distance. Reconnectez-vous en ligne.";
  struct Case {
    const char* name;
    const char* change;
    const char* sentence;
  };
  const Case cases[] = {
      {"disconnected by the owner", "UPDATE account SET revoked=1, device_token=''", kRevoked},
      {"revoked with its token kept", "UPDATE account SET revoked=1", kRevoked},
      {"no device token", "UPDATE account SET device_token=''", kReopen},
      {"bound to another cloud", "UPDATE account SET base_url='https://ailleurs.example'", kReopen},
  };
  // A device that never logged in has no account to reopen.
  EXPECT_EQ(refusal(unlock_with(kPassword)), "Rouvrez ce compte en ligne.");

  register_owner();
  const fs::path folder = active();
  for (const auto& c : cases) {
    {
      db::Connection sync = unified::open_sync_db(folder);
      sync.exec_batch("DELETE FROM account");
      unified::store_account_row(
          folder,
          unified::AccountRowValues{.base_url = std::string(cloud::builtin_base_url()),
                                    .shop_id = "shop-1",
                                    .phone = kPhone,
                                    .shop_name = "Boutique Awa",
                                    .role = "owner",
                                    .login = "owner",
                                    .user_name = "Awa",
                                    .owner_name = "Awa",
                                    .device_id = "dev-owner",
                                    .device_token = "tok-owner"},
          false);
      sync.exec_batch(c.change);
    }
    shared_.local.session.key.clear();
    EXPECT_EQ(refusal(unlock_with(kPassword)), c.sentence) << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
  }
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(0));
}

TEST_F(UnifiedRequestTest, UnlockNeedsTheActiveProfilesStoreInLocal) {
  register_owner();
  TempFolder elsewhere;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* sentence;
  };
  const Case cases[] = {
      {"the store of another folder", [&] { shared_.local = Local::open(elsewhere.path()); },
       "Profil modifié."},
      {"a store that failed to open",
       [&] {
         shared_.local = Local{};
         shared_.local.open_error = "Base verrouillée par une autre fenêtre.";
       },
       "Base verrouillée par une autre fenêtre."},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(refusal(unlock_with(kPassword)), c.sentence) << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kuv::testing
