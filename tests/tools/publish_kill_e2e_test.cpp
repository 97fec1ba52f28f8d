// A publication stopped at any moment, by SIGKILL or Ctrl-C, against a real nginx: every
// manifest on the host keeps describing bytes the host serves, so a player's sync at that
// moment installs the old build or the new one, never a mix and never an error.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "build_config.h"
#include "platform/file.h"
#include "support/demo_publisher.h"
#include "support/nginx_host.h"
#include "tool_fixture.h"
#include "updater/manifest/manifest.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

using Build = std::map<std::string, std::string>;  // path -> content

// Everything a game folder holds outside the launcher's state.
Build folderFiles(const fs::path& dir) {
  Build out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".launcher") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = readFile(it->path());
  }
  return out;
}

class PublishKillTest : public ToolTest {
 protected:
  const std::string key_ = ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem";

  void writeBuild(const fs::path& dir, const Build& b) {
    fs::remove_all(dir);
    for (const auto& [rel, data] : b) {
      fs::create_directories((dir / rel).parent_path());
      ASSERT_TRUE(platform::WriteFile(dir / rel, data).ok());
    }
  }

  std::vector<std::string> publishArgs(const fs::path& client, const std::string& name,
                                       const fs::path& host = {}) {
    const fs::path to = host.empty() ? www() : host;
    return {"publish", "--client", client.string(), "--host", to.string(), "--name", name,
            "--key",   key_,       "--build",       name};
  }

  // A sync of dir from the manifest name with the demo key, plain lines.
  Ran syncInto(const fs::path& dir, const std::string& name) {
    return run({"sync", "--game-dir", dir.string(), "--mirror", base(), "--manifest", name,
                "--public-key", demoPublicKey, "--stall-timeout", "5"});
  }
};

TEST_F(PublishKillTest, EveryKillLeavesAnInstallableHost) {
  // Large files take most of a publication's time; small ones many steps. v2 changes some,
  // drops some, adds some and keeps the rest.
  Build v1, v2;
  for (int i = 0; i < 3; ++i) {
    v1[fmt::format("Data/big{}.bin", i)] = content(static_cast<char>('A' + i), 5 * MiB + i);
  }
  for (int i = 0; i < 40; ++i) {
    v1[fmt::format("Data/small/{:02}.txt", i)] = content(static_cast<char>('a' + i % 26), 3000 + i);
  }
  v2 = v1;
  v2["Data/big1.bin"] = content('Z', 5 * MiB + 77);
  for (int i = 0; i < 40; i += 3) v2[fmt::format("Data/small/{:02}.txt", i)] += "v2";
  v2.erase("Data/small/01.txt");
  v2.erase("Data/big2.bin");
  v2["Data/new/added.txt"] = "only in v2";
  // The test edition beside the main one: v2 with a twist, under a name of its own.
  Build test = v2;
  test["Data/small/05.txt"] = "test edition";
  const fs::path c1 = tmp_ / "v1", c2 = tmp_ / "v2", ct = tmp_ / "test";
  writeBuild(c1, v1);
  writeBuild(c2, v2);
  writeBuild(ct, test);

  // How long a publication of one build over the other takes here and now, on a host of
  // its own: the shorter of two, as a slow outlier would let most rounds end before the kill.
  const fs::path scratch = tmp_ / "scratch";
  ASSERT_EQ(run(publishArgs(c1, "manifest.json", scratch)).status, 0);
  auto publishTime = std::chrono::steady_clock::duration::max();
  for (const fs::path* c : {&c2, &c1}) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(publishArgs(*c, "manifest.json", scratch)).status, 0);
    publishTime = std::min(publishTime, std::chrono::steady_clock::now() - start);
  }
  fs::remove_all(scratch);

  // v1 published and installed once; that folder is the player who has the first build.
  Ran pub1 = run(publishArgs(c1, "manifest.json"));
  ASSERT_EQ(pub1.status, 0) << pub1.err;
  const fs::path installed = tmp_ / "installed-v1";
  ASSERT_EQ(syncInto(installed, "manifest.json").status, 0);
  ASSERT_EQ(folderFiles(installed), v1);

  // Kill moments spread over a whole publication (tens of milliseconds: a poll's granularity
  // would leave a handful of moments).
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(publishTime);
  RecordProperty("span_us", std::to_string(span.count()));
  std::mt19937 rng(27);
  std::uniform_int_distribution<int64_t> moment(0, span.count());
  struct Round {
    std::string name;
    const fs::path* client;
    int signal;
  };
  std::vector<Round> rounds;
  for (int i = 0; i < 16; ++i) rounds.push_back({"manifest.json", &c2, SIGKILL});
  for (int i = 0; i < 4; ++i) rounds.push_back({"manifest.json", &c2, SIGINT});
  for (int i = 0; i < 6; ++i) rounds.push_back({"manifest-test.json", &ct, SIGKILL});

  int completed = 0, cut = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    SCOPED_TRACE(fmt::format("round {} ({}, signal {})", i, r.name, r.signal));
    // The main edition alternates between the builds, so each round replaces one with the
    // other.
    const bool hostHasV2 = filesRootOf(www() / "manifest.json") != "" &&
                           readFile(www() / "manifest.json").find("big2.bin") == std::string::npos;
    const fs::path& client = (r.name == "manifest.json" && hostHasV2) ? c1 : *r.client;
    ToolRun pub(publishArgs(client, r.name), tmp_.path());
    // The moment to stop it, not a wait for anything: an ended run stays a zombie until
    // reaped, so its pid cannot be anyone else's.
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    auto status = pub.Wait(0ms);
    if (!status) {
      kill(pub.pid(), r.signal);
      status = pub.Wait(20s);
      ASSERT_TRUE(status.has_value());
      ++cut;
    }
    if (*status == 0) ++completed;
    // An interrupt stops the publication with its message or comes too late to stop it;
    // one before the tool watches for them (its first milliseconds) ends it by the signal.
    if (r.signal == SIGINT && *status == 130) {
      EXPECT_NE(pub.err().find("манифест не изменён"), std::string::npos) << pub.err();
    } else if (r.signal == SIGINT) {
      EXPECT_TRUE(*status == 0 || *status == -1) << *status << " " << pub.err();
    }

    // The player with the first build and a fresh install: each ends with one build exactly.
    const fs::path player = tmp_ / "player";
    fs::remove_all(player);
    fs::copy(installed, player, fs::copy_options::recursive);
    const fs::path fresh = tmp_ / "fresh";
    fs::remove_all(fresh);
    for (const fs::path* dir : {&player, &fresh}) {
      Ran s = syncInto(*dir, "manifest.json");
      ASSERT_EQ(s.status, 0) << s.err;
      Build got = folderFiles(*dir);
      EXPECT_TRUE(got == v1 || got == v2) << dir->string() << ": neither build";
    }
    if (fs::exists(www() / "manifest-test.json")) {
      fs::remove_all(fresh);
      Ran s = syncInto(fresh, "manifest-test.json");
      ASSERT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(folderFiles(fresh), test);
    }
  }
  RecordProperty("cut", cut);
  RecordProperty("completed", completed);
  // On a loaded machine publications take longer or shorter than the one measured; many
  // must still be cut, or the test proves nothing.
  EXPECT_GE(cut, static_cast<int>(rounds.size()) / 4) << "the publications ended before the kills";

  // A last publication of each edition completes, and players reach the second build.
  Ran last = run(publishArgs(c2, "manifest.json"));
  ASSERT_EQ(last.status, 0) << last.err;
  Ran lastTest = run(publishArgs(ct, "manifest-test.json"));
  ASSERT_EQ(lastTest.status, 0) << lastTest.err;
  ASSERT_EQ(syncInto(installed, "manifest.json").status, 0);
  EXPECT_EQ(folderFiles(installed), v2);

  // The clean-up takes what the killed publications left and what no manifest names, and
  // the host still serves both editions.
  Ran clean = run({"clean", "--host", www().string(), "--grace", "0"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("манифестов на хостинге 2"), std::string::npos) << clean.out;
  int releases = 0;
  for (const auto& e : fs::directory_iterator(www() / "files")) releases += e.is_directory();
  EXPECT_EQ(releases, 2) << clean.out;
  Ran check = run({"check-mirror", "--mirror", base(), "--manifest", "manifest.json", "--manifest",
                   "manifest-test.json", "--public-key", demoPublicKey, "--full"});
  EXPECT_EQ(check.status, 0) << check.err;
  const fs::path again = tmp_ / "again";
  ASSERT_EQ(syncInto(again, "manifest.json").status, 0);
  EXPECT_EQ(folderFiles(again), v2);
}

