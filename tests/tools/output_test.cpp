/*
 * Checks the text that the output helpers give a terminal user: sizes, durations, the progress bar
 * and the plain progress text. The two helpers below measure a bar by structure and by code
 * points, so the width test can try many widths without spelling out each line. Exact fragments
 * are then compared at widths 200 and 100.
 */
#include "tools/output.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xD0 >> 5 is 6, so two bytes; a stray continuation byte such
    // as 0xB8 matches nothing and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must precede the inner loop, which reads up to s[i + n - 1].
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

size_t columns(std::string_view s) {
  size_t n = 0;
  // Continuation bytes add nothing, so the three-byte "…" counts as one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Output, FormatsBytesAndDurations) {
  struct Case {
    int64_t bytes;
    std::string_view want;
  };
  const Case bytes[] = {{0, "0 Б"},
                        {1023, "1023 Б"},
                        {1536, "1.5 КиБ"},
                        {5 << 20, "5.0 МиБ"},
                        {int64_t{3} << 30, "3.00 ГиБ"},
                        {-5, "0 Б"}};
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(formatDuration(-1), "");
  // A started second counts as a whole one.
  EXPECT_EQ(formatDuration(0.2), "0:01");
  EXPECT_EQ(formatDuration(725), "12:05");
  EXPECT_EQ(formatDuration(3723), "1:02:03");
}

// A terminal line that wraps breaks the in-place redraw, and a name cut inside a letter
// prints garbage, so every width must give whole code points within the width.
TEST(Output, ProgressBarFitsTheWidthAndKeepsTheEndOfLongNames) {
  // Half of 1 GiB is done; the other 512 MiB at 5.5 MiB/s takes about 93 seconds, shown as 1:33.
  updater::Progress p{updater::Phase::kDownload,
                      "Data/Текстуры высокого качества/Очень длинное имя файла.blp",
                      512 << 20,
                      1 << 30,
                      3,
                      51,
                      5.5 * (1 << 20),
                      93};
  for (int width : {10, 40, 79, 100, 200}) {
    SCOPED_TRACE(width);
    std::string line = progressBar(p, width);
    EXPECT_LE(columns(line), static_cast<size_t>(width));
    EXPECT_TRUE(validUtf8(line)) << "cut inside a letter: " << line;
  }
  std::string wide = progressBar(p, 200);
  EXPECT_NE(wide.find("загрузка  50%"), std::string::npos) << wide;
  EXPECT_NE(wide.find("0.50/1.00 ГиБ"), std::string::npos) << wide;
  EXPECT_NE(wide.find("ещё 1:33"), std::string::npos) << wide;
  EXPECT_TRUE(wide.ends_with(p.File)) << wide;
  std::string narrow = progressBar(p, 100);
  EXPECT_TRUE(narrow.ends_with("имя файла.blp")) << narrow;
  EXPECT_NE(narrow.find("…"), std::string::npos) << narrow;
}

// A manifest path with escape sequences is shown, not obeyed.
TEST(Output, ProgressEscapesControlCharactersInNames) {
  updater::Progress p{updater::Phase::kDownload, "Data/\x1b[2J.mpq", 1, 2, 0, 1, 0, -1};
  EXPECT_EQ(progressText(p).find('\x1b'), std::string::npos) << progressText(p);
  EXPECT_EQ(progressBar(p, 100).find('\x1b'), std::string::npos) << progressBar(p, 100);
}

}  // namespace
}  // namespace tools
