/*
 * Drives an Updater against a fake host and a temporary game folder, from the options it is built
 * with to a complete Sync. A Sync takes the folder lock, removes what the manifests have retired,
 * scans the rest, downloads what differs and records the installed paths. The tests follow that
 * order through the files left in the folder, the progress reports and the connections made to the
 * host. Two files under .launcher carry state from one run to the next: installed.json, which
 * lists the paths placed so far, and cache.json, which spares files from being hashed again.
 */
#include "updater/sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/hash_cache.h"
#include "updater/sha256.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(New, NormalisesOptionsAndSizesTheConnectionPool) {
  struct Case {
    int connections, want, wantIdle;
  };
  // Zero and negative counts become 8, and anything above 64 is cut to 64. The idle pool is twice
  // the result: 5 connections give 10, and 100 give 64 and then 128.
  const Case cases[] = {{0, 8, 16}, {-3, 8, 16}, {5, 5, 10}, {64, 64, 128}, {100, 64, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    Config cfg{{"http://127.0.0.1:1/"}, "", "/game", {}};
    cfg.Options.Connections = c.connections;
    // 512 KiB does not survive: the configuration comes out with 8 MiB.
    cfg.Options.ChunkSize = 512 << 10;
    auto u = New(cfg);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ((*u)->config().Options.Connections, c.want);
    EXPECT_EQ((*u)->config().Options.ChunkSize, 8 << 20);
    // Retries and the stall timeout were not set here, so these are the values New fills in.
    EXPECT_EQ((*u)->config().Options.Retries, 6);
    EXPECT_EQ((*u)->config().Options.StallTimeout, 30s);
    EXPECT_EQ((*u)->clientOptions().maxIdleConnections, c.wantIdle);
    EXPECT_EQ((*u)->clientOptions().connectTimeout, 15s);
    EXPECT_EQ((*u)->clientOptions().requestTimeout, 0ms);
  }
}

TEST(New, PassesMirrorAndKeyErrorsOn) {
  struct Case {
    std::vector<std::string> mirrors;
    std::string key, want;
  };
  // Blank mirrors are dropped before counting, so a list of " " and "" fails like an empty one. A
  // mirror with text that is not a valid address is named in the error.
  const Case cases[] = {
      {{" ", ""}, "", "не задан ни один адрес хостинга"},
      {{"http://a b/"}, "", "неверный адрес зеркала \"http://a b/\""},
  };
  for (const auto& c : cases) {
    auto u = New(Config{c.mirrors, c.key, "/game", {}});
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text(), c.want);
  }
  auto badKey = New(Config{{"http://127.0.0.1:1/"}, "not a key", "/game", {}});
  ASSERT_FALSE(badKey.ok());
  // Compared with what ParsePublicKey itself reports, so New has to pass the message on unchanged.
  EXPECT_EQ(badKey.error().text(), ParsePublicKey("not a key").error().text());
}

TEST(InstalledList, LoadKeepsOnlyValidPaths) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::vector<std::string> want;
  };
  // Broken JSON, an object and null all load as an empty list instead of an error. In the mixed
  // case a bad element is dropped by itself: non-strings, paths that climb or are absolute, and
  // those with a "." part, a colon or a backslash. "a.dat" and "A.DAT" both stay, since loading
  // does not merge spellings.
  const Case cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"broken", "[\"a.dat\"", {}},
      {"object", R"({"a.dat":1})", {}},
      {"null", "null", {}},
      {"mixed",
       R"(["a.dat", 5, null, "../up.dat", "/abs.dat", "c/./d", "d:x", "x\\y", "Sub/b.dat", "A.DAT"])",
       {"a.dat", "Sub/b.dat", "A.DAT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / c.name;
    if (c.content) dir.Write(c.name, *c.content);
    EXPECT_EQ(loadList(p), c.want);
  }
}

