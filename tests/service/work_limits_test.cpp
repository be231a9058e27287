// What one address, or one shop, can make the service work: registrations and password hashes
// are counted before the work is done, so that a flood from a few addresses leaves the other
// shops their service.

#include <string>

#include "https_harness.hpp"
#include "stock/password.hpp"

namespace kuv::cloud::testing {
namespace {

const char* const kTooManyShops =
    "Trop de boutiques créées depuis cette adresse. Réessayez plus tard.";

json registration(int number) {
  return json{{"phone", "+221 70 000 " + std::to_string(1000 + number)},
              {"shopName", "Boutique"},
              {"ownerName", "Awa"},
              {"password", "mot-de-passe-1"},
              {"deviceLabel", "PC"}};
}

class WorkLimitsTest : public ServiceTest {};

TEST_F(WorkLimitsTest, OneAddressRegistersOnlyAFewShopsInFifteenMinutes) {
  int number = 0;
  for (int i = 0; i < 5; ++i) {
    Reply r = post_from("127.0.0.2", "/register-shop", registration(++number));
    ASSERT_EQ(r.status, 200) << i << ": " << r.text;
  }
  json refused_body = registration(++number);
  Reply refused = post_from("127.0.0.2", "/register-shop", refused_body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, json({{"error", kTooManyShops}}));
  Reply no_shop = post("/login", {{"role", "owner"},
                                  {"phone", refused_body["phone"]},
                                  {"password", "mot-de-passe-1"},
                                  {"deviceLabel", "PC"}});
  EXPECT_EQ(no_shop.status, 401) << "nothing was created";
  // A phone already taken counts as well: trying numbers is work too.
  EXPECT_EQ(post_from("127.0.0.2", "/register-shop", registration(1)).status, 429);

  EXPECT_EQ(post_from("127.0.0.3", "/register-shop", registration(++number)).status, 200)
      << "another address still may";
  clock_.advance(15 * 60);
  EXPECT_EQ(post_from("127.0.0.2", "/register-shop", registration(++number)).status, 200)
      << "and this one once the window has passed";
}

const char* const kTooManyHashes =
    "Trop de mots de passe à vérifier pour le moment. Réessayez dans une minute.";

// A small budget of password hashes, so that a few requests reach it.
class HashBudgetTest : public ServiceTest {
 protected:
  static constexpr std::int64_t kBudget = 6;
  HashBudgetTest() : ServiceTest(ServiceLimits{.password_hashes_per_minute = kBudget}) {}

