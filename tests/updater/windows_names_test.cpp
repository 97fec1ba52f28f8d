/*
 * Runs a table of paths through CheckWindowsName and compares each result with the error fragment
 * stored beside the path. An empty fragment means the path must be accepted; otherwise the error
 * must hold both that fragment and a phrase common to all refusals.
 */
#include "updater/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace updater {
namespace {

TEST(CheckWindowsName, RefusesWhatWindowsCannotCreate) {
  struct Case {
    std::string path;
    std::string want;  // a fragment of the error; empty: allowed
  };
  // Near misses sit beside refusals: COM0 and LPT10.txt pass while lpt1 and Com7.dat fail, so a
  // device name must match whole, in either case, before the first dot.
  const Case cases[] = {
      {"Data/ok.txt", ""},
      {"Документы/Прочти меня.txt", ""},
      {"CONSOLE.txt", ""},
      {"COM0", ""},
      {"LPT10.txt", ""},
      {".hidden", ""},
      {"a..b", ""},
      {"what?.txt", "< > : \" | ? *"},
      {"pipe|name", "< > : \" | ? *"},
      {"Data/<x>", "< > : \" | ? *"},
      {"quo\"te", "< > : \" | ? *"},
      {"star*", "< > : \" | ? *"},
      {"tab\there", "управляющий символ"},
      {"trailing.", "кончается точкой или пробелом"},
      {"sp /x.txt", "\"sp \" кончается точкой или пробелом"},
      {"AUX.lua", "\"AUX.lua\" — имя устройства"},
      {"Data/con", "имя устройства"},
      {"nul.tar.gz", "имя устройства"},
      {"Com7.dat", "имя устройства"},
      {"lpt1", "имя устройства"},
      {"PRN .txt", "имя устройства"},
      {"COM\xc2\xb9.txt", "имя устройства"},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), "длина 201 символов"},
      {std::string(100, 'a') + "/" + std::string(99, 'a'), ""},
      // Two UTF-16 units each: 100 of them are already 200.
      {[] {
         std::string s;
         // 101 copies are 404 UTF-8 bytes but 202 UTF-16 units, so the expected 202 rules out
         // counting bytes or code points.
         for (int i = 0; i < 101; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }(),
       "длина 202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = CheckWindowsName(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      continue;
    }
    // A wrongly accepted path ends the whole test here, leaving later cases unrun.
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("нельзя создать в Windows"), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace updater
