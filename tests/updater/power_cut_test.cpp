// A power cut at every step of a sync: whatever the disk keeps, the state the next run trusts
// without checking again (the hash cache, the installed list, the resume records) must not
// vouch for bytes that are not there, and that run must end with exactly the manifest's
// folder.

#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "base/fs.h"
#include "download_support.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/hash_cache.h"
#include "updater/manifest/manifest_times.h"
#include "updater/sha256.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Pattern;
using Files = std::map<std::string, std::string>;

std::string readOrEmpty(const fs::path& p) {
  auto data = platform::ReadFile(p);
  return data.ok() ? *data : std::string();
}

// The files below dir, outside the launcher's state folder. A resume record beside a file
// that is in place is left out: a cut between the rename that installs a file and the
// removal of its record leaves it, and it is inert (the next download of that path drops a
// record that does not match).
Files gameFiles(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (!e.is_regular_file() || rel.rfind(".launcher/", 0) == 0) continue;
    if (rel.ends_with(".part.json") && fs::exists(dir / rel.substr(0, rel.size() - 10))) continue;
    out[rel] = readOrEmpty(e.path());
  }
  return out;
}

// The paths where got differs from want, for a message that does not print megabytes.
std::string differences(const Files& got, const Files& want) {
  std::string out;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end())
      out += " missing " + path;
    else if (it->second != bytes)
      out += " wrong " + path;
  }
  for (const auto& [path, bytes] : got) {
    if (!want.count(path)) out += " extra " + path;
  }
  return out;
}

class PowerCutSync : public ::testing::Test {
 protected:
  // Serves files below root on the host and describes them in a manifest.
  Manifest publish(const std::string& root, const Files& files) {
    Manifest m;
    m.FilesRoot = root;
    for (const auto& [path, bytes] : files) {
      host_.Put(root + path, bytes);
      FileEntry e = testing::Entry(path, bytes);
      e.Root = root;
      m.Files.push_back(e);
      known_[e.SHA256] = bytes;
    }
    return m;
  }

  base::Error sync(const fs::path& dir, const Manifest& m, bool oftenSaved = false) {
    auto u = New(Config{{host_.base()}, "", base::PathToUtf8(dir), {}});
    EXPECT_TRUE(u.ok()) << u.error().text();
    (*u)->waits().downloadPause = [](int) { return 1ms; };
    if (oftenSaved) {
      // Slow enough for resume records and cache saves to land while chunks arrive.
      (*u)->waits().cacheSavePeriod = 1ms;
      (*u)->Limiter().SetRate(8 << 20);
    }
    return (*u)->Sync(base::Context::Background(), m, false, nullptr).err;
  }

  // What the state files of a disk would make the next run believe without reading again.
  void expectNothingTrustedIsMissing(const fs::path& dir) {
    for (const auto& [key, entry] : LoadCache(dir).Snapshot()) {
      auto info = platform::Stat(dir / key);
      if (!info.ok() || info->size != entry.Size || info->modTimeNs != entry.ModTime) continue;
      EXPECT_EQ(Sha256Hex(readOrEmpty(dir / key)), entry.SHA256)
          << "the hash cache vouches for " << key;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !name.ends_with(".part.json")) continue;
      auto rec = parsePartMeta(readOrEmpty(e.path()));
      if (!rec || !known_.count(rec->SHA256) || rec->Chunk <= 0) continue;
      const std::string& want = known_[rec->SHA256];
      const std::string part = readOrEmpty(fs::path(e.path()).replace_extension(""));
      auto expectHeld = [&](int64_t from, int64_t n) {
        // A part file too short for the claim makes the downloader drop the record.
        if (from + n > static_cast<int64_t>(part.size())) return;
        EXPECT_EQ(part.compare(static_cast<size_t>(from), static_cast<size_t>(n), want,
                               static_cast<size_t>(from), static_cast<size_t>(n)),
                  0)
            << name << " claims bytes " << from << ".." << from + n << " it does not hold";
      };
      for (size_t i = 0; i < rec->Done.size(); ++i) {
        const int64_t from = static_cast<int64_t>(i) * rec->Chunk;
        if (rec->Done[i]) expectHeld(from, std::min(rec->Chunk, rec->Size - from));
      }
      for (const auto& [idx, n] : rec->Have) expectHeld(idx * rec->Chunk, n);
    }
  }

  test::FakeHost host_;
  std::map<std::string, std::string> known_;  // bytes by digest
};

