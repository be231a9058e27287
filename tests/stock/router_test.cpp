#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {
using nlohmann::json;

TEST_F(ShopTest, StartOnFreshShop) {
  EXPECT_EQ(run({{"op", "start"}}), (json{{"setup", true}, {"mobile", false}}));
}
}  // namespace
}  // namespace kuv::testing
