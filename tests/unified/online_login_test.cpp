/*
 * Tests how a device gets an account through registration, online login, joining by QR code and
 * password recovery, with a fake cloud that gives scripted answers. A test sets the answer for a
 * path, sends an op through the unified handler, then checks the session or the refusal, the body
 * the cloud received, and what was stored in the profile. Cases in one loop often share a device,
 * so the account and session of one case are still there in the next unless the test clears them.
 * The offline tests register first and then cut the connection, because only an account already
 * stored can be reopened. Time comes from a manual clock, which also shows whether a local
 * password check has slept.
 */
#include "unified/online_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "client/build_config.hpp"
#include "client/http_client.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/profiles.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "mot-de-passe-1";
// Already in the bare form of a plus sign and digits, so phone_digits() leaves it unchanged and
// the typed variants in the tests can be compared with it.
constexpr const char* kPhone = "+221770001122";
// The form in which a code is sent to the service: capitals, in groups of four joined by hyphens.
// The test of typed variants expects each of them to end up as this text.
constexpr const char* kRecoveryCode = "KUVR-7QX2-M9PD-41KC-ZT8W";

// One of the four operations, with a payload that the service would accept and the path and the
// fixed sentence that go with it.
struct OpUnderTest {
  const char* op;
  const char* path;
  const char* sentence;
  json payload;
  // A complete successful answer. Tests that need a faulty one change a copy, so a single member
  // is wrong at a time.
  json good_answer;
};

// The order counts: tests take the registration as element 0 and the recovery as element 3.
std::vector<OpUnderTest> the_four_ops() {
  // Registration and recovery both hand out a recovery code, so they share this answer; a plain
  // login answers without one.
  json registered = owner_session_answer();
  registered["recoveryCode"] = kRecoveryCode;
  return {
      {"registerShop",
       "/register-shop",
       "Création impossible.",
       {{"phone", kPhone},
        {"shopName", "Boutique Awa"},
        {"ownerName", "Awa"},
        {"password", kPassword}},
       registered},
      {"loginOnline",
       "/login",
       "Connexion refusée.",
       {{"phone", kPhone}, {"password", kPassword}},
       owner_session_answer()},
      {"joinQr",
       "/staff/join",
       "Invitation QR refusée.",
       {{"code", "0123456789abcdef0123456789abcdef"}, {"password", "caisse-secret-1"}},
       cashier_session_answer("fatou")},
      {"recoverPassword",
       "/recover-password",
       "Récupération refusée.",
       {{"phone", kPhone}, {"recoveryCode", kRecoveryCode}, {"newPassword", kPassword}},
       registered},
  };
}

// Each test has its own temporary root, service object and open shop. Until an account is bound,
// the active profile is the root itself, which expect_nothing_bound() relies on.
class OnlineLoginTest : public ::testing::Test {
 protected:
  OnlineLoginTest() {
    // The installed clock is a global pointer to a member, so the destructor has to take it back
    // before the member dies; otherwise the next test would use a dead clock.
    install_clock(&clock_);
    shared_.local = Local::open(unified::open_active_profile(root_));
    EXPECT_TRUE(shared_.local.store) << shared_.local.open_error;
  }
  ~OnlineLoginTest() override { install_clock(nullptr); }

