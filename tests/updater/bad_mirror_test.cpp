// Downloads over a good mirror and a bad one beside it, in both orders: the run must end in
// about the good mirror's time, with the bad mirror's share of the work moved to the good one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/download_support.h"
#include "updater/sha256.h"
#include "updater/transfer/downloader.h"
#include "updater/transfer/mirror_table.h"
#include "updater/transfer/mirrors.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::Fault;
using testing::Pattern;

constexpr int64_t MiB = 1 << 20;

// Times short enough for a test, in the same proportions as the real ones: a stall time-out
// far beyond what noticing a bad mirror may cost.
MirrorPolicy quickPolicy() {
  MirrorPolicy p;
  p.silentLeast = 400ms;
  p.judgeAfter = 250ms;
  p.benchFirst = 5s;
  p.tick = 10ms;
  return p;
}

Fault slow(int64_t perSecond) {
  Fault f;
  f.bytesPerSecond = perSecond;
  return f;
}

struct GameClient {
  std::vector<FileEntry> entries;
  int64_t bytes = 0;
};

class BadMirrorTest : public ::testing::Test {
 protected:
  BadMirrorTest() {
    opt.ChunkSize = MiB;
    opt.Connections = 4;
    opt.Retries = 4;
    opt.StallTimeout = 5s;
  }

