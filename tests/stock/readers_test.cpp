/*
 * Checks the functions that read integer and text fields from a payload, at the limits of what
 * they accept. Accepted input is compared by value and refused input by the exact French sentence.
 * A text field of the wrong type reads as empty, while an integer field of the wrong type is
 * refused.
 */
#include "stock/readers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stock/errors.hpp"

namespace kuv {
namespace {

using nlohmann::json;

const char* const kIntRefusal = "Indiquez un entier de 0 à 999 999 999.";
const char* const kTextRefusal = "Texte trop long ou caractère interdit.";

// Returns an empty string when nothing was refused, so input accepted by mistake fails the
// comparison. Any other exception passes through and fails the test.
template <typename F>
std::string refusal_of(F&& read) {
  try {
    read();
  } catch (const Refusal& e) {
    return e.what();
  }
  return "";
}

TEST(ReadIntField, AcceptsWholeNumbersInRange) {
  struct Case {
    const char* name;
    const char* payload;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"zero", R"({"n":0})", 0},
      {"largest", R"({"n":999999999})", 999999999},
      {"ordinary", R"({"n":42})", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_int_field(json::parse(c.payload), "n"), c.expected) << c.name;
  }
}

TEST(ReadIntField, RefusesEverythingElse) {
  // 1.0 and 1e3 are whole numbers, but the parser stores them as floats, so they are refused. The
  // last row has an array in place of the object, which must give the same refusal and not a type
  // error.
  const char* cases[] = {
      R"({"n":1000000000})",
      R"({"n":-1})",
      R"({"n":1.0})",
      R"({"n":2.5})",
      R"({"n":1e3})",
      R"({"n":"5"})",
      R"({"n":true})",
      R"({"n":null})",
      R"({})",
      R"({"n":[1]})",
      R"({"n":18446744073709551615})",
      R"([1])",
  };
  for (const char* payload : cases) {
    EXPECT_EQ(refusal_of([&] { read_int_field(json::parse(payload), "n"); }), kIntRefusal)
        << payload;
  }
}

TEST(ReadTextField, TrimsAndCountsBytes) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  // The limit of 300 bytes applies after trimming: 302 bytes with a blank at each end are
  // accepted.
  const Case cases[] = {
      {"blanks around", "  Savon  ", "Savon"},
      {"unicode spaces around", "\u00a0\u2003Savon\u3000", "Savon"},
      {"trailing next-line trimmed", "Savon\u0085", "Savon"},
      {"vertical tabs trimmed", "\vSavon\v", "Savon"},
      {"inner blanks kept", "Savon de Marseille", "Savon de Marseille"},
      {"300 bytes after trimming", " " + std::string(300, 'a') + " ", std::string(300, 'a')},
      {"150 accented letters are 300 bytes",
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "é";
         return s;
       }()},
      {"absent reads empty", nullptr, ""},
      {"number reads empty", 12, ""},
      {"object reads empty", json::object(), ""},
  };
  for (const auto& c : cases) {
    json payload = json::object();
    // A null value in the table stands for an absent field, so the key is not set at all.
    if (!c.value.is_null()) payload["t"] = c.value;
    EXPECT_EQ(read_text_field(payload, "t"), c.expected) << c.name;
  }
}

TEST(ReadTextField, RefusesLongTextsAndControlCharacters) {
  // 1 + 150 x 2 = 301 bytes in only 151 characters, so a limit counted in characters would let it
  // through.
  std::string accented_301 = "a";
  for (int i = 0; i < 150; ++i) accented_301 += "é";
  // U+0085 is trimmed at the end of a text but refused inside one. The DEL literal is split
  // because the b after it would be read as part of the hex escape.
  const std::string cases[] = {
      std::string(301, 'a'),
      accented_301,
      "a\tb",
      "a\nb",
      "a\x7f"
      "b",
      "a\u0085b",
      "a\u009fb",
      "\x01",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(refusal_of([&] {
                read_text_field(json{{"t", text}}, "t");
              }),
              kTextRefusal)
        << json(text).dump();
  }
}

TEST(ReadRequiredTextField, NamesTheMissingField) {
  for (const json& payload :
       {json::object(), json{{"name", nullptr}}, json{{"name", 3}}, json{{"name", "   "}}}) {
    EXPECT_EQ(refusal_of([&] { read_required_text_field(payload, "name"); }),
              "Champ obligatoire manquant (name).")
        << payload.dump();
  }
  // A forbidden character keeps its own message and is not reported as a missing field.
  EXPECT_EQ(refusal_of([&] {
              read_required_text_field(json{{"op", "a\tb"}}, "op");
            }),
            kTextRefusal);
  EXPECT_EQ(read_required_text_field(json{{"op", " state "}}, "op"), "state");
}

}  // namespace
}  // namespace kuv
