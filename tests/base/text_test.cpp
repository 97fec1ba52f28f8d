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

// A hostile host names a file or a news item with escape sequences: printed raw they would
// clear the screen, move the cursor or retitle the terminal.
TEST(Printable, EscapesControlCharacters) {
  struct Case {
    std::string in, want, wantKeepingLines;
  };
  const Case cases[] = {
      {"Data/Текстуры/a b.blp", "Data/Текстуры/a b.blp", "Data/Текстуры/a b.blp"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m", "csi\\u009b31m"},  // the one-character CSI
      {"del\x7f\rcr", "del\\x7f\\x0dcr", "del\\x7f\\x0dcr"},
      {"line\nnext\tcell", "line\\x0anext\\x09cell", "line\nnext\tcell"},
      {"bad\xff\xc3", "bad\\xff\\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Printable(c.in), c.want);
    EXPECT_EQ(Printable(c.in, true), c.wantKeepingLines);
  }
}

}  // namespace
}  // namespace base
