// What one address, or one shop, can make the service work: registrations and password hashes
// are counted before the work is done, so that a flood from a few addresses leaves the other
// shops their service.

#include <string>

#include "https_harness.hpp"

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

}  // namespace
}  // namespace kuv::cloud::testing
