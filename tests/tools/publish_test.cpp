// publish, sign, clean and check-mirror in process, on temporary host folders.

#include "tools/publish.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "tools/check_mirror.h"
#include "tools/clean.h"
#include "tools/host_layout.h"
#include "updater/delta/block_map.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Most tests here set up real client and host folders under one temporary directory, run
// RunPublish or RunClean on them, and judge the result by the returned report and by reading the
// host back. The fixture builds the job and parses the published manifest, whose FilesRoot leads
// to the files of that release. Where a test publishes twice, the second run depends on what the
// first left on the host. The date rule is tested as a plain function, and the mirror check runs
// against a fake host.
const base::Context bg = base::Context::Background();

class PublishTest : public ::testing::Test {
 protected:
  fs::path host() const { return tmp_ / "host"; }
  fs::path client() const { return tmp_ / "client"; }

  PublishJob job(std::vector<std::string> deletes = {}) const {
    PublishJob j;
    j.Client = client();
    j.Host = host();
    j.Name = "manifest.json";
    j.Delete = std::move(deletes);
    return j;
  }
  // The empty signature and key fit job(), which sets no signing key. A manifest that does not
  // parse fails the test but still returns an empty one, so the caller runs on.
  updater::Manifest hostManifest(const std::string& name = "manifest.json") const {
    auto m = updater::ParseManifest(tmp_.Read("host/" + name), "", "");
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : updater::Manifest{};
  }
  // Hard links to one file share an inode number, so equal results for two paths on the host show
  // a link and not a copy.
  static int64_t inode(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : -1;
  }

  test::TempDir tmp_;
};

