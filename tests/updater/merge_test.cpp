/*
 * Checks how several manifests become one: which file entry, build name, time, launcher and
 * deletion list survive the merge, and how version strings are ordered, which the launcher cases
 * rely on. Small builders make entries and manifests with fixed filler, so a case spells out just
 * the fields it is about. MergeManifests is run on inputs it can't refuse, while MergeChecked also
 * takes a name for each manifest and returns either the merged result or an error that quotes
 * those names. The order of the inputs matters throughout, since later files override earlier
 * ones.
 */
#include "updater/manifest/merge.h"

#include <gtest/gtest.h>

#include "updater/manifest/versions.h"

namespace updater {
namespace {

// The hash is the same filler for every entry, so the tests tell two versions of a file apart by
// size, root and spelling of the path.
FileEntry file(std::string path, int64_t size, std::string root = "files/") {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.SHA256 = std::string(64, 'a');
  e.Root = std::move(root);
  return e;
}

// Each call allocates a new object, which lets a test identify the winning input by comparing
// pointers even when two versions rank as equal.
std::shared_ptr<const LauncherInfo> launcher(std::string version) {
  auto l = std::make_shared<LauncherInfo>();
  l->Version = std::move(version);
  return l;
}

base::Time at(int64_t sec) { return base::Time{sec, 0}; }

Manifest manifest(std::string build, base::Time generated, std::string root,
                  std::vector<FileEntry> files, std::vector<std::string> del) {
  Manifest m;
  m.Format = 1;
  m.Build = std::move(build);
  m.Generated = generated;
  m.FilesRoot = std::move(root);
  m.Files = std::move(files);
  m.Delete = std::move(del);
  return m;
}

TEST(MergeManifests, LaterManifestsOverrideFileByFileInFirstPosition) {
  // Paths are matched without regard to case. The common file occurs in both outer manifests, and
  // two deletions, one in each, name a file that the other manifest lists. The empty manifest in
  // the middle must leave no trace.
  const std::vector<Manifest> inputs = {
      manifest("A", at(200), "files/",
               {file("Data/Common.dat", 1), file("Data/b.dat", 2), file("keep.txt", 3)},
               {"old.dat", "patch/NEW.DAT", "old.dat"}),
      manifest("", base::Time{}, "mid/", {}, {}),
      manifest("B", at(100), "patch/",
               {file("patch/new.dat", 4, "patch/"), file("data/COMMON.dat", 10, "patch/")},
               {"Keep.TXT", "gone.dat"}),
  };

  Manifest m = MergeManifests(inputs);
  EXPECT_EQ(m.Format, 1);
  // The empty build name is left out along with its separator.
  EXPECT_EQ(m.Build, "A + B");
  // The greatest time wins, not the last one: 200 comes from the first input and 100 from the
  // third.
  EXPECT_EQ(m.Generated, at(200));
  // The merged root is the first manifest's; entries from other manifests stay reachable because
  // each carries its own Root, as checked below.
  EXPECT_EQ(m.FilesRoot, "files/");
  // Three entries plus two, less the one path they share.
  ASSERT_EQ(m.Files.size(), 4u);
  // Position of the first appearance, content and spelling of the last.
  EXPECT_EQ(m.Files[0].Path, "data/COMMON.dat");
  EXPECT_EQ(m.Files[0].Size, 10);
  EXPECT_EQ(m.Files[0].Root, "patch/");
  EXPECT_EQ(m.Files[1].Path, "Data/b.dat");
  EXPECT_EQ(m.Files[1].Root, "files/");
  EXPECT_EQ(m.Files[2].Path, "keep.txt");
  EXPECT_EQ(m.Files[3].Path, "patch/new.dat");
  // A path listed as a file by any manifest, earlier or later, is never deleted; duplicates
  // among the rest stay.
  EXPECT_EQ(m.Delete, (std::vector<std::string>{"old.dat", "old.dat", "gone.dat"}));
  // The inputs are untouched.
  EXPECT_EQ(inputs[0].Files[0].Size, 1);
  // Still three, although the merge dropped one of these paths from its own result.
  EXPECT_EQ(inputs[0].Delete.size(), 3u);
}

TEST(MergeManifests, BuildsTimesAndLaunchers) {
  struct Case {
    std::string name;
    std::vector<std::string> builds;
    std::vector<const char*> launchers;  // nullptr: none
    std::string wantBuild;
    int wantLauncher;  // index of the winning input, -1 for none
  };
  // Versions compare as numbers, so 1.10.0 beats 1.2.0, where a text comparison would choose the
  // other. A later launcher has to be strictly newer to replace an earlier one, hence index 0 for
  // 1.0 against 1.0.0.
  const Case cases[] = {
      {"numeric versions", {"A", "B"}, {"1.2.0", "1.10.0"}, "A + B", 1},
      {"equal versions keep the first", {"", ""}, {"1.0", "1.0.0"}, "", 0},
      {"absent launcher keeps the earlier", {"A", ""}, {"2.0", nullptr}, "A", 0},
      {"older later launcher ignored", {"", "B"}, {"2.0", "1.9"}, "B", 0},
      {"none at all", {"", "", ""}, {nullptr, nullptr, nullptr}, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Manifest> in(c.builds.size());
    // builds sets the number of inputs, so launchers needs at least as many entries in every case.
    for (size_t i = 0; i < in.size(); ++i) {
      in[i].Build = c.builds[i];
      in[i].FilesRoot = "files/";
      if (c.launchers[i] != nullptr) in[i].Launcher = launcher(c.launchers[i]);
    }
    Manifest m = MergeManifests(in);
    EXPECT_EQ(m.Build, c.wantBuild);
    EXPECT_TRUE(m.Generated.IsZero());
    if (c.wantLauncher < 0) {
      EXPECT_EQ(m.Launcher, nullptr);
    } else {
      // Compares pointers, not versions: the merge hands on the input's own launcher object.
      EXPECT_EQ(m.Launcher, in[static_cast<size_t>(c.wantLauncher)].Launcher);  // shared
    }
  }

  // The latest time wins; an equal later one changes nothing.
  std::vector<Manifest> times(3);
  times[0].Generated = at(5);
  times[1].Generated = at(9);
  times[2].Generated = at(9);
  EXPECT_EQ(MergeManifests(times).Generated, at(9));
}

TEST(CompareVersions, OrdersDottedNumbers) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Missing, empty and non-numeric parts count as 0, so 1.2a equals 1.0. One leading lowercase v
  // is dropped, but V1 and vv1 read as 0. Numbers beyond 64 bits stick at the nearest limit, which
  // makes the twenty-digit value equal to the largest int64.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"v1.2", "1.2.0", 0},
      {"1.2", "1.2.1", -1},
      {"1.2.x", "1.2.0", 0},
      {"V1", "1", -1},
      {"", "0", 0},
      {" 1.2 ", "1.2", 0},
      {"\tv2\n", "1.99", 1},
      {"1.0", "1.0.0", 0},
      {"+1", "1", 0},
      {"-1", "0", -1},
      {"1..2", "1.0.2", 0},
      {"vv1", "0", 0},
      {"1.-", "1.0", 0},
      {"1.2a", "1.0", 0},
      {"99999999999999999999", "9223372036854775807", 0},
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"9223372036854775807", "9223372036854775806", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign exactly, so the result is one of -1, 0 and 1.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

// Each manifest passes the part-file rule alone; together they must too, or one file's bytes
// would be installed under the other's name.
TEST(MergeChecked, PartFileNamesAcrossManifestsAreRefusedNamingBoth) {
  struct Case {
    std::vector<std::string> a, b;
    std::string want;  // empty: merged
  };
  // The error names first the manifest with the plain file, then the one with the clashing path,
  // which is why the second case starts with b.json. In the third, .parts is no reserved suffix,
  // and a path present in both manifests is an ordinary override.
  const Case cases[] = {
      {{"Data/x.dat"},
       {"Data/x.dat.part"},
       "a.json и b.json: путь \"Data/x.dat.part\" в манифесте совпадает с именем служебного "
       "файла загрузки для \"Data/x.dat\""},
      {{"Data/X.dat.PART.json"}, {"data/x.dat"}, "b.json и a.json: путь \"Data/X.dat.PART.json\""},
      {{"Data/x.dat"}, {"Data/x.dat.parts", "Data/x.dat"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<FileEntry> fa, fb;
    for (const auto& p : c.a) fa.push_back(file(p, 1));
    for (const auto& p : c.b) fb.push_back(file(p, 1));
    auto m = MergeChecked(
        {manifest("a", at(1), "files/", fa, {}), manifest("b", at(2), "files/", fb, {})},
        {"a.json", "b.json"});
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().text();
    } else {
      ASSERT_FALSE(m.ok());
      // A substring search, because the second case gives just the start of its message.
      EXPECT_NE(m.error().text().find(c.want), std::string::npos) << m.error().text();
    }
  }
}

}  // namespace
}  // namespace updater