TEST(InstalledList, SaveKeepsFirstSpellingAndWritesNullWhenEmpty) {
  test::TempDir dir;
  const fs::path p = dir / "state/sub/installed.json";  // parents are created
  // Five paths become three: the comparison ignores case beyond ASCII too, so "ä.txt" repeats
  // "Ä.txt". The first spelling and the order are kept.
  ASSERT_TRUE(saveList(p, {"Data/A.mpq", "b.dat", "data/a.MPQ", "Ä.txt", "ä.txt"}).ok());
  EXPECT_EQ(dir.Read("state/sub/installed.json"), R"(["Data/A.mpq","b.dat","Ä.txt"])");
  // The list is written under a temporary name first, which must not remain after a successful
  // save.
  EXPECT_FALSE(fs::exists(dir / "state/sub/installed.json.tmp"));
  EXPECT_EQ(loadList(p), (std::vector<std::string>{"Data/A.mpq", "b.dat", "Ä.txt"}));

  // "null" loads back as an empty list, so an empty save can be read again.
  ASSERT_TRUE(saveList(p, {}).ok());
  EXPECT_EQ(dir.Read("state/sub/installed.json"), "null");
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    auto u = New(Config{{host_.base()}, "", game_.path().string(), {}});
    // The check does not end the constructor, because ASSERT macros cannot return from one.
    EXPECT_TRUE(u.ok()) << u.error().text();
    up_ = std::move(*u);
    // Keeps retries from slowing down the tests in which the host has no such file.
    up_->waits().fetchPause = [](int) { return 1ms; };
    up_->waits().downloadPause = [](int) { return 1ms; };
  }

  // A manifest entry for content, written into the game folder when onDisk.
  FileEntry entry(const std::string& path, std::string_view content, bool onDisk) {
    if (onDisk) game_.Write(path, content);
    return FileEntry{path, static_cast<int64_t>(content.size()), Sha256Hex(content), false,
                     "files/"};
  }

  Updater::SyncResult sync(const Manifest& m,
                           const base::Context& ctx = base::Context::Background()) {
    // Each run starts with an empty list, so the counts and positions checked later belong to the
    // latest sync.
    reports_.clear();
    return up_->Sync(ctx, m, false, [this](const Progress& p) {
      // Reports can come from threads other than the test's, so they are added under the lock; the
      // tests read them after Sync has returned.
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    });
  }

  std::string installed() const { return game_.Read(".launcher/installed.json"); }
  bool exists(std::string_view rel) const { return fs::exists(game_ / rel); }

  // A file in use cannot be removed on every system; a non-empty folder in its place
  // fails the removal the same way everywhere.
  void occupy(std::string_view rel) { game_.Write(std::string(rel) + "/inside", "x"); }

  test::FakeHost host_;
  test::TempDir game_;
  std::unique_ptr<Updater> up_;
  std::mutex mu_;
  std::vector<Progress> reports_;
};

TEST_F(SyncTest, MatchingFolderReportsDoneAndRecordsTheManifest) {
  Manifest m;
  m.Files = {entry("a.dat", "alpha", true), entry("Dir/b.dat", "beta", true),
             entry("empty.dat", "", true)};
  auto [n, err] = sync(m);
  ASSERT_TRUE(err.ok()) << err.text();
  // The first value is the number of files that needed fetching, which is 0 when the folder
  // already matches.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(installed(), R"(["a.dat","Dir/b.dat","empty.dat"])");

  ASSERT_FALSE(reports_.empty());
  // The last report is the closing one and is checked separately below. During the scan the
  // remaining time is unknown, which is reported as -1.
  for (size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].Phase, Phase::kScan);
    EXPECT_EQ(reports_[i].FilesTotal, 3);
    EXPECT_EQ(reports_[i].ETA, -1);
  }
  EXPECT_EQ(reports_.front().Done, 0);
  // The last scan report covers 5 bytes of "alpha", 4 of "beta" and none of the empty file.
  EXPECT_EQ(reports_[reports_.size() - 2].Done, 9);
  const Progress& done = reports_.back();
  EXPECT_EQ(done.Phase, Phase::kDone);
  EXPECT_EQ(done.File, "");
  EXPECT_EQ(done.FilesDone, 3);
  EXPECT_EQ(done.FilesTotal, 3);
  // The closing report carries file counts and no byte figures, and its ETA is 0, not the -1 of
  // the scan.
  EXPECT_EQ(done.Done + done.Total + done.Speed + done.ETA, 0);

  // The hashes were remembered: the next run reads nothing and reports "done" alone.
  auto [again, err2] = sync(m);
  ASSERT_TRUE(err2.ok()) << err2.text();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].Phase, Phase::kDone);
  // Neither run had anything to download, so the host was never contacted.
  EXPECT_EQ(host_.Connections(), 0);
}

