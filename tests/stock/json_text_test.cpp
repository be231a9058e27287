/*
 * Holds the project's own JSON writer to the exact bytes that nlohmann's dump() produces. Strings
 * are compared on chosen UTF-8 edge cases and on random bytes, then integers, whole values and
 * objects assembled member by member. Since dump() supplies the expected text, a difference in
 * escaping, key order or replacement of invalid bytes fails a test.
 */
#include "stock/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

namespace kuv {
namespace {

using nlohmann::json;

// The reference output: compact, with invalid UTF-8 replaced. The default handler would throw on
// such bytes, and many cases contain them.
std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string hex(std::string_view bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

std::string written(std::string_view text) {
  std::string out = "x";  // appends after what is there
  append_json_string(out, text);
  return out.substr(1);
}

TEST(JsonTextTest, StringsAreWrittenAsDumpWritesThem) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
  };
  // Literals are split where the next letter is a hex digit, since "\x82A" would be read as a
  // single escape. The `s` suffix keeps the text after the embedded NUL.
  const Case cases[] = {
      {"empty", ""},
      {"plain", "Savon de Marseille"},
      {"quotes and backslashes", "Pain \"maison\" C:\\caisse\\"},
      {"short escapes", "a\bb\tc\nd\fe\rf"},
      {"other control characters and DEL", "\x01\x02\x0b\x0e\x1f\x7f"},
      {"a NUL inside", "avant\0après"s},
      {"two-, three- and four-byte characters", "é € 😀 ĳ"},
      {"the last code point", "\xf4\x8f\xbf\xbf"},
      {"a lone continuation byte", "a\x80z"},
      {"overlong forms", "\xc0\x80 \xc1\xbf \xe0\x80\x80 \xf0\x80\x80\x80"},
      {"a surrogate", "\xed\xa0\x80"},
      {"past the last code point", "\xf4\x90\x80\x80 \xf5\x80 \xff"},
      {"a sequence cut by a plain byte",
       "\xe2\x82"
       "A"},
      {"a sequence cut by another lead", "\xc3\xc3\xa9"},
      {"a sequence cut by the end", "fin \xf0\x9f\x98"},
      {"a lead alone at the end", "fin \xe2"},
      {"invalid bytes around valid ones", "\xfe\xc3\xa9\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.text), dumped(json(c.text))) << c.name << ": " << hex(c.text);
  }
}

// Short random byte strings drawn mostly from the bytes where UTF-8 decoding has its edges.
TEST(JsonTextTest, RandomBytesAreWrittenAsDumpWritesThem) {
  const unsigned char kEdges[] = {0x00, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90,
                                  0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
                                  0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // A fixed seed gives the same strings on every run, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (int i = 0; i < 20'000; ++i) {
    std::string text(random() % 9, '\0');
    for (char& byte : text) {
      // One byte in four is drawn from all 256 values, the rest from the edges, so sequences that
      // are almost valid come up often.
      byte =
          static_cast<char>(random() % 4 == 0 ? random() % 256 : kEdges[random() % sizeof kEdges]);
    }
    // Stops at the first mismatch, so that one fault does not print thousands of failures.
    ASSERT_EQ(written(text), dumped(json(text))) << hex(text);
  }
}

TEST(JsonTextTest, IntegersAndValuesAreWrittenAsDumpWritesThem) {
  // The minimum is included because its absolute value does not fit in a signed 64-bit integer, so
  // negating it before writing the digits would overflow.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{7},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    append_json_integer(out, n);
    EXPECT_EQ(out, json(n).dump()) << n;
  }
  const json value = {{"b", {1, 2.5, nullptr, true}}, {"a", "caf\xc3"}, {"c", json::object()}};
  // Starting with a bracket shows that the value is appended and existing text kept.
  std::string out = "[";
  append_json_value(out, value);
  EXPECT_EQ(out, "[" + dumped(value));
  EXPECT_EQ(json_text(value), dumped(value));
}

TEST(JsonTextTest, ObjectTextListsItsMembersByKeyAsADumpedObject) {
  // One key and one value hold invalid UTF-8, so member names need the same replacement as
  // strings.
  const json object = {{"products", json::array({{{"id", 1}}})},
                       {"backup", true},
                       {"journal", json::array()},
                       {"caf\xc3", "\x80"}};
  ObjectText text = ObjectText::of(object);
  EXPECT_EQ(text.text(), dumped(object));
  EXPECT_TRUE(text.contains("journal"));
  EXPECT_FALSE(text.contains("number"));

  // Set in any order, one of them replaced: the text is the object's with the same members.
  json spliced = object;
  spliced["number"] = 42;
  spliced["backup"] = false;
  // set() takes JSON text that is already written, hence "42" and not 42. A new key must land in
  // its sorted place, and an existing one must be replaced without a duplicate.
  text.set("number", "42");
  text.set("backup", "false");
  EXPECT_EQ(text.text(), dumped(spliced));

  EXPECT_EQ(ObjectText().text(), "{}");
  EXPECT_THROW(ObjectText::of(json::array()), std::logic_error);
}

}  // namespace
}  // namespace kuv
