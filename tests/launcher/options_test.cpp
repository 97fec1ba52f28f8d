#include "launcher/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(ParseOptions, ReadsUntilTheFirstStop) {
  struct Case {
    std::vector<std::string> args;
    bool updated;
    int64_t waitPid;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{"--updated", "--wait-pid", "4242"}, true, 4242},
      {{"-updated", "-wait-pid=17"}, true, 17},
      {{"--updated=false", "--wait-pid=0x1F"}, false, 31},
      {{"--updated=T"}, true, 0},
      {{"--wait-pid", "0o17"}, false, 15},
      {{"--wait-pid=0b101"}, false, 5},
      {{"--wait-pid=017"}, false, 15},
      {{"--wait-pid=-3"}, false, -3},
      {{"--wait-pid=1_000"}, false, 0},  // underscores need a prefix
      {{"--wait-pid=0x_10"}, false, 16},
      // stops: a non-option, "--", an unknown option, help, a malformed value
      {{"game.exe", "--updated"}, false, 0},
      {{"--", "--updated"}, false, 0},
      {{"--verbose", "--updated"}, false, 0},
      {{"--wait-pid=5", "-h", "--updated"}, false, 5},
      {{"--help", "--updated"}, false, 0},
      {{"--updated", "--wait-pid=abc", "--wait-pid=9"}, true, 0},
      {{"--updated=maybe", "--wait-pid=9"}, false, 0},
      {{"--wait-pid"}, false, 0},               // needs a value
      {{"---updated"}, false, 0},               // three dashes: bad syntax
      {{"-", "--updated"}, false, 0},           // a lone dash is not an option
      {{"--wait-pid", "--updated"}, false, 0},  // next argument taken, and malformed
      {{"--wait-pid=99999999999999999999"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Options opt = ParseOptions(c.args);
    EXPECT_EQ(opt.updated, c.updated);
    EXPECT_EQ(opt.waitPid, c.waitPid);
  }
}

}  // namespace
}  // namespace launcher
