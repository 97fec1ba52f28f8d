// The settings file under a power cut at every step of a save.

#include <gtest/gtest.h>

#include "launcher/settings.h"
#include "support/power_cut.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

// The second save is recorded, then each recorded disk is rebuilt in a fresh folder and loaded the
// way a launcher would load it.
TEST(SettingsPowerCut, EveryCutLeavesTheOldOrTheNewSettingsWhole) {
  Settings before;
  before.GameDir = "/games/old";
  before.Connections = 4;
  Settings after = before;
  after.GameDir = "/games/new";
  after.SpeedLimitMB = 3;

  test::TempDir home;
  std::vector<test::PowerCut::Disk> disks;
  {
    test::ScopedConfigHome configHome{home.path()};
    ASSERT_TRUE(saveSettings(before).ok());
    before = loadSettings();  // as loading normalises them
    // The recorder is created after the first save, so a complete old file is already in place
    // when the recorded save begins.
    test::PowerCut cut(home.path());
    ASSERT_TRUE(saveSettings(after).ok());
    disks = cut.Disks();
    after = loadSettings();
  }
  // Without this lower bound an empty recording would skip the loop and the test would pass having
  // checked nothing.
  ASSERT_GT(disks.size(), 2u);
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.what);
    test::TempDir left;
    test::PowerCut::Materialise(disk, left.path());
    test::ScopedConfigHome configHome{left.path()};
    const Settings got = loadSettings();
    EXPECT_TRUE(got == before || got == after) << got.GameDir;
  }
}

}  // namespace
}  // namespace launcher