  json request(json payload) {
    payload["deviceLabel"] = "Caisse 1";
    try {
      // The session key is empty because these ops are the ones that create a session. An
      // exception becomes a test failure and a null answer, so the caller's later comparisons fail
      // too and the refusal's text is in the log.
      return unified::handle_unified_request(*service_, shared_, "", payload);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what() << " for " << payload.dump();
      return json();
    }
  }
  std::string refusal(json payload) {
    payload["deviceLabel"] = "Caisse 1";
    try {
      json answer = unified::handle_unified_request(*service_, shared_, "", payload);
      // A success is turned into a text that no refusal equals, so a test expecting a refusal
      // fails and shows the answer it got instead.
      return "accepted: " + answer.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  json run(const OpUnderTest& op) {
    // The op under test is const and may be used again, so the name of the op is added to a copy
    // of its payload.
    json payload = op.payload;
    payload["op"] = op.op;
    return request(payload);
  }
  std::string run_refused(const OpUnderTest& op) {
    json payload = op.payload;
    payload["op"] = op.op;
    return refusal(payload);
  }

  // Read from the root each time, since most tests here want to see which profile an op has just
  // selected.
  fs::path active() { return unified::open_active_profile(root_); }
  db::Connection account() { return unified::open_sync_db(active()); }

  // A local login on Local: "" when the password opens the shop, else the refusal.
  std::string local_login(const std::string& role, const std::string& login,
                          const std::string& password) {
    // Goes straight to the open shop and not to the cloud, so the result tells which password the
    // local hash accepts. It works offline as well and leaves no trace in the fake cloud's calls.
    try {
      run_stock_op(shared_.local,
                   {{"op", "login"}, {"role", role}, {"login", login}, {"password", password}});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Nothing of an account reached the device: no selection, no account row in the root, no
  // session.
  void expect_nothing_bound(const std::string& name) {
    db::Connection index = unified::open_profiles_index(root_);
    EXPECT_FALSE(index.prepare("SELECT 1 FROM selection").step()) << name;
    EXPECT_FALSE(unified::read_account_identity(root_).has_value()) << name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << name;
    // The shop that is open must still be the root's, so a refused op has not moved Local to
    // another profile. The whole check suits only a device that had no account before.
    EXPECT_EQ(shared_.local.store->folder, root_) << name;
  }

  // The owner's shop registered, with the stored base URL put back to the built-in one as the
  // program has it (the test's cloud listens elsewhere), so that the link counts as active.
  void register_owner() {
    OpUnderTest registration = the_four_ops()[0];
    cloud_.answer(registration.path, 200, registration.good_answer);
    run(registration);
    account().execute("UPDATE account SET base_url=? WHERE id=1", cloud::builtin_base_url());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(unified::is_linked_online(active()));
    // With the key emptied, a key found later can only come from the login under test.
    shared_.local.session.key.clear();
  }

  // The order of declaration is needed: service_ takes the address of cloud_ and the path root_,
  // and root_ lies in temp_. All of them exist before the constructor's body opens the shop.
  FakeCloud cloud_;
  ManualClock clock_;
  TempFolder temp_;
  fs::path root_ = temp_.path() / "KUVPosSaaS" / "boutique-saas";
  std::shared_ptr<unified::UnifiedService> service_ =
      unified::UnifiedService::create(root_, cloud_.base_url());
  SharedLocal shared_;
};

// ---- registration ---------------------------------------------------------------------------

TEST_F(OnlineLoginTest, RegistrationBindsTheShopAndAnswersTheRecoveryCode) {
  const OpUnderTest registration = the_four_ops()[0];
  cloud_.answer(registration.path, 200, registration.good_answer);

  json answer = run(registration);

  // The answer has no "login" member, unlike those of the other three ops, and comparing the whole
  // object would reveal one.
  const json expected = {{"key", shared_.local.session.key},
                         {"role", "owner"},
                         {"name", "Awa"},
                         {"ownerName", "Awa"},
                         {"shopName", "Boutique Awa"},
                         {"phone", kPhone},
                         {"recoveryCode", kRecoveryCode}};
  EXPECT_EQ(answer, expected);
  // The expected key above was copied from the session, so two empty keys would compare equal; the
  // length rules that out.
  EXPECT_EQ(shared_.local.session.key.size(), 64u);

  // One exchange, with the payload's fields; the worker is woken and no round is waited for.
  const auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/register-shop");
  // A device that is only now being registered has no token, so no Authorization header may be
  // sent.
  EXPECT_EQ(calls[0].authorization, std::nullopt);
  EXPECT_EQ(calls[0].body_json(), json({{"phone", kPhone},
                                        {"shopName", "Boutique Awa"},
                                        {"ownerName", "Awa"},
                                        {"password", kPassword},
                                        {"deviceLabel", "Caisse 1"}}));
  EXPECT_TRUE(service_->wake.load());

  // The profile of the new shop is selected and holds the token and the typed password.
  const fs::path folder =
      root_ / "profiles" / unified::profile_identity_digest("shop-1", "owner", "owner");
  // The folder's name is a digest of shop id, role and login, so the owner and each cashier of one
  // shop get separate profiles on the same device.
  EXPECT_EQ(active(), folder);
  EXPECT_EQ(shared_.local.store->folder, folder);
  db::Connection sync = account();
  db::Statement st = sync.prepare("SELECT device_token, base_url FROM account");
  ASSERT_TRUE(st.step());
  // The column holds the token in a protected form, so it has to go through open_device_token()
  // before it can be compared.
  EXPECT_EQ(unified::open_device_token(st.text(0)), "tok-owner");
  EXPECT_EQ(st.text(1), cloud_.base_url());
  EXPECT_EQ(local_login("owner", "owner", kPassword), "");
}

TEST_F(OnlineLoginTest, RegistrationCopiesMembersTheServiceLeftOutAsNull) {
  json answer = owner_session_answer();
  // Two defects at once: shopName is a list and falls back to "Awa", and the answer has no
  // recoveryCode, which must appear as null.
  answer["shopName"] = json::array();
  cloud_.answer("/register-shop", 200, answer);

  json session = request({{"op", "registerShop"}, {"phone", kPhone}, {"password", kPassword}});

  EXPECT_EQ(session["shopName"], "Awa");
  // Needed before the next line: operator[] on a json object that is not const inserts null for a
  // missing key, so is_null() alone would also pass if the member were absent.
  ASSERT_TRUE(session.contains("recoveryCode"));
  EXPECT_TRUE(session["recoveryCode"].is_null());
  EXPECT_FALSE(session.contains("login"));
}

// ---- what each op sends -------------------------------------------------------------------

TEST_F(OnlineLoginTest, BodiesCarryThePayloadsValuesAndTextPasswords) {
  struct Case {
    const char* name;
    const char* path;
    json payload;
    json body;
  };
  // Only registration sends a password of another type as it is, here the number 12345. Login and
  // recovery send "" in place of one that is not a text, while phones and codes keep their type
  // and are null when missing.
  const Case cases[] = {
      {"registration sends its password as it is",
       "/register-shop",
       {{"op", "registerShop"}, {"phone", 770001122}, {"password", 12345}},
       {{"phone", 770001122},
        {"shopName", nullptr},
        {"ownerName", nullptr},
        {"password", 12345},
        {"deviceLabel", "Caisse 1"}}},
      {"login with a password that is not a text",
       "/login",
       {{"op", "loginOnline"}, {"password", json::array({"x"})}},
       {{"role", "owner"},
        {"phone", nullptr},
        {"login", "owner"},
        {"password", ""},
        {"deviceLabel", "Caisse 1"}}},
      {"join without a code",
       "/staff/join",
       {{"op", "joinQr"}, {"password", "caisse-secret-1"}},
       {{"code", nullptr}, {"password", "caisse-secret-1"}, {"deviceLabel", "Caisse 1"}}},
      {"recovery reads newPassword, not password",
       "/recover-password",
       {{"op", "recoverPassword"},
        {"phone", kPhone},
        {"recoveryCode", 5},
        {"password", "ignoré-ici"}},
       {{"phone", kPhone}, {"recoveryCode", 5}, {"newPassword", ""}, {"deviceLabel", "Caisse 1"}}},
  };
  for (const auto& c : cases) {
    // A refusal is enough, since only the body sent is of interest, and it binds no account that
    // could add a device token to the next case.
    cloud_.answer(c.path, 400, {{"error", "Refusé."}});
    EXPECT_EQ(refusal(c.payload), "Refusé.") << c.name;
    const auto sent = cloud_.calls_to(c.path);
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.back().body_json(), c.body) << c.name;
    EXPECT_EQ(sent.back().authorization, std::nullopt) << c.name;
  }
}

// Blanks around a password are part of it: the service and the local hash both get it as typed,
// so that the password opens the shop on this device and on every other one.
TEST_F(OnlineLoginTest, PasswordsGoAndAreHashedExactlyAsTyped) {
  // The two differ only in the blanks around the text, so a trim anywhere on the way to the
  // service or to the local hash would show.
  constexpr const char* kTyped = " \tmot de passe 1  ";
  constexpr const char* kTrimmed = "mot de passe 1";
  // The ops run one after another on the same device, so the profile changes to the cashier's with
  // the join and back to the owner's with the recovery. The role and login for the local check are
  // therefore taken from each op's own answer.
  for (const OpUnderTest& op : the_four_ops()) {
    const char* field = std::string(op.op) == "recoverPassword" ? "newPassword" : "password";
    json payload = op.payload;
    payload[field] = kTyped;
    payload["op"] = op.op;
    cloud_.answer(op.path, 200, op.good_answer);

    request(payload);

    EXPECT_EQ(cloud_.calls_to(op.path).back().body_json()[field], kTyped) << op.op;
    const std::string role = op.good_answer["role"];
    const std::string login = op.good_answer["login"];
    EXPECT_EQ(local_login(role, login, kTyped), "") << op.op;
    // Any refusal will do here. If the hash had been made from the trimmed text, this login would
    // succeed.
    EXPECT_NE(local_login(role, login, kTrimmed), "") << op.op;
  }
}

TEST_F(OnlineLoginTest, OnlyTheExactRoleCashierLogsInACashier) {
  struct Case {
    const char* name;
    json role;
    json login;
    const char* sent_role;
    const char* sent_login;
  };
  // The role is compared exactly, so "Cashier" gives an owner login and its login "fatou" is
  // replaced by "owner". For a real cashier the login is cleaned, so "  Fatou.DIOP \t" is sent as
  // "fatou.diop", and a missing one goes as an empty text.
  const Case cases[] = {
      {"cashier, login trimmed and lowered", "cashier", "  Fatou.DIOP \t", "cashier", "fatou.diop"},
      {"cashier without a login", "cashier", nullptr, "cashier", ""},
      {"capitalised role", "Cashier", "fatou", "owner", "owner"},
      {"owner ignores the login", "owner", "fatou", "owner", "owner"},
      {"no role", nullptr, "fatou", "owner", "owner"},
      {"a role that is not a text", 1, "fatou", "owner", "owner"},
  };
  cloud_.answer("/login", 401, {{"error", "Identifiants incorrects."}});
  for (const auto& c : cases) {
    json payload = {{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}};
    // A null in the table means that the member is left out of the payload, not that null is sent.
    if (!c.role.is_null()) payload["role"] = c.role;
    if (!c.login.is_null()) payload["login"] = c.login;
    EXPECT_EQ(refusal(payload), "Identifiants incorrects.") << c.name;
    const json sent = cloud_.calls_to("/login").back().body_json();
    EXPECT_EQ(sent["role"], c.sent_role) << c.name;
    EXPECT_EQ(sent["login"], c.sent_login) << c.name;
  }
}

// ---- successful logins ----------------------------------------------------------------------

TEST_F(OnlineLoginTest, LoginAnswersTheNamesWithTheirDefaults) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* user_name;
    const char* shop_name;
  };
  // A missing user name becomes "Utilisateur", but a shop name that is missing or not a text
  // becomes "Awa". The false in the third case shows that the type is checked and not only the
  // presence.
  const Case cases[] = {
      {"every name given", [](json&) {}, "Awa", "Boutique Awa"},
      {"no user name", [](json& a) { a.erase("userName"); }, "Utilisateur", "Boutique Awa"},
      {"shop name not a text", [](json& a) { a["shopName"] = false; }, "Awa", "Awa"},
      {"no shop name", [](json& a) { a.erase("shopName"); }, "Awa", "Awa"},
  };
  for (const auto& c : cases) {
    json answer = owner_session_answer();
    // Works on a fresh copy of the full answer, so the defect of one case does not reach the next.
    c.change(answer);
    cloud_.answer("/login", 200, answer);

    json session = request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});

