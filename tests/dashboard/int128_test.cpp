/*
 * Checks the conversion of 128-bit integers to decimal text and back, including both ends of the
 * range, and the refusal of text that is not a plain decimal integer.
 */
#include "dashboard/int128.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stock/errors.hpp"

namespace kuv::testing {
namespace {

// 2^127 - 1, built without a 128-bit literal, which C++ has not.
constexpr Int128 kMax128 = ((Int128{1} << 126) - 1) * 2 + 1;
// The smallest value has no positive counterpart, so it is reached by one more step down.
constexpr Int128 kMin128 = -kMax128 - 1;

TEST(Int128Test, WritesAndReadsBackDecimalText) {
  struct Case {
    const char* name;
    Int128 value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"zero", 0, "0"},
      {"one digit", 7, "7"},
      {"negative", -2350, "-2350"},
      {"past 64 bits", static_cast<Int128>(std::numeric_limits<std::int64_t>::max()) + 1,
       "9223372036854775808"},
      {"below 64 bits", static_cast<Int128>(std::numeric_limits<std::int64_t>::min()) - 1,
       "-9223372036854775809"},
      {"largest", kMax128, "170141183460469231731687303715884105727"},
      {"smallest", kMin128, "-170141183460469231731687303715884105728"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(int128_decimal(c.value), c.text) << c.name;
    EXPECT_TRUE(read_int128_decimal(c.text) == c.value) << c.name;
  }
  // The reader accepts leading zeros and a negative zero, which the writer does not produce for
  // these values.
  EXPECT_TRUE(read_int128_decimal("007") == 7);
  EXPECT_TRUE(read_int128_decimal("-0") == 0);
}

// The list includes a non-ASCII digit and the first value beyond each end of the range.
TEST(Int128Test, RefusesWhatIsNotADecimalInteger) {
  for (const char* text :
       {"", "-", "--1", "+1", " 1", "1 ", "1.0", "1e3", "0x10", "12a", "١",
        "170141183460469231731687303715884105728", "-170141183460469231731687303715884105729",
        "99999999999999999999999999999999999999999"}) {
    try {
      (void)read_int128_decimal(text);
      // Records the failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "read: " << text;
    } catch (const Refusal& e) {
      EXPECT_STREQ(e.what(), "Montant manquant") << text;
    }
  }
}

}  // namespace
}  // namespace kuv::testing