TEST_F(PowerCutSync, EveryCutLeavesTrustedStateTrueAndTheNextRunFinishes) {
  constexpr int64_t kMiB = 1 << 20;
  const Files v1 = {{"Data/big.mpq", Pattern(8 * kMiB + 300000, 1)},
                    {"small/a.txt", "first a"},
                    {"gone.dat", "dropped by the second version"},
                    {"keep.dat", "the same in every version"}};
  Files v2 = {{"Data/big.mpq", Pattern(8 * kMiB + 300000, 2)},  // two ranged chunks
              {"Data/mid.bin", Pattern(kMiB + kMiB / 2, 3)},    // whole, flushed on its own
              {"Data/rec.bin", Pattern(400000, 4)},             // whole, with a resume record
              {"small/a.txt", "second a"},
              {"small/b.txt", "new b"},
              {"keep.dat", "the same in every version"},
              {"v2only.dat", "dropped by the third version"}};
  const Manifest m1 = publish("v1/", v1);
  const Manifest m2 = publish("v2/", v2);
  v2.erase("v2only.dat");
  const Manifest m3 = publish("v2/", v2);  // the next run's manifest
  const Files& want = v2;

  test::TempDir root;
  const fs::path game = root / "game";
  ASSERT_TRUE(sync(game, m1).ok());
  std::vector<test::PowerCut::Disk> disks;
  {
    test::PowerCut cut(root.path());
    base::Error err = sync(game, m2, true);
    ASSERT_TRUE(err.ok()) << err.text();
    disks = cut.Disks();
  }
  ASSERT_GT(disks.size(), 10u);
  std::cerr << disks.size() << " disks\n";

  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.what);
    test::TempDir after;
    test::PowerCut::Materialise(disk, after.path());
    const fs::path dir = after / "game";
    expectNothingTrustedIsMissing(dir);
    if (!fs::exists(dir)) continue;  // cut before the first run made the folder durable
    base::Error err = sync(dir, m3);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(differences(gameFiles(dir), want), "");
  }
}

// The swap of the launcher's own executable: whatever the disk keeps, the launcher's path
// holds the old build or the new one, whole.
TEST(PowerCutSelfUpdate, EveryCutLeavesAStartableLauncher) {
  test::FakeHost host;
  const std::string fresh = Pattern(200000, 9);  // small: the downloader does not flush it
  host.Put("base/launcher", fresh);
  test::TempDir root;
  root.Write("app/launcher", "old build");
  auto u = New(Config{{host.base() + "base/"}, "", base::PathToUtf8(root / "game"), {}});
  ASSERT_TRUE(u.ok()) << u.error().text();
  (*u)->waits().downloadPause = [](int) { return 1ms; };
  const LauncherInfo info{"2.0.0", "launcher", static_cast<int64_t>(fresh.size()),
                          Sha256Hex(fresh)};

  std::vector<test::PowerCut::Disk> disks;
  {
    test::PowerCut cut(root.path());
    auto got = (*u)->SelfUpdate(base::Context::Background(), info, nullptr, root / "app/launcher");
    ASSERT_TRUE(got.ok()) << got.error().text();
    disks = cut.Disks();
  }
  ASSERT_GT(disks.size(), 2u);
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.what);
    auto it = disk.files.find("app/launcher");
    ASSERT_NE(it, disk.files.end()) << "no launcher";
    EXPECT_TRUE(*it->second.bytes == "old build" || *it->second.bytes == fresh)
        << it->second.bytes->size() << " bytes of neither build";
  }
}

// The remembered manifest times refuse a replayed older manifest: a cut must never lose them.
TEST(PowerCutManifestTimes, EveryCutKeepsTheOldTimeOrTheNew) {
  test::TempDir root;
  const fs::path path = manifestTimesPath(root / "game");
  const base::Time before{63'900'000'000, 5}, after{63'900'000'100, 0};
  ASSERT_TRUE(rememberManifestTime(path, "manifest.json", before).ok());
  std::vector<test::PowerCut::Disk> disks;
  {
    test::PowerCut cut(root.path());
    ASSERT_TRUE(rememberManifestTime(path, "manifest.json", after).ok());
    disks = cut.Disks();
  }
  ASSERT_GT(disks.size(), 2u);
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.what);
    test::TempDir left;
    test::PowerCut::Materialise(disk, left.path());
    const ManifestTimes got = loadManifestTimes(manifestTimesPath(left / "game"));
    ASSERT_EQ(got.count("manifest.json"), 1u) << "the remembered time is lost";
    EXPECT_TRUE(got.at("manifest.json") == before || got.at("manifest.json") == after);
  }
}

}  // namespace
}  // namespace updater