    const json expected = {{"key", shared_.local.session.key},
                           {"role", "owner"},
                           {"login", "owner"},
                           {"name", c.user_name},
                           {"ownerName", "Awa"},
                           {"shopName", c.shop_name},
                           {"phone", kPhone}};
    EXPECT_EQ(session, expected) << c.name;
  }
  // The same account was bound several times over in the loop; the local password must still open
  // it afterwards.
  EXPECT_EQ(local_login("owner", "owner", kPassword), "");
}

TEST_F(OnlineLoginTest, CashierLoginBindsTheCashierThatWasAskedFor) {
  json answer = cashier_session_answer("fatou");
  cloud_.answer("/login", 200, answer);

  json session = request({{"op", "loginOnline"},
                          {"role", "cashier"},
                          {"login", " FATOU "},
                          {"phone", kPhone},
                          {"password", "caisse-secret-1"}});

  EXPECT_EQ(session["role"], "cashier");
  // " FATOU " was asked for and "fatou" was answered. The two are taken as the same cashier
  // because the comparison uses the cleaned login.
  EXPECT_EQ(session["login"], "fatou");
  EXPECT_EQ(session["name"], "Fatou Diop");
  EXPECT_EQ(active(),
            root_ / "profiles" / unified::profile_identity_digest("shop-1", "cashier", "fatou"));
  EXPECT_EQ(local_login("cashier", "fatou", "caisse-secret-1"), "");

  // A service that answers for another cashier than the one asked for is not believed.
  shared_.local.session.key.clear();
  cloud_.answer("/login", 200, cashier_session_answer("moussa"));
  EXPECT_EQ(refusal({{"op", "loginOnline"},
                     {"role", "cashier"},
                     {"login", "fatou"},
                     {"phone", kPhone},
                     {"password", "autre-secret-1"}}),
            "Identité de connexion incohérente.");
  // The earlier password still works, so the refused answer was turned down before
  // "autre-secret-1" could replace the stored hash.
  EXPECT_EQ(local_login("cashier", "fatou", "caisse-secret-1"), "");
}