  // Three files of two chunks and a few dozen small ones, on every host given.
  GameClient publish(std::vector<test::FakeHost*> hosts) {
    GameClient c;
    auto put = [&](const std::string& path, const std::string& data) {
      for (auto* h : hosts) h->Put("files/" + path, data);
      c.entries.push_back(Entry(path, data));
      c.bytes += static_cast<int64_t>(data.size());
    };
    for (int i = 0; i < 3; ++i) put("Data/big" + std::to_string(i) + ".mpq", Pattern(2 * MiB, i));
    for (int i = 0; i < 30; ++i)
      put("Data/s/" + std::to_string(i) + ".bin", Pattern(20'000, 10 + i));
    return c;
  }

  struct Outcome {
    base::Error err;
    std::chrono::milliseconds took{0};
  };
  Outcome run(const std::vector<std::string>& bases, const GameClient& c) {
    auto m = NewMirrors(bases);
    EXPECT_TRUE(m.ok());
    m->table().SetPolicy(quickPolicy());
    Downloader d{client, *m, nullptr, opt, [](int) { return std::chrono::nanoseconds(20ms); }};
    const auto start = std::chrono::steady_clock::now();
    Outcome out;
    // A run that cannot end in time fails rather than hanging the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    out.err = d.Download(ctx, dir.path(), "files/", nullptr, nullptr, c.entries);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    summary = m->table().Summary();
    return out;
  }

  net::Client client;
  test::TempDir dir;
  Options opt;
  std::vector<std::string> summary;
};

// Each kind of bad mirror in turn beside a good one, listed before it or after it.
class EveryKindOfBadMirror : public BadMirrorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryKindOfBadMirror, CostsAboutNothing) {
  const bool badFirst = GetParam();
  struct Case {
    std::string name;
    std::optional<Fault> fault;  // empty: a port nothing listens on
    // Some request always meets the fault (the probe, a trial); otherwise the mirror may
    // serve its share rightly.
    bool noticed = true;
  } cases[] = {
      {"slow", slow(100'000)},
      {"silent", testing::StallBeforeHeaders()},
      {"refused", std::nullopt},
      {"trickling", slow(40)},
      {"silent after the headers", testing::StallAfter(0)},
      {"404 for every file", testing::Status(404)},
      {"ranges from offset 0",
       [] {
         Fault f;
         f.rangeFromZero = true;
         return f;
       }(),
       false},
      {"5xx", testing::Status(503)},
  };
  for (const auto& c : cases) {
    {
      SCOPED_TRACE(c.name);
      test::FakeHost good, bad;
      GameClient game = publish({&good, &bad});
      // Fast, but not so fast that the run ends before a bad mirror could be noticed.
      good.SetDefault(slow(2 * MiB));
      if (c.fault) bad.SetDefault(*c.fault);
      const std::string badBase =
          c.fault ? bad.base()
                  : "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
      std::vector<std::string> bases{good.base(), badBase};
      if (badFirst) std::swap(bases[0], bases[1]);

      std::filesystem::remove_all(dir.path());
      std::filesystem::create_directories(dir.path());
      Outcome got = run(bases, game);
      ASSERT_TRUE(got.err.ok()) << got.err.text();
      for (const auto& e : game.entries) {
        ASSERT_EQ(Sha256Hex(*platform::ReadFile(dir / e.Path)), e.SHA256) << e.Path;
      }
      // A stall time-out per task would be many seconds; noticing the mirror costs a few
      // of the policy's fractions of a second, once.
      EXPECT_LT(got.took, 3s);
      // The good mirror did the work; the bad one delivered at most what its first requests
      // brought before they moved. Nothing was fetched twice beyond that.
      // (A mirror whose first chunks are right serves those, and every whole file, rightly.)
      if (c.noticed) {
        EXPECT_GE(good.BytesSent(), game.bytes * 8 / 10);
      }
      // (A chunk that its mirror answers wrongly may be on the way in full before the
      // answer is refused.)
      EXPECT_LE(good.BytesSent() + bad.BytesSent(), game.bytes * 11 / 10 + 2 * MiB);
      // Its first chunk is right: only a request for a later one shows the fault.
      if (!c.noticed && summary.empty()) continue;
      ASSERT_EQ(summary.size(), 1u);
      EXPECT_NE(summary[0].find(badBase), std::string::npos) << summary[0];
      EXPECT_NE(summary[0].find("работа перенесена на " + good.base()), std::string::npos)
          << summary[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BadMirror, EveryKindOfBadMirror, ::testing::Values(true, false),
                         [](const auto& param) {
                           return param.param ? "ListedFirst" : "ListedSecond";
                         });

// A mirror that ignores ranges serves whole files only, and never turns ranges off for the
// mirror beside it: the large files still come in chunks, all from the other mirror.
TEST_F(BadMirrorTest, AMirrorThatIgnoresRangesGetsOnlyWholeFiles) {
  test::FakeHost good, whole;
  GameClient game = publish({&good, &whole});
  whole.SetDefault(testing::IgnoreRange());
  Outcome got = run({whole.base(), good.base()}, game);
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  for (int i = 0; i < 3; ++i) {
    const std::string path = "files/Data/big" + std::to_string(i) + ".mpq";
    int chunksFromGood = 0;
    for (const auto& r : good.Requests(path)) {
      if (r.Header("Range") != "bytes=0-0") ++chunksFromGood;
    }
    // Every chunk from the good mirror; of the other, at most its probe and one attempt that
    // taught the table, each cut off after the headers.
    EXPECT_GE(chunksFromGood, 2) << path;
  }
  EXPECT_TRUE(summary.empty());  // ignoring ranges is no fault
}

// Figures kept in the game folder let the next run start on the mirror that served best and
// skip the one that was blocked; a broken file is a fresh start.
TEST(MirrorFigures, SurviveTheRunAndABrokenFileStartsAfresh) {
  test::TempDir dir;
  const auto file = dir / ".launcher" / "mirrors.json";
  std::filesystem::create_directories(file.parent_path());
  {
    MirrorTable t({"http://a/", "http://b/"});
    t.Failed(1, MirrorFault::kSilent, base::Errorf("зеркало не отвечает"));
    ASSERT_TRUE(t.Save(file).ok());
  }
  MirrorTable next({"http://a/", "http://b/", "http://c/"});
  next.Load(file);
  EXPECT_FALSE(next.Benched(0));
  EXPECT_TRUE(next.Benched(1));
  EXPECT_FALSE(next.Benched(2));
  EXPECT_NE(next.Choose(1000, false), 1);

  for (std::string broken :
       {"", "{", "[]", R"({"version":1,"mirrors":[]})", R"({"version":2,"mirrors":{}})",
        R"({"version":1,"mirrors":{"http://b/":{"seen":"x"}}})"}) {
    SCOPED_TRACE(broken);
    dir.Write(".launcher/mirrors.json", broken);
    MirrorTable fresh({"http://a/", "http://b/"});
    fresh.Load(file);
    EXPECT_FALSE(fresh.Benched(1));
  }
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// A probe that fails or hangs on the first mirror never throws a resume away: the part file
// and its record stay, and only the chunks still missing are fetched, from the other mirror.
TEST_F(BadMirrorTest, AFailedOrHangingProbeKeepsEveryPartFile) {
  struct Case {
    std::string name;
    Fault atFirst;
  } cases[] = {
      {"probe fails", testing::Status(503)},
      {"probe hangs", testing::StallBeforeHeaders()},
  };
  const std::string big = Pattern(4 * MiB, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    test::FakeHost first, second;
    first.Put("files/big.bin", big);
    second.Put("files/big.bin", big);
    first.SetDefault(c.atFirst);
    testing::LeaveParts(dir, "big.bin", big, {true, false, true, false});
    GameClient game;
    game.entries.push_back(Entry("big.bin", big));
    Outcome got = run({first.base(), second.base()}, game);
    ASSERT_TRUE(got.err.ok()) << got.err.text();
    EXPECT_EQ(*platform::ReadFile(dir / "big.bin"), big);
    std::vector<std::string> asked;
    for (const auto& r : second.Requests("files/big.bin")) asked.push_back(r.Header("Range"));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-0", "bytes=1048576-2097151",
                                               "bytes=3145728-4194303"}));
  }

  // When no mirror answers the probe at all, nothing is known: the run fails, and the part
  // file and its record are still there for the next one.
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path());
  test::FakeHost down;
  down.SetDefault(testing::Status(503));
  testing::LeaveParts(dir, "big.bin", big, {true, false, true, false});
  const std::string record = *platform::ReadFile(dir / "big.bin.part.json");
  GameClient game;
  game.entries.push_back(Entry("big.bin", big));
  opt.Retries = 2;
  Outcome got = run({down.base()}, game);
  EXPECT_FALSE(got.err.ok());
  EXPECT_EQ(*platform::ReadFile(dir / "big.bin.part.json"), record);
  EXPECT_TRUE(std::filesystem::exists(dir / "big.bin.part"));
}

}  // namespace
}  // namespace updater
