#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Data/a.mpq", R"("Data/a.mpq")"},   {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"}, {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Данные/файл", "\"Данные/файл\""},  {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"https://a/", "https://b/"}), "[https://a/ https://b/]");
  EXPECT_EQ(ListText({"", ""}), "[ ]");
}

TEST(TrimSpace, TrimsAsciiSpaceOnly) {
  EXPECT_EQ(TrimSpace("  \tx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

}  // namespace
}  // namespace base