TEST_F(OnlineLoginTest, ALinkedDeviceSendsTheTokenItHoldsForThatAccount) {
  register_owner();
  // Only to the service that issued it: a token is never shown to another address.
  account().execute("UPDATE account SET base_url=? WHERE id=1", cloud_.base_url());
  // The phone is typed with blanks on purpose: the account must be found although its stored phone
  // has none.
  const json owner_login{{"op", "loginOnline"},
                         {"role", "owner"},
                         {"phone", "+221 77 000 11 22"},
                         {"password", kPassword}};
  const json fatou_login{{"op", "loginOnline"},
                         {"role", "cashier"},
                         {"login", "fatou"},
                         {"phone", kPhone},
                         {"password", "caisse-secret-1"}};
  cloud_.answer("/login", 200, owner_session_answer());
  request(owner_login);
  EXPECT_EQ(cloud_.calls_to("/login").back().body_json()["deviceToken"], "tok-owner");

  // The cashier's account has no token on this device yet; once joined, it sends its own.
  cloud_.answer("/login", 200, cashier_session_answer("fatou"));
  // The first of two identical logins. It finds no token for fatou and stores the one in the
  // answer, so the second one can send it.
  request(fatou_login);
  EXPECT_FALSE(cloud_.calls_to("/login").back().body_json().contains("deviceToken"));
  request(fatou_login);
  EXPECT_EQ(cloud_.calls_to("/login").back().body_json()["deviceToken"], "tok-fatou");
  // A join names its account by the invitation's phone and login, as the page read them.
  cloud_.answer("/staff/join", 200, cashier_session_answer("fatou"));
  request({{"op", "joinQr"},
           {"code", "0123456789abcdef0123456789abcdef"},
           {"password", "caisse-secret-2"},
           {"phone", kPhone},
           {"login", "fatou"}});
  EXPECT_EQ(cloud_.calls_to("/staff/join").back().body_json()["deviceToken"], "tok-fatou");

  // Recovery and approval are the owner's: they send the owner's token, whichever is active.
  OpUnderTest recovery = the_four_ops()[3];
  cloud_.answer(recovery.path, 200, recovery.good_answer);
  // The cashier's profile is the active one at this point, so the owner's token has to be found in
  // a profile that is not active.
  run(recovery);
  EXPECT_EQ(cloud_.calls_to("/recover-password").back().body_json()["deviceToken"], "tok-owner");
  cloud_.answer("/approval/request", 200,
                {{"approvalId", "ap-1"},
                 {"verifyCode", "123456"},
                 {"expiresIn", 600},
                 {"candidateToken", "tok-candidate"}});
  request({{"op", "requestApproval"}, {"phone", kPhone}, {"newPassword", "nouveau-pass-1"}});
  EXPECT_EQ(cloud_.calls_to("/approval/request").back().body_json()["deviceToken"], "tok-owner");

  // Another shop's phone sends none.
  cloud_.answer("/login", 401, {{"error", "Identifiants incorrects."}});
  json elsewhere = owner_login;
  elsewhere["phone"] = "+223 66 55 44 33";
  // The refusal's text is of no interest here; the call is made for the body it sends.
  refusal(elsewhere);
  EXPECT_FALSE(cloud_.calls_to("/login").back().body_json().contains("deviceToken"));
}