TEST_F(PublishTest, RefusesDeleteEntriesThatAreFoldersAndNamesWindowsCannotHold) {
  struct Case {
    std::vector<std::string> files;  // the client
    std::vector<std::string> deletes;
    std::string want;  // a fragment of the error
  };
  // "data" and "Data/A.txt" differ from the client's paths only in letter case and must still be
  // refused, as Windows names ignore case. The last path is 150 + 1 + 60 = 211 characters long,
  // the number its error must quote.
  const Case cases[] = {
      {{"Data/a.txt"}, {"Data"}, "--delete \"Data\": это папка клиента"},
      {{"Data/a.txt"},
       {"data"},
       "--delete \"data\": это папка, в ней лежит файл клиента \"Data/a.txt\""},
      {{"Data/a.txt"}, {"Data/A.txt"}, "--delete \"Data/A.txt\": это файл клиента \"Data/a.txt\""},
      {{"Old/x.txt", "a.txt"}, {"Old"}, "в прежнем манифесте в ней файл \"Old/x.txt\""},
      {{"what?.txt"}, {}, "путь \"what?.txt\" нельзя создать в Windows"},
      {{"pipe|name"}, {}, "\"pipe|name\" нельзя создать в Windows"},
      {{"Scripts/AUX.lua"}, {}, "\"AUX.lua\" — имя устройства"},
      {{"trailing."}, {}, "\"trailing.\" кончается точкой или пробелом"},
      {{"sp /x.txt"}, {}, "\"sp \" кончается точкой или пробелом"},
      {{std::string(150, 'd') + "/" + std::string(60, 'f')}, {}, "длина 211 символов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both folders go, so that no row sees the client files or the manifest of the row before.
    fs::remove_all(client());
    fs::remove_all(host());
    // A row with a folder to drop publishes it first, then the client without it.
    const bool dropped = c.want.find("прежнем") != std::string::npos;
    for (const auto& f : c.files) tmp_.Write("client/" + f, "x");
    if (dropped) {
      ASSERT_TRUE(RunPublish(bg, job()).ok());
      // From here only the manifest already on the host can tell that "Old" was a folder.
      fs::remove_all(client() / "Old");
    } else {
      // The directory iterators below throw on a folder that does not exist.
      fs::create_directories(host());
    }
    // Read gives an empty string for a missing file, so the comparison after the run also covers
    // hosts with no manifest yet.
    const std::string before = tmp_.Read("host/manifest.json");
    // The count is recursive, so a stray temporary file or an empty release folder left by the
    // refused run shows up too.
    const auto entries =
        std::distance(fs::recursive_directory_iterator(host()), fs::recursive_directory_iterator());
    auto r = RunPublish(bg, job(c.deletes));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("на хостинге ничего не изменено"), std::string::npos);
    EXPECT_EQ(tmp_.Read("host/manifest.json"), before);
    EXPECT_EQ(
        std::distance(fs::recursive_directory_iterator(host()), fs::recursive_directory_iterator()),
        entries);
  }
  // A file the client no longer has is what the list is for.
  fs::remove_all(client());
  tmp_.Write("client/Data/a.txt", "x");
  auto ok = RunPublish(bg, job({"Data/gone.txt"}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
}

// The host's manifest is dated ahead of this machine's clock (it came from a machine whose
// clock ran ahead): the new one must still be later, or every launcher would refuse it.
TEST_F(PublishTest, GeneratedGoesBeyondTheHostsManifestWhateverTheClockSays) {
  tmp_.Write("client/a.txt", "a");
  tmp_.Write("host/manifest.json",
             R"({"format":1,"generated":"2099-05-01T10:00:00+02:00","files":[]})");
  auto r = RunPublish(bg, job());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // 10:00:00+02:00 is 08:00:00Z, and one second more gives 08:00:01Z.
  EXPECT_EQ(hostManifest().Generated, *base::ParseRFC3339("2099-05-01T08:00:01Z"));
  ASSERT_FALSE(r->Notes.empty());
  EXPECT_NE(r->Notes.back().find("часы этой машины отстают"), std::string::npos) << r->Notes.back();
}

TEST(NextGenerated, IsTheLaterOfNowAndThePreviousTimePlusASecond) {
  auto t = [](std::string_view s) { return *base::ParseRFC3339(s); };
  // The fraction checks that the result is in whole seconds: with no manifest before, 12:00:00.6
  // must give 12:00:00.
  const auto now = ToSystem(t("2027-01-03T12:00:00.6Z"));
  struct Case {
    std::string_view previous;  // empty: no manifest before
    std::string_view want;
    bool behind;
  };
  // The clock counts as behind only past a small lead: a previous time of 12:00:02 gives 12:00:03
  // without the flag, while 12:00:03 gives 12:00:04 with it. 15:00:00+03:00 is 12:00:00Z, so
  // offsets must be resolved before comparing.
  const Case cases[] = {
      {"", "2027-01-03T12:00:00Z", false},
      {"2026-12-31T00:00:00Z", "2027-01-03T12:00:00Z", false},
      // Publications in quick succession: ahead by themselves, not by a clock.
      {"2027-01-03T12:00:00Z", "2027-01-03T12:00:01Z", false},
      {"2027-01-03T12:00:02Z", "2027-01-03T12:00:03Z", false},
      {"2027-01-03T12:00:03Z", "2027-01-03T12:00:04Z", true},
      {"2027-01-03T15:00:00+03:00", "2027-01-03T12:00:01Z", false},
      {"2099-01-01T00:00:00.9Z", "2099-01-01T00:00:01Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    // Starts as the opposite of the expected value, so a call that leaves it unset fails in either
    // case.
    bool behind = !c.behind;
    base::Time got = NextGenerated(c.previous.empty() ? base::Time{} : t(c.previous), now, behind);
    EXPECT_EQ(FormatRFC3339(got), c.want);
    EXPECT_EQ(behind, c.behind);
  }
}

// A content already in the release before is linked, not copied, but only when it still has
// the manifest's bytes.
TEST_F(PublishTest, LinksUnchangedContentOnlyWhenItsHashHolds) {
  tmp_.Write("client/same.txt", "same");
  tmp_.Write("client/spoilt.txt", "good");
  tmp_.Write("client/changed.txt", "v1");
  ASSERT_TRUE(RunPublish(bg, job()).ok());
  const std::string root1 = hostManifest().FilesRoot;
  // "evil" is as long as "good", so a check of the size alone would not notice the change.
  tmp_.Write("host/" + root1 + "spoilt.txt", "evil");  // changed on the host since
  tmp_.Write("client/changed.txt", "v2");
  auto r = RunPublish(bg, job());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string root2 = hostManifest().FilesRoot;
  ASSERT_NE(root1, root2);
  // Placed are spoilt.txt, whose old copy no longer matches, and changed.txt; only same.txt is
  // reused.
  EXPECT_EQ(r->Placed, 2);
  EXPECT_EQ(r->Reused, 1);
  EXPECT_EQ(inode(host() / (root1 + "same.txt")), inode(host() / (root2 + "same.txt")));
  EXPECT_EQ(tmp_.Read("host/" + root2 + "spoilt.txt"), "good");
  EXPECT_EQ(tmp_.Read("host/" + root2 + "changed.txt"), "v2");
  // The earlier release keeps its own bytes, for launchers still working from the earlier
  // manifest.
  EXPECT_EQ(tmp_.Read("host/" + root1 + "changed.txt"), "v1");
  // Drops the 6 characters of "files/" and the final slash: "files/r20260101-000000-abcdef/" has
  // 30, and substr(6, 23) leaves "r20260101-000000-abcdef".
  EXPECT_EQ(IsReleaseName(root2.substr(6, root2.size() - 7)), true) << root2;
  EXPECT_EQ(RootBase(root2), "files/");
}

TEST_F(PublishTest, CleanWaitsForTheGraceThenRemovesWhatNoManifestNames) {
  const std::string big1(5 << 20, '1'), big2(5 << 20, '2');
  tmp_.Write("client/big.bin", big1);
  tmp_.Write("client/keep.txt", "keep");
  tmp_.Write("client/gone.txt", "gone");
  ASSERT_TRUE(RunPublish(bg, job()).ok());
  const std::string root1 = hostManifest().FilesRoot;
  tmp_.Write("client/big.bin", big2);
  fs::remove(client() / "gone.txt");
  ASSERT_TRUE(RunPublish(bg, job()).ok());
  const std::string root2 = hostManifest().FilesRoot;
  // What a killed publication leaves: a release folder no manifest points at.
  tmp_.Write("host/files/r20260101-000000-abcdef/x.txt", "orphan");
  // Beside the content folders, files of the operator's own stay whatever their age.
  tmp_.Write("host/news.json", R"({"items":[]})");
  const std::string oldMap = updater::BlockMapPath(updater::Sha256Hex(big1));
  const std::string newMap = updater::BlockMapPath(updater::Sha256Hex(big2));
  ASSERT_TRUE(fs::exists(host() / oldMap));

  // Now is taken after both publications, so everything on the host is far younger than the
  // one-hour grace.
  CleanJob c{host(), 1h, false, std::chrono::system_clock::now()};
  auto early = RunClean(bg, c);
  ASSERT_TRUE(early.ok()) << early.error().text();
  EXPECT_TRUE(early->Removed.empty()) << early->Removed.front();
  EXPECT_GT(early->Waiting, 0);
  EXPECT_EQ(early->Manifests, (std::vector<std::string>{"manifest.json"}));

  // Moving the job's clock two hours on passes the grace without waiting or touching file times.
  c.Now += 2h;
  c.DryRun = true;
  auto dry = RunClean(bg, c);
  ASSERT_TRUE(dry.ok()) << dry.error().text();
  // The order counts in this comparison. gone.txt has no entry of its own because it goes with the
  // whole of root1.
  const std::vector<std::string> want{oldMap, "files/r20260101-000000-abcdef/", root1};
  EXPECT_EQ(dry->Removed, want);
  EXPECT_TRUE(fs::exists(host() / root1));

  c.DryRun = false;
  auto late = RunClean(bg, c);
  ASSERT_TRUE(late.ok()) << late.error().text();
  // The real run must remove exactly what the dry run announced.
  EXPECT_EQ(late->Removed, want);
  EXPECT_FALSE(fs::exists(host() / root1));
  EXPECT_FALSE(fs::exists(host() / oldMap));
  EXPECT_TRUE(fs::exists(host() / newMap));
  // An unchanged file may be a hard link shared with root1, so removing that release must leave
  // the bytes reachable here.
  EXPECT_EQ(tmp_.Read("host/" + root2 + "keep.txt"), "keep");
  EXPECT_EQ(tmp_.Read("host/" + root2 + "big.bin"), big2);
  EXPECT_TRUE(fs::exists(host() / "news.json"));

  // A ledger names only files roots a manifest could give: nothing outside the host is looked at.
  tmp_.Write("outside/precious.txt", "mine");
  // From the host, this root leads to the folder just written beside it. The date is long past the
  // grace, so age cannot be what spares it.
  tmp_.Write("host/.ashfen-roots.json", R"({"../outside/":"2000-01-01T00:00:00Z"})");
  auto ledger = RunClean(bg, c);
  ASSERT_TRUE(ledger.ok()) << ledger.error().text();
  EXPECT_TRUE(ledger->Removed.empty());
  EXPECT_EQ(tmp_.Read("outside/precious.txt"), "mine");

  // A manifest that cannot be read might name anything: nothing is removed.
  tmp_.Write("host/files/r20260101-000000-abcdef/x.txt", "orphan");
  // The "../" path makes the manifest unreadable. The orphan is back and older than the grace by
  // the job's clock, so only the refusal keeps it.
  tmp_.Write("host/broken.json", R"({"files":[{"path":"../x","size":1}]})");
  auto refused = RunClean(bg, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("broken.json"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(fs::exists(host() / "files/r20260101-000000-abcdef/x.txt"));
}

TEST(CheckMirrorTest, ReportsTwoManifestsGivingOnePathDifferentContents) {
  test::FakeHost host;
  auto manifest = [](std::string_view content) {
    // Doubled braces are literal ones to fmt. The manifest names no files root, so a.txt is looked
    // for right under files/.
    return fmt::format(R"({{"format":1,"files":[{{"path":"a.txt","size":{},"sha256":"{}"}}]}})",
                       content.size(), updater::Sha256Hex(content));
  };
  host.Put("one.json", manifest("one"));
  host.Put("two.json", manifest("twotwo"));
  // The host can serve only one content at this path, here the one that one.json describes. The
  // conflict must be the first problem reported, whatever else is found about two.json.
  host.Put("files/a.txt", "one");
  net::Client client;
  auto r = CheckMirror(bg, client, MirrorCheck{host.base(), {"one.json", "two.json"}, "", false});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->Problems.empty());
  EXPECT_NE(
      r->Problems.front().find(
          "files/a.txt: one.json и two.json указывают для него разное содержимое (размер 3 и 6"),
      std::string::npos)
      << r->Problems.front();
}

}  // namespace
}  // namespace tools