// On Windows a manifest path the system cannot hold is named in the error before anything
// in the folder changes, rather than failing later on the file system's own message.
TEST_F(SyncTest, NameWindowsCannotHoldIsReportedByNameBeforeAnyChange) {
  if (!platform::kWindowsFileNames)
    GTEST_SKIP() << "file names follow the Windows rules only there";
  Manifest m;
  // AUX is a device name that Windows reserves even with an extension, so the second path cannot
  // be created there. The first is valid and shows that one bad name refuses the whole manifest.
  m.Files = {entry("a.dat", "alpha", false), entry("Scripts/AUX.lua", "x", false)};
  m.Delete = {"old.dat"};
  game_.Write("old.dat", "old");
  auto [n, err] = sync(m);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("путь \"Scripts/AUX.lua\" нельзя создать в Windows"), std::string::npos)
      << err.text();
  // old.dat is on the delete list, so its survival shows that names are checked before anything is
  // removed.
  EXPECT_TRUE(exists("old.dat"));
  EXPECT_EQ(host_.Connections(), 0);
}

TEST_F(SyncTest, RemovesWhatTheManifestsRetired) {
  // Earlier runs placed these; the new manifest keeps only keep.dat (in another spelling).
  game_.Write(".launcher/installed.json",
              R"(["old.dat","KEEP.dat","gone.dat","../outside.dat","sub/ro.dat"])");
  entry("old.dat", "o", true);
  // An unfinished download leaves these two files beside its target; they have to go when the path
  // is retired.
  game_.Write("old.dat.part", "p");
  game_.Write("old.dat.part.json", "{}");
  entry("sub/ro.dat", "r", true);
  // A read-only mark must not protect a retired file. It is tested once through the installed list
  // and once through the delete list.
  ASSERT_TRUE(platform::SetReadOnly(game_ / "sub/ro.dat").ok());
  entry("listed-delete.dat", "d", true);
  entry("ro-delete.dat", "d", true);
  ASSERT_TRUE(platform::SetReadOnly(game_ / "ro-delete.dat").ok());
  test::TempDir other;  // a sibling of the game folder that nothing may touch
  other.Write("outside.dat", "mine");

  Manifest m;
  // One file appears as "KEEP.dat" in the record, "keep.dat" here and "Keep.dat" in the delete
  // list. Paths are compared without regard to case, or the run would delete a file the manifest
  // wants.
  m.Files = {entry("keep.dat", "k", true)};
  // A path that is listed and retired at once stays: otherwise every run would fetch it again.
  m.Delete = {"listed-delete.dat", "ro-delete.dat", "never-there.dat", "../outside.dat",
              "Keep.dat"};
  auto [n, err] = sync(m);
  // Names that are absent from the folder, or that lead out of it, are passed over without failing
  // the run.
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, 0);
  for (const char* gone : {"old.dat", "old.dat.part", "old.dat.part.json", "sub/ro.dat",
                           "listed-delete.dat", "ro-delete.dat"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(exists("keep.dat"));
  EXPECT_EQ(other.Read("outside.dat"), "mine");
  // After a success the record holds the manifest's files alone, in the manifest's spelling.
  EXPECT_EQ(installed(), R"(["keep.dat"])");
}

TEST_F(SyncTest, EmptyManifestRemovesEverythingInstalledAndRecordsNull) {
  game_.Write(".launcher/installed.json", R"(["a.dat","b/c.dat"])");
  entry("a.dat", "a", true);
  entry("b/c.dat", "c", true);
  auto [n, err] = sync(Manifest{});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(exists("a.dat"));
  EXPECT_FALSE(exists("b/c.dat"));
  EXPECT_EQ(installed(), "null");
  // With no files there is nothing to scan, so the closing report is the single one.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].FilesDone, 0);
}

TEST_F(SyncTest, FileThatCannotBeRemovedStopsTheRun) {
  const std::string before = R"(["old.dat"])";
  game_.Write(".launcher/installed.json", before);
  entry("old.dat", "o", true);
  entry("first.dat", "f", true);
  occupy("Busy.dat");
  Manifest m;
  m.Files = {entry("a.dat", "a", true)};
  // The order matters: first.dat goes, Busy.dat fails, and old.dat shows that the run stopped
  // there.
  m.Delete = {"first.dat", "Busy.dat", "old.dat"};

  auto [n, err] = sync(m);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      err.text().rfind("не удалось удалить устаревший файл Busy.dat (игра запущена?): remove ", 0),
      0u)
      << err.text();
  EXPECT_FALSE(exists("first.dat"));  // removed before the failing one
  EXPECT_TRUE(exists("old.dat"));
  // The record is left as it was, so the next run still knows that old.dat was placed by the
  // launcher.
  EXPECT_EQ(installed(), before);
  // Removal comes before the scan, so a failure here ends the run before any progress is reported.
  EXPECT_TRUE(reports_.empty());

  // The same for a file that only the installed-files list names.
  fs::remove(game_ / "old.dat");
  occupy("old.dat");
  m.Delete.clear();
  err = sync(m).err;
  ASSERT_FALSE(err.ok());
  // The wording differs from the delete list's message, which tells the two sources apart.
  EXPECT_EQ(err.text().rfind("не удалось удалить old.dat (игра запущена?): remove ", 0), 0u)
      << err.text();
  EXPECT_EQ(installed(), before);
}