TEST_F(OnlineLoginTest, JoinQrNamesTheCashierByTheAnswer) {
  struct Case {
    const char* name;
    json user_name;
    const char* shown;
  };
  // Without a usable user name the cashier is shown by login. The number 3 is treated like a
  // missing name and is not turned into a text.
  const Case cases[] = {
      {"a user name", "Fatou Diop", "Fatou Diop"},
      {"no user name", nullptr, "fatou"},
      {"a user name that is not a text", 3, "fatou"},
  };
  for (const auto& c : cases) {
    json answer = cashier_session_answer("fatou");
    if (c.user_name.is_null()) {
      answer.erase("userName");
    } else {
      answer["userName"] = c.user_name;
    }
    cloud_.answer("/staff/join", 200, answer);

    // The payload names neither phone nor login, so those in the session can only come from the
    // service's answer.
    json session = request({{"op", "joinQr"},
                            {"code", "0123456789abcdef0123456789abcdef"},
                            {"password", "caisse-secret-1"}});

    const json expected = {{"key", shared_.local.session.key},
                           {"role", "cashier"},
                           {"login", "fatou"},
                           {"name", c.shown},
                           {"ownerName", "Awa"},
                           {"shopName", "Boutique Awa"},
                           {"phone", kPhone}};
    EXPECT_EQ(session, expected) << c.name;
  }
  EXPECT_EQ(local_login("cashier", "fatou", "caisse-secret-1"), "");
  // The join binds the cashier alone; the password chosen for the till must not open the owner's
  // account in the same profile.
  EXPECT_EQ(local_login("owner", "owner", "caisse-secret-1"), "Mot de passe incorrect.");
}

TEST_F(OnlineLoginTest, RecoveryGivesTheNewPasswordAndTheNewCode) {
  register_owner();
  json answer = owner_session_answer();
  answer["recoveryCode"] = "KUVR-AAAA-BBBB-CCCC-DDDD";
  // Differs from the token of the registration, so the check at the end proves that the stored
  // token was replaced and not merely kept.
  answer["deviceToken"] = "tok-recovered";
  cloud_.answer("/recover-password", 200, answer);

  json session = request({{"op", "recoverPassword"},
                          {"phone", kPhone},
                          {"recoveryCode", kRecoveryCode},
                          {"newPassword", "nouveau-secret-2"}});

  const json expected = {{"key", shared_.local.session.key},
                         {"role", "owner"},
                         {"login", "owner"},
                         {"name", "Awa"},
                         {"ownerName", "Awa"},
                         {"shopName", "Boutique Awa"},
                         {"phone", kPhone},
                         {"recoveryCode", "KUVR-AAAA-BBBB-CCCC-DDDD"}};
  EXPECT_EQ(session, expected);
  EXPECT_EQ(local_login("owner", "owner", "nouveau-secret-2"), "");
  // The recovery overwrites the hash of the existing owner account, so the password from the
  // registration stops working on this device at once.
  EXPECT_EQ(local_login("owner", "owner", kPassword), "Mot de passe incorrect.");
  db::Connection sync = account();
  db::Statement st = sync.prepare("SELECT device_token FROM account");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(unified::open_device_token(st.text(0)), "tok-recovered");
}

TEST_F(OnlineLoginTest, ARecoveryCodeIsSentInItsOneFormWhateverCaseAndSeparatorsWereTyped) {
  // Lower case, blanks for hyphens, no separators at all, and outer blanks with mixed case. Each
  // has to be cleaned, put in capitals and grouped again, so "kuvr7qx2m9pd41kczt8w" becomes the
  // constant above.
  const char* const typed[] = {"kuvr-7qx2-m9pd-41kc-zt8w", "KUVR 7QX2 M9PD 41KC ZT8W",
                               "kuvr7qx2m9pd41kczt8w", " Kuvr-7QX2 m9pd-41KC-zt8w "};
  cloud_.answer("/recover-password", 200, owner_session_answer());
  for (const char* code : typed) {
    request({{"op", "recoverPassword"},
             {"phone", kPhone},
             {"recoveryCode", code},
             {"newPassword", kPassword}});
    EXPECT_EQ(cloud_.calls_to("/recover-password").back().body_json()["recoveryCode"],
              kRecoveryCode)
        << code;
  }
  // What is not a recovery code at all goes as it was typed: the service answers for it.
  request({{"op", "recoverPassword"},
           {"phone", kPhone},
           {"recoveryCode", "abc-123"},
           {"newPassword", kPassword}});
  // Not even the letters are put in capitals, so the cleaning applies only to a text that has the
  // shape of a code.
  EXPECT_EQ(cloud_.calls_to("/recover-password").back().body_json()["recoveryCode"], "abc-123");
}

// ---- leaving a profile with work waiting ------------------------------------------------------

