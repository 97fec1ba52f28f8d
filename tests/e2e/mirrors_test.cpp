// A sync from real nginx mirrors of different speeds, with a mirror beside them that accepts
// connections and never answers: the run ends in about the fast mirror's time, and the fast
// mirror does the work.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "build_config.h"
#include "platform/file.h"
#include "support/demo_publisher.h"
#include "support/fake_host.h"
#include "support/nginx_host.h"
#include "support/temp_dir.h"
#include "updater/download_support.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;
using updater::testing::Pattern;

TEST(MirrorsEndToEnd, ASlowAndASilentMirrorBesideAFastOneCostNothing) {
  test::TempDir www;
  test::Publication pub;
  int64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    pub.files.push_back({"Data/s/" + std::to_string(i) + ".bin", Pattern(30'000 + i, i)});
  }
  for (int i = 0; i < 2; ++i) {
    pub.files.push_back({"Data/big" + std::to_string(i) + ".mpq", Pattern(3 << 20, 50 + i)});
  }
  for (const auto& f : pub.files) bytes += static_cast<int64_t>(f.content.size());
  test::Publish(www.path(), pub);

  test::NginxHost fast(www.path(), {.limitRate = 4 << 20});
  test::NginxHost slow(www.path(), {.limitRate = 64 << 10});
  ASSERT_TRUE(fast.ok()) << fast.error();
  ASSERT_TRUE(slow.ok()) << slow.error();
  test::FakeHost silent;
  updater::testing::Fault never;
  never.stallBeforeHeaders = true;
  silent.SetDefault(never);

  // The bad mirrors first, where the rotating start of old would have sent the most work.
  test::TempDir game;
  updater::Config cfg{{silent.base(), slow.base(), fast.base()},
                      buildconfig::manifestPublicKey,
                      game.path().string(),
                      {}};
  cfg.Options.ChunkSize = 1 << 20;
  auto u = updater::New(cfg);
  ASSERT_TRUE(u.ok()) << u.error().text();
  (*u)->waits().downloadPause = [](int) { return 1ms; };
  updater::MirrorPolicy quick = (*u)->mirrorTable().policy();
  quick.silentLeast = 300ms;
  quick.judgeAfter = 500ms;
  (*u)->mirrorTable().SetPolicy(quick);

  const auto started = std::chrono::steady_clock::now();
  auto m = (*u)->FetchManifests(base::Context::Background(), {"manifest.json"});
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto synced = (*u)->Sync(base::Context::Background(), *m, false, nullptr);
  ASSERT_TRUE(synced.err.ok()) << synced.err.text();
  const auto took = std::chrono::steady_clock::now() - started;

  for (const auto& f : pub.files) {
    ASSERT_EQ(*platform::ReadFile(game / f.path), f.content) << f.path;
  }
  // The slow mirror alone would take a minute and a half, each silent request the 30 s stall
  // time-out; the fast one alone takes about a second.
  EXPECT_LT(took, 8s);
  fast.Stop();
  slow.Stop();
  EXPECT_GE(fast.BodyBytesSent("/files/"), bytes * 8 / 10);
  EXPECT_LE(fast.BodyBytesSent("/files/") + slow.BodyBytesSent("/files/"), bytes * 11 / 10);
  const auto summary = (*u)->mirrorTable().Summary();
  std::string all;
  for (const auto& line : summary) all += line + "\n";
  EXPECT_NE(
      all.find("зеркало " + silent.base() + " не отвечает, работа перенесена на " + fast.base()),
      std::string::npos)
      << all;
  // The figures stay for the next run in the game folder.
  EXPECT_TRUE(platform::ReadFile(game / ".launcher" / "mirrors.json").ok());
}

}  // namespace