TEST_F(SyncTest, AFolderOnTheDeleteListThatStillHoldsFilesSaysSo) {
  game_.Write("Папка/inside.dat", "x");
  Manifest m;
  m.Delete = {"Папка"};
  auto err = sync(m).err;
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      err.text().rfind("не удалось удалить устаревший файл Папка (игра запущена?): remove ", 0), 0u)
      << err.text();
  // Not a refused access, which the page would put down to a busy file or missing rights.
  EXPECT_FALSE(base::Is(err, base::ErrPermission)) << err.text();
  EXPECT_TRUE(exists("Папка/inside.dat"));
  // Emptied, it goes like a file.
  fs::remove(game_ / "Папка/inside.dat");
  // Removal is not recursive, so the folder can go once nothing is left inside it.
  EXPECT_TRUE(sync(m).err.ok());
  EXPECT_FALSE(exists("Папка"));
}

TEST_F(SyncTest, RefusesAMissingOrUnusableGameFolder) {
  // An empty game folder is accepted by New and refused when work starts, by Sync and Pending
  // alike.
  auto none = New(Config{{host_.base()}, "", "", {}});
  auto [n, err] = (*none)->Sync(base::Context::Background(), Manifest{}, false, nullptr);
  EXPECT_EQ(err.text(), "не выбрана папка игры");
  EXPECT_FALSE((*none)->Pending(base::Context::Background(), Manifest{}).ok());

  game_.Write("file", "x");
  // The parent of this path is a regular file, so creating the folder fails on any system.
  auto blocked = New(Config{{host_.base()}, "", (game_ / "file/game").string(), {}});
  err = (*blocked)->Sync(base::Context::Background(), Manifest{}, false, nullptr).err;
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("нет доступа к папке игры: mkdir ", 0), 0u) << err.text();
}

TEST_F(SyncTest, SecondSyncOfAFolderWaitsBrieflyThenSaysSoAndTouchesNothing) {
  game_.Write(".launcher/installed.json", R"(["old.dat"])");
  entry("old.dat", "o", true);
  Manifest m;
  m.Files = {entry("a.dat", "a", true)};
  // The test itself holds the lock file that Sync takes, standing in for another process.
  auto other = platform::FileLock::TryLock(game_ / ".launcher/sync.lock");
  ASSERT_TRUE(other.ok()) << other.error().text();

  // Shortens the wait so that the refusal comes quickly.
  up_->waits().folderLockWait = 20ms;
  auto [n, err] = sync(m);
  EXPECT_EQ(err.text(), "папку игры уже обновляет другой процесс");
  EXPECT_TRUE(base::Is(err, platform::ErrLocked));
  // The record retires old.dat, so a run that went ahead without the lock would have deleted it.
  EXPECT_TRUE(exists("old.dat"));
  EXPECT_EQ(installed(), R"(["old.dat"])");
  EXPECT_TRUE(reports_.empty());
  // Nor does a count write the cache meanwhile.
  ASSERT_TRUE(up_->Pending(base::Context::Background(), m).ok());
  EXPECT_FALSE(exists(".launcher/cache.json"));

  // A holder that finishes within the wait is waited for.
  up_->waits().folderLockWait = 10s;
  // Assigning an empty FileLock releases the held one after 100ms, far inside the 10s that Sync
  // now waits.
  std::jthread finishing([&] {
    std::this_thread::sleep_for(100ms);
    *other = platform::FileLock();
  });
  err = sync(m).err;
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(exists("old.dat"));
}