// The sales of a cashier profile must not stay behind unsaid when the till moves to another
// account: the login first pushes them, and says so when it could not.
TEST_F(OnlineLoginTest, WorkLeftInTheProfileBeingLeftIsPushedFirstOrAnnounced) {
  constexpr const char* kNotice =
      "Des ventes de l’ancien profil attendent l’envoi : elles partiront à sa prochaine "
      "connexion.";
  struct Case {
    const char* name;
    const char* op;
    const char* path;
    json fields;
  };
  const Case cases[] = {
      {"an owner login", "loginOnline", "/login", {{"phone", kPhone}, {"password", kPassword}}},
      {"a recovery",
       "recoverPassword",
       "/recover-password",
       {{"phone", kPhone}, {"recoveryCode", kRecoveryCode}, {"newPassword", kPassword}}},
  };
  for (const Case& c : cases) {
    // The service is tried both failing and working. The login must succeed either way; only the
    // notice and what is left in the outbox differ.
    for (const bool sync_works : {false, true}) {
      const std::string name = std::string(c.name) + (sync_works ? ", pushed" : ", kept");
      TempFolder temp;
      // Replaces the fixture's device with a new one for each round, so that no account or waiting
      // event of the previous round is there. The fake cloud stays the same and its list of calls
      // keeps growing.
      root_ = temp.path() / "root";
      service_ = unified::UnifiedService::create(root_, cloud_.base_url());
      shared_.local = Local::open(unified::open_active_profile(root_));
      cloud_.answer("/staff/join", 200, cashier_session_answer("fatou"));
      request({{"op", "joinQr"},
               {"code", "0123456789abcdef0123456789abcdef"},
               {"password", "caisse-secret-1"}});
      const fs::path cashier_folder = active();
      // Written straight into the outbox to stand for a sale that was never sent. The folder was
      // noted beforehand, because active() names the owner's profile after the login.
      unified::open_sync_db(cashier_folder)
          .execute("INSERT INTO outbox(event_id,kind,payload) VALUES('pos:v1','checkout','{}')");
      // The working answer names the cashier and brings no events with cursor 0 and nothing more
      // to fetch, so one round is enough to empty the outbox.
      cloud_.answer("/sync", sync_works ? 200 : 500,
                    sync_works ? json{{"shopId", "shop-1"},
                                      {"role", "cashier"},
                                      {"login", "fatou"},
                                      {"events", json::array()},
                                      {"cursor", 0},
                                      {"more", false}}
                               : json{{"error", "Service temporairement indisponible."}});
      cloud_.answer(c.path, 200, owner_session_answer());
      // Earlier rounds have left their own /sync calls in the list. This count is the index of the
      // first call caused by the op that follows.
      const std::size_t syncs_before = cloud_.calls_to("/sync").size();

      json payload = c.fields;
      payload["op"] = c.op;
      const json answer = request(payload);

      EXPECT_EQ(answer["role"], "owner") << name;
      EXPECT_EQ(answer["key"], shared_.local.session.key) << name;
      EXPECT_NE(active(), cashier_folder) << name;
      // The cashier's round went first, with the cashier's token and the waiting event.
      const std::vector<CloudCall> syncs = cloud_.calls_to("/sync");
      // Fatal, because the next lines index the list at syncs_before.
      ASSERT_GT(syncs.size(), syncs_before) << name;
      // The token shows whose round it was: the waiting sale must go under the cashier's account,
      // not under the owner's who is logging in.
      EXPECT_EQ(syncs[syncs_before].authorization, "Bearer tok-fatou") << name;
      EXPECT_EQ(syncs[syncs_before].body_json()["events"][0]["eventId"], "pos:v1") << name;
      db::Connection cashier_sync = unified::open_sync_db(cashier_folder);
      // Read from the cashier's own database, which is no longer the active one. A failed push
      // leaves the event there for that profile's next connection.
      const std::int64_t left = unified::pending_count(cashier_sync);
      if (sync_works) {
        EXPECT_FALSE(answer.contains("notice")) << name;
        EXPECT_EQ(left, 0) << name;
      } else {
        EXPECT_EQ(answer.value("notice", ""), kNotice) << name;
        EXPECT_EQ(left, 1) << name;
      }
    }
  }
}

// A cashier-account change captured in the shop and not moved into the outbox yet is work of
// the profile being left as much as an event is.
TEST_F(OnlineLoginTest, AStaffChangeStillInTheShopCountsAsWorkLeftBehind) {
  TempFolder temp;
  root_ = temp.path() / "root";
  service_ = unified::UnifiedService::create(root_, cloud_.base_url());
  shared_.local = Local::open(unified::open_active_profile(root_));
  cloud_.answer("/staff/join", 200, cashier_session_answer("fatou"));
  request({{"op", "joinQr"},
           {"code", "0123456789abcdef0123456789abcdef"},
           {"password", "caisse-secret-1"}});
  // The row goes into the shop's staff_pending table and the outbox stays empty, so a check that
  // counted only the outbox would find nothing to push and give no notice.
  shared_.local.store->db.execute(
      "INSERT INTO staff_pending(event_id, login, name, password, enabled) "
      "VALUES('staff:1', 'awa', 'Awa', NULL, 1)");
  cloud_.answer("/sync", 500, json{{"error", "Service temporairement indisponible."}});
  cloud_.answer("/login", 200, owner_session_answer());
  const std::size_t syncs_before = cloud_.calls_to("/sync").size();

  const json answer = request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});

  EXPECT_EQ(answer["role"], "owner");
  // The failing round must have been tried before the notice is given; the notice alone would not
  // prove that the service was asked.
  EXPECT_GT(cloud_.calls_to("/sync").size(), syncs_before) << "no round for the profile left";
  EXPECT_EQ(answer.value("notice", ""),
            "Des ventes de l’ancien profil attendent l’envoi : elles partiront à sa prochaine "
            "connexion.");
}

// ---- refusals and failures ------------------------------------------------------------------

TEST_F(OnlineLoginTest, RefusalsShowTheServicesTextElseTheOpsSentence) {
  struct Answer {
    const char* name;
    int status;
    std::string body;
    bool own_text;  // the answer's `error` is the refusal
  };
  // The text of the service is shown only when the body is an object whose "error" is a text,
  // whatever the status: a 500 counts like a 404. In every other case here the op's own sentence
  // stands in.
  const Answer answers[] = {
      {"404 with an error text", 404, R"({"error":"Aucune boutique pour ce numéro."})", true},
      {"404 without error", 404, R"({})", false},
      {"404 with an error that is not a text", 404, R"({"error":{"code":7}})", false},
      {"409 with an error text", 409, R"({"error":"Ce numéro a déjà une boutique."})", true},
      {"500 with an error text", 500, R"({"error":"Service temporairement indisponible."})", true},
      {"400 whose body is a list", 400, R"(["Refusé."])", false},
  };
  // All 24 combinations run on one device. That is sound only because a refusal binds nothing,
  // which is checked after each of them.
  for (const OpUnderTest& op : the_four_ops()) {
    for (const Answer& a : answers) {
      const std::string name = std::string(op.op) + ", " + a.name;
      // The raw form sends the text as it stands, so the table shows exactly what the client has
      // to parse.
      cloud_.answer_raw(op.path, a.status, a.body);
      const std::string expected =
          a.own_text ? json::parse(a.body)["error"].get<std::string>() : op.sentence;
      EXPECT_EQ(run_refused(op), expected) << name;
      expect_nothing_bound(name);
    }
  }
}