// A host folder written by the older tool (contents right under files/, replaced in place)
// takes a new publication with no step by hand, and a launcher that fetched the old manifest
// before it still gets every file that manifest names.
TEST_F(PublishKillTest, OldLayoutHostKeepsServingTheOldManifest) {
  test::Publication old;
  old.files = {{"Data/a.dat", content('a', 70000)}, {"Data/b.dat", "b1"}, {"c.txt", "c"}};
  const std::string oldText = test::Publish(www(), old);
  const fs::path installed = tmp_ / "installed";
  ASSERT_EQ(syncInto(installed, "manifest.json").status, 0);

  writeBuild(client(), {{"Data/a.dat", content('a', 70000)}, {"Data/b.dat", "b2"}, {"d.txt", "d"}});
  Ran pub = run(publishArgs(client(), "manifest.json"));
  ASSERT_EQ(pub.status, 0) << pub.err;
  EXPECT_NE(pub.out.find("размещено 2, уже были на хостинге 1"), std::string::npos) << pub.out;
  EXPECT_EQ(readFile(www() / "files/Data/b.dat"), "b1");
  EXPECT_EQ(readFile(www() / "files/c.txt"), "c");

  // What an old launcher asks for: the manifest it holds, then each of its files.
  ASSERT_TRUE(platform::WriteFile(www() / "held.json", oldText).ok());
  Ran held = run({"check-mirror", "--mirror", base(), "--manifest", "held.json", "--public-key", "",
                  "--full"});
  EXPECT_EQ(held.status, 0) << held.err;
  fs::remove(www() / "held.json");

  ASSERT_EQ(syncInto(installed, "manifest.json").status, 0);
  EXPECT_EQ(folderFiles(installed),
            (Build{{"Data/a.dat", content('a', 70000)}, {"Data/b.dat", "b2"}, {"d.txt", "d"}}));

  // Within the grace period the old files stay; after it, the clean-up removes them.
  Ran early = run({"clean", "--host", www().string(), "--grace", "1"});
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_TRUE(fs::exists(www() / "files/c.txt"));
  Ran late = run({"clean", "--host", www().string(), "--grace", "0"});
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_FALSE(fs::exists(www() / "files/c.txt"));
  EXPECT_FALSE(fs::exists(www() / "files/Data/b.dat"));
  const fs::path fresh = tmp_ / "fresh";
  ASSERT_EQ(syncInto(fresh, "manifest.json").status, 0);
  EXPECT_EQ(folderFiles(fresh), folderFiles(installed));
}

}  // namespace