TEST_F(SyncTest, TheFolderLockIsReleasedOnEveryWayOut) {
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Manifest hashing;
  hashing.Files = {entry("a.dat", "needs hashing", true)};
  Manifest blocked;
  occupy("busy.dat");
  blocked.Delete = {"busy.dat"};
  struct Case {
    const char* name;
    const Manifest& m;
    const base::Context& ctx;
    bool ok;
  };
  // The cancelled case has to come first: the successful one remembers the hash of a.dat, and then
  // there would be nothing left to hash.
  const Case cases[] = {{"cancelled", hashing, cancelled, false},
                        {"done", hashing, base::Context::Background(), true},
                        {"failed", blocked, base::Context::Background(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync(c.m, c.ctx).err.ok(), c.ok);
    // The lock taken here is a temporary and is released at the end of the statement, so the next
    // case finds the folder free.
    EXPECT_TRUE(platform::FileLock::TryLock(game_ / ".launcher/sync.lock").ok());
  }
}

TEST_F(SyncTest, CancelledScanKeepsTheUnionRecord) {
  game_.Write(".launcher/installed.json", R"(["old.dat","A.dat"])");
  Manifest m;
  m.Files = {entry("a.dat", "needs hashing", true), entry("b.dat", "b", false)};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [n, err] = sync(m, ctx);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.SameAs(base::ErrCanceled)) << err.text();
  // Old and new paths are joined before the scan, so an interrupted run forgets no file it may
  // have to remove later. "a.dat" merges into the recorded "A.dat", and b.dat is added at the end.
  EXPECT_EQ(installed(), R"(["old.dat","A.dat","b.dat"])");
  // The cache is written even when the run is cancelled, so hashes finished by then are not lost.
  EXPECT_TRUE(exists(".launcher/cache.json"));
}

TEST_F(SyncTest, PendingCountsWithoutTouchingTheFolder) {
  Manifest m;
  m.Files = {entry("a.dat", "alpha", false), entry("empty.dat", "", false),
             entry("b/c.dat", "gamma!", false)};
  // The folder does not exist yet: every file counts as missing, and counting must not create it.
  auto away = New(Config{{host_.base()}, "", (game_ / "not/yet").string(), {}});
  auto p = (*away)->Pending(base::Context::Background(), m);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->files, 3);
  // 5 bytes of "alpha", none of the empty file and 6 of "gamma!".
  EXPECT_EQ(p->bytes, 11);
  EXPECT_FALSE(exists("not"));

  // In a real folder, what it hashed is remembered for the next Sync, and nothing is
  // removed or recorded.
  game_.Write(".launcher/installed.json", R"(["stale.dat"])");
  entry("stale.dat", "s", true);
  entry("a.dat", "alpha", true);
  p = up_->Pending(base::Context::Background(), m);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // a.dat now matches, which leaves empty.dat and b/c.dat with 0 + 6 bytes.
  EXPECT_EQ(p->files, 2);
  EXPECT_EQ(p->bytes, 6);
  EXPECT_TRUE(exists("stale.dat"));
  EXPECT_EQ(installed(), R"(["stale.dat"])");
  // Loading the cache afresh from disk shows that Pending saved it.
  EXPECT_EQ(LoadCache(game_.path()).Snapshot().count("a.dat"), 1u);
}

// --- The download path ---

TEST_F(SyncTest, DownloadsWhatDiffersAndRecordsIt) {
  host_.Put("files/a.dat", "alpha");
  host_.Put("files/sub/b.dat", "new beta");
  Manifest m;
  m.FilesRoot = "files/";
  m.Files = {entry("a.dat", "alpha", false), entry("sub/b.dat", "new beta", false),
             entry("c.dat", "gamma", true)};
  // "old beta" is as long as "new beta", so the file is recognised as different by its hash, not
  // its size.
  game_.Write("sub/b.dat", "old beta");
  auto [n, err] = sync(m);
  ASSERT_TRUE(err.ok()) << err.text();
  // a.dat is missing and sub/b.dat differs, while c.dat already matches and is not fetched.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(game_.Read("a.dat"), "alpha");
  EXPECT_EQ(game_.Read("sub/b.dat"), "new beta");
  EXPECT_EQ(installed(), R"(["a.dat","sub/b.dat","c.dat"])");
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().Phase, Phase::kDone);

  // Installed files went into the cache: nothing is hashed or fetched the next time.
  const int hits = host_.Hits("files/a.dat");
  auto [again, err2] = sync(m);
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_EQ(again, 0);
  ASSERT_EQ(reports_.size(), 1u);
  // The count from before the second run is the reference, so the check does not depend on how
  // many requests the first download took.
  EXPECT_EQ(host_.Hits("files/a.dat"), hits);
}

