/*
 * Pins down how settings pass between memory and settings.json: what loading accepts, how values
 * are brought into range, the exact bytes saved and how the speed limit becomes bytes per second.
 * The fixture points the configuration folder at a temporary one, so a test can plant a file there
 * and load it, or save and read the bytes back. Loading falls back to defaults instead of failing,
 * while saving reports its error.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: configHome and file are both initialised from home.
class SettingsTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedConfigHome configHome{home.path()};
  fs::path file = home / "AshfenRookLauncher/settings.json";
  void WriteFile(std::string_view text) { home.Write("AshfenRookLauncher/settings.json", text); }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  Settings s = loadSettings();
  EXPECT_EQ(s.GameDir, exeDir().string());
  EXPECT_EQ(s.Edition, "full");
  EXPECT_EQ(s.Connections, 8);
  EXPECT_EQ(s.SpeedLimitMB, 0);
  EXPECT_TRUE(s.AutoUpdate);
  EXPECT_FALSE(s.CloseOnPlay);
  EXPECT_TRUE(s.ClearCache);
  EXPECT_TRUE(s.WriteRealmlist);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(SettingsTest, LoadTakesWhatItCanAndNeverWrites) {
  // Keys match in any letter case, a null or a value of the wrong type costs only its own field,
  // and an unknown key is ignored.
  WriteFile(R"({"GAMEDIR": "/games/ar", "edition": "FULL", "connections": "8",
               "speedLimitMB": 0.5, "autoupdate": false, "closeOnPlay": null,
               "clearCache": false, "unknown": 1})");
  Settings s = loadSettings();
  EXPECT_EQ(s.GameDir, "/games/ar");
  EXPECT_EQ(s.Edition, "full");  // unknown ids fall back to the first edition
  EXPECT_EQ(s.Connections, 8);   // a string: that field keeps its default
  EXPECT_EQ(s.SpeedLimitMB, 0.5);
  EXPECT_FALSE(s.AutoUpdate);
  EXPECT_FALSE(s.CloseOnPlay);
  EXPECT_FALSE(s.ClearCache);
  EXPECT_TRUE(s.WriteRealmlist);
  // These are the file's first 12 characters as planted. A file written by saveSettings starts
  // with a line break after the brace and spells the key gameDir, so a rewrite would show.
  EXPECT_EQ(home.Read("AshfenRookLauncher/settings.json").substr(0, 12), "{\"GAMEDIR\": ");

  // The array is valid JSON but not an object, and the last text lacks only its closing brace.
  // Nothing is salvaged from it, not even the readable gameDir.
  for (std::string_view broken : {"not json", "[1,2]", "{\"gameDir\": \"/x\""}) {
    SCOPED_TRACE(broken);
    WriteFile(broken);
    EXPECT_EQ(loadSettings(), normalized(defaultSettings()));
  }
}

TEST_F(SettingsTest, NormalisedRanges) {
  struct Case {
    int64_t connections, wantConnections;
    double limit, wantLimit;
  };
  // Zero or fewer connections become the default 8, 1 to 32 stay, and more are cut to 32, so -5
  // gives 8 and 33 gives 32. A negative limit becomes 0, and a large one has no ceiling here.
  const Case cases[] = {{0, 8, -1, 0},      {-5, 8, 0.5, 0.5},  {1, 1, 0, 0},
                        {32, 32, 100, 100}, {33, 32, 2.5, 2.5}, {100, 32, 1e9, 1e9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    Settings s;
    s.Connections = c.connections;
    s.SpeedLimitMB = c.limit;
    Settings n = normalized(s);
    EXPECT_EQ(n.Connections, c.wantConnections);
    EXPECT_EQ(n.SpeedLimitMB, c.wantLimit);
    EXPECT_EQ(n.GameDir, exeDir().string());
    EXPECT_EQ(n.Edition, "full");
  }
  Settings relative;
  // A folder that is set is kept as typed, neither trimmed nor made absolute; only an unset one
  // becomes the program's folder.
  relative.GameDir = " games ";
  EXPECT_EQ(normalized(relative).GameDir, " games ");
}

TEST_F(SettingsTest, SavedFileHasExactBytes) {
  Settings s;
  s.GameDir = R"(C:\Games\<Ashfen> & Rook)";
  s.Edition = "full";
  s.Connections = 12;
  s.SpeedLimitMB = 2.5;
  s.CloseOnPlay = true;
  ASSERT_TRUE(saveSettings(s).ok());
  EXPECT_EQ(home.Read("AshfenRookLauncher/settings.json"),
            "{\n"
            "  \"gameDir\": \"C:\\\\Games\\\\\\u003cAshfen\\u003e \\u0026 Rook\",\n"
            "  \"edition\": \"full\",\n"
            "  \"connections\": 12,\n"
            "  \"speedLimitMB\": 2.5,\n"
            "  \"autoUpdate\": true,\n"
            "  \"closeOnPlay\": true,\n"
            "  \"clearCache\": true,\n"
            "  \"writeRealmlist\": true\n"
            "}");
  EXPECT_EQ(loadSettings(), s);
  // A whole number is written without a fraction. The comma in the sought text rules out "10.0".
  s.SpeedLimitMB = 10;
  ASSERT_TRUE(saveSettings(s).ok());
  EXPECT_NE(home.Read("AshfenRookLauncher/settings.json").find("\"speedLimitMB\": 10,"),
            std::string::npos);
}

TEST_F(SettingsTest, SaveReportsAFolderThatCannotBeMade) {
  home.Write("AshfenRookLauncher", "a file where the folder should be");
  EXPECT_FALSE(saveSettings(Settings{}).ok());
}

// One unit is 1048576 bytes, so 0.5 gives 524288. A product too large for int64_t comes back as
// its minimum instead of being cut to the maximum.
TEST(BytesPerSecond, ConvertsAndOverflowsToNoLimit) {
  EXPECT_EQ(bytesPerSecond(0), 0);
  EXPECT_EQ(bytesPerSecond(0.5), 524288);
  EXPECT_EQ(bytesPerSecond(2.5), 2621440);
  EXPECT_EQ(bytesPerSecond(1e-7), 0);  // truncated toward zero
  EXPECT_EQ(bytesPerSecond(1e13), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(bytesPerSecond(1e300), std::numeric_limits<int64_t>::min());
  // The largest whole number that still fits: (2^43 - 1) * 2^20 = 2^63 - 1048576.
  EXPECT_EQ(bytesPerSecond(8796093022207.0), 9223372036853727232);
}

}  // namespace
}  // namespace launcher