TEST_F(OnlineLoginTest, TransportFailuresAreTheClientsText) {
  // loginOnline has a way back offline of its own, tested below; on a device with no account it
  // ends with the same texts.
  for (const OpUnderTest& op : the_four_ops()) {
    // The status is 200, so it is the body that fails. A page that is not JSON gives the client's
    // own text and not the op's sentence.
    cloud_.answer_raw(op.path, 200, "<html>Bienvenue</html>");
    EXPECT_EQ(run_refused(op), "Réponse serveur illisible.") << op.op;
    expect_nothing_bound(op.op);
  }
  // Stays in force for the rest of the test, and no answer scripted above is reached any more.
  cloud_.go_offline();
  for (const OpUnderTest& op : the_four_ops()) {
    EXPECT_EQ(run_refused(op), "Connexion Internet indisponible.") << op.op;
    expect_nothing_bound(op.op);
  }
}

TEST_F(OnlineLoginTest, MalformedSuccessfulAnswersAreRefusedNotCrashed) {
  struct Variant {
    const char* name;
    std::function<json(json)> change;
    const char* sentence;
  };
  // The checks have an order. An empty object lacks the token too, but is refused for its missing
  // shop identity; the second sentence needs a valid shop id with a bad token or phone; the
  // owner's name has a sentence of its own.
  const Variant variants[] = {
      {"a list",
       [](json) {
         return json::array({1, 2});
       },
       "Identité KUV POS incomplète."},
      {"a bare text", [](json) { return json("ok"); }, "Identité KUV POS incomplète."},
      {"an empty object", [](json) { return json::object(); }, "Identité KUV POS incomplète."},
      {"shop id not a text",
       [](json a) {
         a["shopId"] = 12;
         return a;
       },
       "Identité KUV POS incomplète."},
      {"no device token",
       [](json a) {
         a.erase("deviceToken");
         return a;
       },
       "Identité de connexion incohérente."},
      {"device token not a text",
       [](json a) {
         a["deviceToken"] = json::object();
         return a;
       },
       "Identité de connexion incohérente."},
      {"phone not a text",
       [](json a) {
         a["phone"] = 221770001122;
         return a;
       },
       "Identité de connexion incohérente."},
      {"owner name not a text",
       [](json a) {
         a["ownerName"] = nullptr;
         return a;
       },
       "Propriétaire manquante"},
  };
  for (const OpUnderTest& op : the_four_ops()) {
    for (const Variant& v : variants) {
      const std::string name = std::string(op.op) + ", " + v.name;
      // The change receives the good answer by value, so each variant starts from a complete one.
      cloud_.answer(op.path, 200, v.change(op.good_answer));
      EXPECT_EQ(run_refused(op), v.sentence) << name;
      expect_nothing_bound(name);
    }
  }
  // A status below 400 is a success like 200.
  for (const OpUnderTest& op : the_four_ops()) {
    // Uses the same device as the refusals above, so it also shows that they left nothing behind
    // that would prevent a later success.
    cloud_.answer(op.path, 202, op.good_answer);
    // The macro takes its arguments by reference, so the key is compared after run() has set it,
    // whichever argument is evaluated first.
    EXPECT_EQ(run(op)["key"], shared_.local.session.key) << op.op;
  }
}

// ---- loginOnline while the service is out of reach ------------------------------------------

TEST_F(OnlineLoginTest, OfflineLoginReopensTheRememberedAccountWhenTheDetailsNameIt) {
  register_owner();
  cloud_.go_offline();
  struct Case {
    const char* name;
    json payload;
    const char* sentence;  // nullptr: reopened
  };
  // The password is checked only once role and phone have named the stored account, so a wrong one
  // gives the local refusal there. If the details do not match, the answer is the connection's
  // text, even with the right password. "221770001122" fails because the plus sign is part of the
  // comparison.
  const Case cases[] = {
      {"the phone with blanks", {{"phone", "+221 77 000 11 22"}, {"password", kPassword}}, nullptr},
      {"the phone with hyphens and dots",
       {{"phone", "+221-77.000-11-22"}, {"password", kPassword}},
       nullptr},
      {"the phone as stored, the role spelt out",
       {{"role", "owner"}, {"phone", kPhone}, {"password", kPassword}},
       nullptr},
      {"a wrong password is the local refusal",
       {{"phone", kPhone}, {"password", "mauvais-secret"}},
       "Mot de passe incorrect."},
      {"the phone without its plus sign",
       {{"phone", "221770001122"}, {"password", kPassword}},
       "Connexion Internet indisponible."},
      {"a phone of letters",
       {{"phone", "abc"}, {"password", kPassword}},
       "Connexion Internet indisponible."},
      {"no phone", {{"password", kPassword}}, "Connexion Internet indisponible."},
      {"a phone that is not a text",
       {{"phone", 221770001122}, {"password", kPassword}},
       "Connexion Internet indisponible."},
      {"another role",
       {{"role", "cashier"}, {"login", "owner"}, {"phone", kPhone}, {"password", kPassword}},
       "Connexion Internet indisponible."},
  };
  for (const auto& c : cases) {
    // The key of the previous case would otherwise make the check for an empty session fail after
    // a refusal.
    shared_.local.session.key.clear();
    json payload = c.payload;
    payload["op"] = "loginOnline";
    if (c.sentence == nullptr) {
      json session = request(payload);
      // Must be the same object that an online login answers, so the page need not tell the two
      // apart.
      const json expected = {{"key", shared_.local.session.key},
                             {"role", "owner"},
                             {"login", "owner"},
                             {"name", "Awa"},
                             {"ownerName", "Awa"},
                             {"shopName", "Boutique Awa"},
                             {"phone", kPhone}};
      EXPECT_EQ(session, expected) << c.name;
    } else {
      EXPECT_EQ(refusal(payload), c.sentence) << c.name;
      EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
    }
  }
}