TEST_F(SyncTest, FailedDownloadKeepsOldAndNewPathsUntilASuccess) {
  game_.Write(".launcher/installed.json", R"(["old.dat"])");
  entry("old.dat", "o", true);
  host_.Put("files/a.dat", "alpha");  // b.dat is not on the host yet
  Manifest m;
  m.FilesRoot = "files/";
  m.Files = {entry("a.dat", "alpha", false), entry("b.dat", "beta", false)};

  auto [n, err] = sync(m);
  EXPECT_FALSE(err.ok());
  // The number counts the files that needed fetching, not those that arrived: b.dat failed and is
  // still included.
  EXPECT_EQ(n, 2);
  // Both new paths are recorded although one failed, and the old one stays until a run succeeds.
  EXPECT_EQ(installed(), R"(["old.dat","a.dat","b.dat"])");

  host_.Put("files/b.dat", "beta");
  err = sync(m).err;
  ASSERT_TRUE(err.ok()) << err.text();
  // Now that the run has succeeded, the record shrinks to the manifest's own files.
  EXPECT_EQ(installed(), R"(["a.dat","b.dat"])");
}

// The cache vouches for what was verified, not for what another program wrote over it
// between the install and the cache's save.
TEST_F(SyncTest, CacheNeverVouchesForAFileChangedAfterItsInstall) {
  host_.Put("files/a.dat", "alpha");
  Manifest m;
  m.FilesRoot = "files/";
  m.Files = {entry("a.dat", "alpha", false)};
  bool changed = false;
  // Sync is called directly because the callback itself has to overwrite the file, in the moment
  // between its install and the final save.
  auto [n, err] = up_->Sync(base::Context::Background(), m, false, [&](const Progress& p) {
    // The downloader's last report comes before the run's final save.
    if (p.Phase == Phase::kDone && !changed && exists("a.dat")) {
      game_.Write("a.dat", "ALPHA");  // same size, a later time
      changed = true;
    }
  });
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(changed);
  auto [again, err2] = sync(m);
  ASSERT_TRUE(err2.ok()) << err2.text();
  // The new time no longer fits the cached record, so the file is hashed again, found wrong and
  // fetched.
  EXPECT_EQ(again, 1);
  EXPECT_EQ(game_.Read("a.dat"), "alpha");
}

TEST_F(SyncTest, SavesTheCacheWhileADownloadRuns) {
  up_->waits().cacheSavePeriod = 5ms;
  host_.Put("files/a.dat", "alpha");
  host_.Put("files/b.dat", "beta");
  test::FakeHost::Fault stall;
  // b.dat never answers, which keeps the run open until the watcher cancels it.
  stall.stallBeforeHeaders = true;
  host_.Inject("files/b.dat", stall);
  Manifest m;
  m.FilesRoot = "files/";
  m.Files = {entry("a.dat", "alpha", false), entry("b.dat", "beta", false)};

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool saved = false;
  // Polls the cache on disk from a second thread, since sync blocks this one until the context is
  // cancelled.
  std::jthread watcher([&] {
    // a.dat is installed while b.dat hangs; only a periodic save can show it on disk now.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(saved = LoadCache(game_.path()).Snapshot().count("a.dat") == 1) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    // Runs after the deadline as well, so the test ends even if no periodic save appears.
    cancel();
  });
  auto [n, err] = sync(m, ctx);
  // saved is written by the watcher, so it may be read only after the join.
  watcher.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();
  EXPECT_EQ(game_.Read("a.dat"), "alpha");
  // A cancelled download leaves both paths on record, including b.dat, which never arrived.
  EXPECT_EQ(installed(), R"(["a.dat","b.dat"])");
}

}  // namespace
}  // namespace updater
