/*
 * Pins down the JSON helpers in both directions. Encoding is compared byte for byte, covering
 * number form, escapes, key order and indentation. Parsing is checked for strictness, and its
 * results then feed the lookups by key and the typed field reads, where a failed read must leave
 * the caller's default alone.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(EncodeJson, NumbersInShortestForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain digits run up to 1e20 and down to 0.000001; one power of ten further on either side,
  // 1e21 and 1e-7, switches to an exponent.
  const Case cases[] = {{0, "0"},
                        {2.5, "2.5"},
                        {10, "10"},
                        {0.1, "0.1"},
                        {-3, "-3"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {1e-7, "1e-7"},
                        {0.000001, "0.000001"},
                        {123456.75, "123456.75"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJson(Json(c.in)), c.want);
  }
}

TEST(EncodeJson, EscapesMarkupCharactersInTexts) {
  Json v = {{"a<b>&c", "<script>&amp;"}};
  EXPECT_EQ(EncodeJson(v), R"({"a\u003cb\u003e\u0026c":"\u003cscript\u003e\u0026amp;"})");
  EXPECT_EQ(EncodeJson(Json("C:\\Games\\Ашфен")), R"("C:\\Games\\Ашфен")");
  // The three bytes are UTF-8 for U+2028, a line separator, which comes out escaped although the
  // Cyrillic text above stays raw.
  EXPECT_EQ(EncodeJson(Json("x\xE2\x80\xA8y")), R"("x\u2028y")");
}

TEST(EncodeJson, IndentedKeepsKeyOrderAndHasNoFinalLineBreak) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({true, nullptr});
  v["e"] = Json::array();
  v["o"] = Json::object();
  EXPECT_EQ(EncodeJson(v, 2),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(EncodeJson(v), R"({"z":1,"a":[true,null],"e":[],"o":{}})");
}

TEST(ParseJson, RejectsBrokenDocuments) {
  // The last case is a complete object followed by more text, so parsing must consume the whole
  // input; surrounding blanks are fine.
  for (std::string_view bad : {"", "{", "{\"a\":1,}", "[1 2]", "nul", "{} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJson(bad).ok());
  }
  EXPECT_TRUE(ParseJson(" {\"a\": [1, 2.5, \"x\"]} ").ok());
}

TEST(FindKey, PrefersExactMatchThenIgnoresCase) {
  auto v = *ParseJson(R"({"Mirrors": 1, "mirrors": 2, "GAMEDIR": 3})");
  // The exact key wins although "Mirrors" stands earlier in the object.
  EXPECT_EQ(*FindKey(v, "mirrors"), 2);
  EXPECT_EQ(*FindKey(v, "MIRRORS"), 1);  // the first that matches without case
  EXPECT_EQ(*FindKey(v, "gameDir"), 3);
  EXPECT_EQ(FindKey(v, "other"), nullptr);
  EXPECT_EQ(FindKey(Json::array(), "a"), nullptr);
}

TEST(ReadField, WrongTypeLeavesTheValueAndReportsIt) {
  auto v = *ParseJson(
      R"({"n": "8", "f": 8.5, "i": 8.0, "big": 18446744073709551615, "ok": 7,
          "null": null, "b": 1, "s": 5, "d": 3})");
  // Starts at 1, a value no field holds for it, so a failed read that still wrote would show. 8.0
  // is refused despite being whole, and "big" is 2^64-1, above the int64_t maximum.
  int64_t n = 1;
  EXPECT_FALSE(ReadField(v, "n", n));
  EXPECT_FALSE(ReadField(v, "f", n));
  EXPECT_FALSE(ReadField(v, "i", n));
  EXPECT_FALSE(ReadField(v, "big", n));
  EXPECT_EQ(n, 1);
  // Null and missing keys count as success and keep the default.
  EXPECT_TRUE(ReadField(v, "null", n));
  EXPECT_TRUE(ReadField(v, "missing", n));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(ReadField(v, "ok", n));
  EXPECT_EQ(n, 7);
  bool b = true;
  EXPECT_FALSE(ReadField(v, "b", b));
  std::string s = "keep";
  EXPECT_FALSE(ReadField(v, "s", s));
  EXPECT_EQ(s, "keep");
  double d = 0;
  // An integer is accepted for a double, though not the reverse.
  EXPECT_TRUE(ReadField(v, "d", d));
  EXPECT_EQ(d, 3);
}

}  // namespace
}  // namespace base