  // `count` cashier passwords pushed by an owner device from `source`.
  Reply push_passwords(const json& owner, const std::string& source, int count,
                       const std::string& prefix = "c") {
    json staff = json::array();
    for (int i = 0; i < count; ++i) {
      std::string login = prefix + std::to_string(i);
      staff.push_back(staff_update(login, login, true, "caisse-pass-" + std::to_string(i)));
    }
    return post_from(source, "/sync", sync_body(owner, 0, json::array(), staff), token(owner));
  }
};

TEST_F(HashBudgetTest, CashierPasswordsAreBoundedPerShopAndPerAddressEachMinute) {
  json a = register_shop("+221 70 000 0001");
  json b = register_shop("+221 70 000 0002");
  json c = register_shop("+221 70 000 0003");
  clock_.advance(60);  // the registrations' own hashes are behind

  EXPECT_EQ(push_passwords(a, "127.0.0.2", 4).status, 200);
  // The shop's budget holds from any address.
  Reply shop_spent = push_passwords(a, "127.0.0.3", 4, "x");
  EXPECT_EQ(shop_spent.status, 429) << shop_spent.text;
  EXPECT_EQ(shop_spent.body, json({{"error", kTooManyHashes}}));
  EXPECT_EQ(push_passwords(b, "127.0.0.3", 4).status, 200) << "the refusal charged nothing";
  // The address's budget holds across the shops it speaks for.
  Reply address_spent = push_passwords(c, "127.0.0.2", 4);
  EXPECT_EQ(address_spent.status, 429) << address_spent.text;
  EXPECT_EQ(push_passwords(c, "127.0.0.4", 4).status, 200);

  // A refused push stored nothing: its cashier has no password.
  Reply refused_login = post_from("127.0.0.5", "/login",
                                  {{"role", "cashier"},
                                   {"phone", "+221 70 000 0001"},
                                   {"login", "x0"},
                                   {"password", "caisse-pass-0"},
                                   {"deviceLabel", "X"}});
  EXPECT_EQ(refused_login.status, 401) << refused_login.text;
  // A push without passwords costs nothing, and the next minute brings a new budget.
  EXPECT_EQ(push_passwords(a, "127.0.0.3", 0).status, 200);
  clock_.advance(60);
  EXPECT_EQ(push_passwords(a, "127.0.0.3", 4, "x").status, 200);
}

// Updates the service skips (no login, or the owner's) hash nothing, so they cost nothing.
TEST_F(HashBudgetTest, StaffUpdatesThatAreSkippedCostNoHash) {
  json owner = register_shop("+221 70 000 0009");
  clock_.advance(60);  // the registration's own hashes are behind
  json staff = json::array();
  for (int i = 0; i < 4; ++i) {
    staff.push_back(staff_update("owner", "Awa", true, "caisse-pass-" + std::to_string(i)));
    staff.push_back(staff_update("", "Sans nom", true, "caisse-pass-" + std::to_string(i)));
  }
  for (int i = 0; i < 4; ++i) {
    std::string login = "c" + std::to_string(i);
    staff.push_back(staff_update(login, login, true, "caisse-pass-" + std::to_string(i)));
  }
  Reply r =
      post_from("127.0.0.2", "/sync", sync_body(owner, 0, json::array(), staff), token(owner));
  EXPECT_EQ(r.status, 200) << r.text;
}

TEST_F(HashBudgetTest, OneAddressChecksOnlySoManyPasswordsAMinute) {
  // Each login names another phone, so that no per-login count stops it first.
  auto login_from = [&](const std::string& source, int phone) {
    return post_from(source, "/login",
                     {{"role", "owner"},
                      {"phone", "+221 71 000 " + std::to_string(1000 + phone)},
                      {"password", "mot-de-passe-1"},
                      {"deviceLabel", "X"}});
  };
  for (int i = 0; i < kBudget; ++i) EXPECT_EQ(login_from("127.0.0.2", i).status, 401) << i;
  const std::uint64_t checks = password_checks_run();
  Reply spent = login_from("127.0.0.2", kBudget);
  EXPECT_EQ(spent.status, 429) << spent.text;
  EXPECT_EQ(spent.body, json({{"error", kTooManyHashes}}));
  EXPECT_EQ(post_from("127.0.0.2", "/recover-password",
                      {{"phone", "+221 71 000 0000"},
                       {"recoveryCode", "KUVR-AAAA-AAAA-AAAA-AAAA"},
                       {"newPassword", "nouveau-pass-1"},
                       {"deviceLabel", "X"}})
                .status,
            429);
  EXPECT_EQ(
      post_from(
          "127.0.0.2", "/approval/request",
          {{"phone", "+221 71 000 0000"}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "X"}})
          .status,
      429);
  EXPECT_EQ(password_checks_run(), checks) << "nothing was checked past the budget";
  EXPECT_EQ(login_from("127.0.0.3", 0).status, 401) << "another address still may";
}

TEST_F(HashBudgetTest, JoinsFromOneAddressAreBoundedLikeEveryOtherHash) {
  // Invitations cost the owner's device no hash: a shop of one's own could otherwise turn them
  // into as many hashes as it likes.
  json owner = register_shop("+221 70 000 0001");
  json staff = json::array();
  for (int i = 0; i <= kBudget; ++i) {
    staff.push_back(staff_update("j" + std::to_string(i), "Caisse", true));
  }
  ASSERT_EQ(sync(owner, 0, json::array(), staff).status, 200);
  for (int i = 0; i <= kBudget; ++i) {
    Reply invite = post("/staff/invite", {{"login", "j" + std::to_string(i)}}, token(owner));
    ASSERT_EQ(invite.status, 200) << invite.text;
    Reply joined = post_from("127.0.0.2", "/staff/join",
                             {{"code", invite.body["qrPayload"]["code"]},
                              {"password", "caisse-pass-1"},
                              {"deviceLabel", "X"}});
    EXPECT_EQ(joined.status, i < kBudget ? 200 : 429) << i << ": " << joined.text;
  }
}

}  // namespace
}  // namespace kuv::cloud::testing
