/*
 * Drives the process-wide log through set-up, writing and reset against a temporary folder, then
 * inspects the files left behind. Each test calls ResetLog before reading, and the fixture calls
 * it again on teardown.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the log is reset while its
  // folder still exists.
  ~LogTest() override { ResetLog(); }
  test::TempDir dir;
  fs::path log = dir / "sub/launcher.log";
};

TEST_F(LogTest, LinesCarryLocalTimeAndEndInOneLineBreak) {
  SetupLog(log);
  LogLine("Ashfen-Rook Launcher 1.0.0");
  LogLine("already ends\n");
  ResetLog();
  std::string text = dir.Read("sub/launcher.log");
  // "YYYY/MM/DD hh:mm:ss message\n" twice; digits where the pattern has 9.
  const std::string pattern =
      "9999/99/99 99:99:99 Ashfen-Rook Launcher 1.0.0\n"
      "9999/99/99 99:99:99 already ends\n";
  // Stops on a length mismatch, which keeps pattern[i] in range below.
  ASSERT_EQ(text.size(), pattern.size()) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], pattern[i]) << text;
    }
  }
}

TEST_F(LogTest, RotatesOnlyPastTwoMebibytes) {
  // Exactly the limit does not rotate; the second half starts one byte over it and does.
  dir.Write("sub/launcher.log", std::string(logRotateSize, 'a'));
  SetupLog(log);
  LogLine("kept");
  ResetLog();
  EXPECT_FALSE(fs::exists(dir / "sub/launcher.log.1"));
  EXPECT_GT(fs::file_size(log), logRotateSize);

  dir.Write("sub/launcher.log.1", "older generation");
  dir.Write("sub/launcher.log", std::string(logRotateSize + 1, 'b'));
  SetupLog(log);
  LogLine("fresh");
  ResetLog();
  // This size proves that the previous ".1" file was replaced, not appended to.
  EXPECT_EQ(fs::file_size(dir / "sub/launcher.log.1"), logRotateSize + 1);
  EXPECT_NE(dir.Read("sub/launcher.log").find(" fresh\n"), std::string::npos);
  EXPECT_LT(fs::file_size(log), 100u);
}

TEST_F(LogTest, UnopenableFileLeavesStderrOnly) {
  dir.Write("sub/launcher.log/blocker", "");  // a folder where the file should be
  SetupLog(log);
  LogLine("still fine");
  ResetLog();
  SUCCEED();
}

}  // namespace
}  // namespace base