// The service hands the phone back as it was registered, blanks and all: the typed phone and the
// stored one are both compared by their digits and plus sign.
TEST_F(OnlineLoginTest, OfflineLoginMatchesAPhoneStoredWithBlanks) {
  register_owner();
  // Both sides are reduced before they are compared: the stored "+221 77 000 11 22" and each typed
  // form become "+221770001122".
  account().execute("UPDATE account SET phone='+221 77 000 11 22' WHERE id=1");
  cloud_.go_offline();
  for (const char* typed : {"+221770001122", "+221 77 000 11 22"}) {
    shared_.local.session.key.clear();
    json session = request({{"op", "loginOnline"}, {"phone", typed}, {"password", kPassword}});
    EXPECT_EQ(session.value("key", ""), shared_.local.session.key) << typed;
    // Complements the line before, where a missing key and an empty session would compare equal.
    EXPECT_FALSE(shared_.local.session.key.empty()) << typed;
  }
}

TEST_F(OnlineLoginTest, OfflineLoginNeverTriesThePasswordOfADisconnectedOrAbsentAccount) {
  // Each case on a device of its own, all registered before the service goes out of reach.
  struct Device {
    const char* name;
    const char* change;  // nullptr: the device never registered
    // Declared before the service and the shop so that it is destroyed after them, when nothing
    // uses the folder any more.
    TempFolder temp;
    std::shared_ptr<unified::UnifiedService> service;
    SharedLocal shared;
  };
  // Held by pointer because SharedLocal contains a mutex and cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<Device>> devices;
  for (auto [name, change] : {std::pair<const char*, const char*>{"no account", nullptr},
                              {"disconnected", "UPDATE account SET revoked=1, device_token=''"},
                              {"disconnected, token kept", "UPDATE account SET revoked=1"}}) {
    auto device = std::make_unique<Device>();
    device->name = name;
    device->change = change;
    const fs::path root = device->temp.path() / "boutique-saas";
    device->service = unified::UnifiedService::create(root, cloud_.base_url());
    device->shared.local = Local::open(root);
    ASSERT_TRUE(device->shared.local.store) << name;
    if (change != nullptr) {
      cloud_.answer("/register-shop", 200, the_four_ops()[0].good_answer);
      // The payload needs only the password here; the phone of the account comes from the scripted
      // answer.
      unified::handle_unified_request(*device->service, device->shared, "",
                                      {{"op", "registerShop"}, {"password", kPassword}});
      db::Connection sync = unified::open_sync_db(unified::open_active_profile(root));
      // With the built-in address in place the account would count as linked, so the change on the
      // next line is the only thing that keeps the offline login away. In the last case that is
      // the revoked flag alone, with the token still stored.
      sync.execute("UPDATE account SET base_url=? WHERE id=1", cloud::builtin_base_url());
      sync.exec_batch(change);
      device->shared.local.session.key.clear();
    }
    devices.push_back(std::move(device));
  }
  // Cut off only after the loop, since the registrations above still need the service.
  cloud_.go_offline();

  for (const auto& device : devices) {
    // Kept if nothing is thrown, so an accepted login shows up as a mismatch with the expected
    // sentence.
    std::string failure = "accepted";
    try {
      // The password is wrong on purpose: had it been tried locally, the refusal would be "Mot de
      // passe incorrect." and not the connection's text.
      unified::handle_unified_request(
          *device->service, device->shared, "",
          {{"op", "loginOnline"}, {"phone", kPhone}, {"password", "mauvais-secret"}});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "Connexion Internet indisponible.") << device->name;
    EXPECT_TRUE(device->shared.local.session.key.empty()) << device->name;
  }
  // No local password check ran: it would have cost its pause.
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(0));
}

TEST(PhoneDigits, KeepsOnlyAsciiDigitsAndPlus) {
  struct Case {
    const char* name;
    const char* text;
    const char* digits;
  };
  // Characters are dropped one by one and nothing is checked for being a real number: "(+221) 77
  // tel 000" gives "+22177000", and a plus sign stays wherever it stands. Digits of other scripts
  // are made of bytes outside ASCII in UTF-8, so none of them passes. A text without digits gives
  // "", which the offline login above does not match to the stored account.
  const Case cases[] = {
      {"already bare", "+221770001122", "+221770001122"},
      {"blanks, hyphens, dots", "+221 77-000.11 22", "+221770001122"},
      {"brackets and letters", "(+221) 77 tel 000", "+22177000"},
      {"a plus in the middle stays", "77+00", "77+00"},
      {"letters only", "abc", ""},
      {"Arabic-Indic and full-width digits are not ASCII", "٧٧ ０１", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unified::phone_digits(c.text), c.digits) << c.name;
  }
}

}  // namespace
}  // namespace kuv::testing
