#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/fs.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/delta/block_map.h"
#include "updater/delta/delta_plan.h"
#include "updater/download_support.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/downloader.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::Pattern;

constexpr int64_t KiB = 1 << 10, MiB = 1 << 20;

std::string mapOf(const std::string& data) {
  BlockMapBuilder b(static_cast<int64_t>(data.size()));
  b.Update(data.data(), data.size());
  return EncodeBlockMap(b.Finish(Sha256Hex(data)));
}

TEST(BlockMap, RollingSumFollowsTheWindow) {
  const std::string data = Pattern(3000, 7);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  RollingSum r(1024);
  r.Reset(p);
  for (size_t i = 0; i + 1024 < data.size(); ++i) {
    ASSERT_EQ(r.value(), WeakSum(p + i, 1024)) << i;
    r.Roll(p[i], p[i + 1024]);
  }
}

TEST(BlockMap, RoundTripAndDamage) {
  // Pieces of odd sizes split blocks between Update calls.
  const std::string data = Pattern(5 * MiB + 123, 3);
  BlockMapBuilder b(static_cast<int64_t>(data.size()));
  for (size_t at = 0; at < data.size(); at += 10007) {
    b.Update(data.data() + at, std::min<size_t>(10007, data.size() - at));
  }
  const std::string enc = EncodeBlockMap(b.Finish(Sha256Hex(data)));
  auto m = ParseBlockMap(enc);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->FileSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(m->SHA256, Sha256Hex(data));
  EXPECT_EQ(m->BlockSize, 4 * KiB);
  ASSERT_EQ(m->Weak.size(), data.size() / (4 * KiB));
  const auto* last = reinterpret_cast<const unsigned char*>(data.data()) + 1279 * 4 * KiB;
  EXPECT_EQ(m->Weak[1279], WeakSum(last, 4 * KiB));
  EXPECT_EQ(m->Strong[1279], StrongSum(last, 4 * KiB));
  EXPECT_EQ(enc.size(), static_cast<size_t>(64 + 8 * 1280));
  EXPECT_LE(static_cast<int64_t>(enc.size()), BlockMapLimit(static_cast<int64_t>(data.size())));

  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    const char* want;
  } cases[] = {
      {"magic", [](std::string& s) { s[0] = 'X'; }, "карта блоков повреждена"},
      {"version", [](std::string& s) { s[8] = 2; }, "неизвестная версия карты блоков 2"},
      {"block size not a power of two", [](std::string& s) { s[12] = 1; },
       "карта блоков повреждена"},
      {"one record short", [](std::string& s) { s.resize(s.size() - 8); },
       "карта блоков повреждена"},
      {"count disagrees with the size", [](std::string& s) { s[18] ^= 1; },
       "карта блоков повреждена"},
      {"header only", [](std::string& s) { s.resize(40); }, "карта блоков повреждена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = enc;
    c.spoil(s);
    auto got = ParseBlockMap(s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(BlockMap, BlockSizeGrowsWithTheFile) {
  struct Case {
    int64_t size, block;
  } cases[] = {{0, 4 * KiB},           {400 * MiB, 4 * KiB},
               {1024 * MiB, 4 * KiB},  {1024 * MiB + 1, 8 * KiB},
               {8192 * MiB, 16 * KiB}, {int64_t{1} << 50, 64 * KiB}};
  for (const auto& c : cases) EXPECT_EQ(BlockSizeFor(c.size), c.block) << c.size;
}

TEST(DeltaPlan, MergesNeighboursAndShortGaps) {
  BlockMap m;
  m.BlockSize = 4 * KiB;
  m.FileSize = 6 * 4 * KiB;
  // Blocks 0-1 are consecutive in the old file, 2 is missing, 3 is alone between two fetches,
  // 4 missing, 5 found elsewhere, and there is no tail.
  const std::vector<int64_t> found = {0, 4 * KiB, -1, 50000, -1, 90000};
  m.Weak.resize(found.size());
  deltaPlan p = planSegments(m, found, 4 * KiB);
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  for (auto& s : p.segments) got.emplace_back(s.off, s.len, s.from);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                     {0, 8 * KiB, 0}, {8 * KiB, 12 * KiB, -1}, {20 * KiB, 4 * KiB, 90000}}));
  EXPECT_EQ(p.reused, 12 * KiB);
}

TEST(DeltaPlan, SearchInPartsFindsWhatOneSearchFinds) {
  // The new file: 3 KiB of its own, then the old bytes from the 100th on, so that every
  // block but the first is in the old file at an odd offset and some cross parts' borders.
  const std::string old = Pattern(MiB + 777, 31);
  const std::string fresh = Pattern(3 * KiB, 32) + old.substr(100);
  test::TempDir dir;
  const auto oldPath = dir.path() / "old.bin";
  ASSERT_TRUE(platform::WriteFileAtomic(oldPath, old).ok());
  BlockMapBuilder b(static_cast<int64_t>(fresh.size()));
  b.Update(fresh.data(), fresh.size());
  const BlockMap map = b.Finish(Sha256Hex(fresh));

  std::vector<int64_t> want(map.Weak.size());
  for (size_t i = 0; i < want.size(); ++i) {
    want[i] = i == 0 ? -1 : static_cast<int64_t>(i * 4 * KiB) - 3 * KiB + 100;
  }
  for (int64_t part :
       {int64_t{1} << 40, int64_t{4 * KiB + 1}, int64_t{64 * KiB}, int64_t{100003}}) {
    auto found = findBlocks(base::Context::Background(), map, oldPath, part);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, want) << "parts of " << part;
  }
}

TEST(DeltaPlan, AWindowWithTheWeakSumButOtherBytesIsNotCopied) {
  // Block 1 of the old file differs from the new one by +1, -2, +1 in three neighbouring
  // bytes: both halves of the weak sum stay the same, the strong sum does not.
  const std::string fresh = Pattern(4 * 4 * KiB, 41);
  std::string old = fresh;
  size_t j = 4 * KiB + 10;
  auto u = [&](size_t i) { return static_cast<unsigned char>(old[i]); };
  while (!(u(j) < 255 && u(j + 1) >= 2 && u(j + 2) < 255)) ++j;
  old[j] = static_cast<char>(u(j) + 1);
  old[j + 1] = static_cast<char>(u(j + 1) - 2);
  old[j + 2] = static_cast<char>(u(j + 2) + 1);
  const auto* o = reinterpret_cast<const unsigned char*>(old.data()) + 4 * KiB;
  const auto* f = reinterpret_cast<const unsigned char*>(fresh.data()) + 4 * KiB;
  ASSERT_EQ(WeakSum(o, 4 * KiB), WeakSum(f, 4 * KiB));
  ASSERT_NE(StrongSum(o, 4 * KiB), StrongSum(f, 4 * KiB));

  test::TempDir dir;
  const auto oldPath = dir.path() / "old.bin";
  ASSERT_TRUE(platform::WriteFileAtomic(oldPath, old).ok());
  BlockMapBuilder b(static_cast<int64_t>(fresh.size()));
  b.Update(fresh.data(), fresh.size());
  const BlockMap map = b.Finish(Sha256Hex(fresh));
  auto found = findBlocks(base::Context::Background(), map, oldPath);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, (std::vector<int64_t>{0, -1, 8 * KiB, 12 * KiB}));
  const deltaPlan plan = planSegments(map, *found, 0);
  EXPECT_EQ(plan.reused, 12 * KiB);
}

// Downloads against a fake host that serves the new file and, unless a case says otherwise,
// its map; an older version lies at the destination.
class DeltaDownloadTest : public ::testing::Test {
 protected:
  DeltaDownloadTest() {
    opt.ChunkSize = MiB;
    opt.Connections = 3;
    opt.Retries = 2;
    opt.StallTimeout = 2s;
  }
  base::Error run(const FileEntry& e) {
    auto m = NewMirrors({a.base()});
    EXPECT_TRUE(m.ok());
    Downloader d{client, *m, nullptr, opt, [](int) { return std::chrono::nanoseconds(1ms); }};
    return d.Download(base::Context::Background(), dir.path(), "files/", progress, nullptr, {e});
  }
  // Bytes of the file the host was asked for, the range probe aside.
  int64_t served(const std::string& path, int64_t size) {
    int64_t n = 0;
    for (const auto& r : a.Requests(path)) {
      const std::string range = r.Header("Range");
      if (range == "bytes=0-0") continue;
      if (range.empty()) {
        n += size;
        continue;
      }
      long long lo = 0, hi = 0;
      EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &lo, &hi), 2) << range;
      n += hi - lo + 1;
    }
    return n;
  }

  test::FakeHost a;
  net::Client client;
  test::TempDir dir;
  Options opt;
  std::vector<Progress> reports;
  ProgressFunc progress = [this](const Progress& p) { reports.push_back(p); };
};

TEST_F(DeltaDownloadTest, FetchesOnlyWhatTheOldVersionLacks) {
  const std::string fresh = Pattern(3 * MiB + 1000, 11);
  const std::string other = Pattern(3 * MiB, 12);
  auto edit = [&](std::function<void(std::string&)> f) {
    std::string s = fresh;
    f(s);
    return s;
  };
  enum class MapIs { kGood, kMissing, kOtherFile, kLying };
  struct Case {
    const char* name;
    std::string old;
    MapIs map;
    int64_t maxServed;  // bytes of the file asked for, at most
    int64_t minServed;
  } cases[] = {
      {"blocks changed in place", edit([](std::string& s) {
         for (int64_t off : {10 * KiB, 700 * KiB, 2 * MiB + 5}) s[static_cast<size_t>(off)] ^= 1;
       }),
       MapIs::kGood, 3 * 4 * KiB + 1000, 3 * 4 * KiB},
      {"bytes inserted near the start", edit([](std::string& s) { s.insert(5000, 777, 'x'); }),
       MapIs::kGood, 2 * 4 * KiB + 1000, 4 * KiB},
      {"bytes removed", edit([](std::string& s) { s.erase(100000, 30000); }), MapIs::kGood,
       30000 + 2 * 4 * KiB + 1000, 30000},
      {"the file grew", edit([](std::string& s) { s.resize(s.size() - 300 * KiB); }), MapIs::kGood,
       300 * KiB + 4 * KiB + 1000, 300 * KiB},
      {"the file shrank", edit([](std::string& s) { s += Pattern(MiB, 13); }), MapIs::kGood,
       4 * KiB + 1000, 1000},
      {"unrelated content", other, MapIs::kGood, static_cast<int64_t>(fresh.size()),
       static_cast<int64_t>(fresh.size())},
      {"old file shorter than a block", fresh.substr(0, 100), MapIs::kGood,
       static_cast<int64_t>(fresh.size()), static_cast<int64_t>(fresh.size())},
      {"no map on the host", edit([](std::string& s) { s[0] ^= 1; }), MapIs::kMissing,
       static_cast<int64_t>(fresh.size()), static_cast<int64_t>(fresh.size())},
      {"map of another file", edit([](std::string& s) { s[0] ^= 1; }), MapIs::kOtherFile,
       static_cast<int64_t>(fresh.size()), static_cast<int64_t>(fresh.size())},
      // Claims the blocks of `other`, which is on disk: the assembled file fails the hash,
      // and the file comes whole once.
      {"map that lies about its blocks", other, MapIs::kLying,
       2 * static_cast<int64_t>(fresh.size()), static_cast<int64_t>(fresh.size())},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = fmt::format("Data/f{}.mpq", n++);
    const FileEntry e = Entry(rel, fresh);
    a.Put("files/" + rel, fresh);
    switch (c.map) {
      case MapIs::kGood: a.Put(BlockMapPath(e.SHA256), mapOf(fresh)); break;
      case MapIs::kMissing: a.Remove(BlockMapPath(e.SHA256)); break;
      case MapIs::kOtherFile: a.Put(BlockMapPath(e.SHA256), mapOf(other)); break;
      case MapIs::kLying: {
        auto lie = *ParseBlockMap(mapOf(other + fresh.substr(other.size())));
        lie.SHA256 = e.SHA256;
        a.Put(BlockMapPath(e.SHA256), EncodeBlockMap(lie));
        break;
      }
    }
    dir.Write(rel, c.old);
    const int mapHitsBefore = a.Hits(BlockMapPath(e.SHA256));
    reports.clear();

    base::Error err = run(e);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(*platform::ReadFile(dir / rel), fresh);
    EXPECT_FALSE(std::filesystem::exists(dir / (rel + ".part")));
    EXPECT_FALSE(std::filesystem::exists(dir / (rel + ".part.json")));
    const int64_t got = served("files/" + rel, static_cast<int64_t>(fresh.size()));
    EXPECT_LE(got, c.maxServed);
    EXPECT_GE(got, c.minServed);
    // One map request, even when a 404 answers it or the map lies.
    EXPECT_EQ(a.Hits(BlockMapPath(e.SHA256)) - mapHitsBefore, 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Phase, Phase::kDone);
    EXPECT_EQ(reports.back().Done, static_cast<int64_t>(fresh.size()));
    EXPECT_EQ(reports.back().FilesDone, 1);
    for (const auto& p : reports) EXPECT_LE(p.Done, p.Total);
  }
}

TEST_F(DeltaDownloadTest, AnInterruptedDeltaResumesAndKeepsTheOldFile) {
  const std::string fresh = Pattern(4 * MiB, 21);
  std::string old = fresh;
  old[static_cast<size_t>(3 * MiB + 10)] ^= 1;  // only the last chunk needs the host
  old.insert(0, "header");
  const FileEntry e = Entry("Data/r.mpq", fresh);
  a.Put("files/Data/r.mpq", fresh);
  a.Put(BlockMapPath(e.SHA256), mapOf(fresh));
  dir.Write("Data/r.mpq", old);
  // The probe passes; both attempts at the changed block fail. One connection takes the
  // chunks in order, so the three copied chunks are in place before the failure ends the
  // run (with more, the failure may cancel a copy still running).
  opt.Connections = 1;
  a.Inject("files/Data/r.mpq", testing::Plain(), 1);
  a.Inject("files/Data/r.mpq", testing::Status(503), 2);

  base::Error err = run(e);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(*platform::ReadFile(dir / "Data/r.mpq"), old);  // still playable
  auto rec = parsePartMeta(*platform::ReadFile(dir / "Data/r.mpq.part.json"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Done, (std::vector<bool>{true, true, true, false}));

  const auto before = a.Requests("files/Data/r.mpq").size();
  err = run(e);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(*platform::ReadFile(dir / "Data/r.mpq"), fresh);
  auto after = a.Requests("files/Data/r.mpq");
  // Only the changed block of the last chunk, after a probe.
  ASSERT_EQ(after.size() - before, 2u);
  EXPECT_EQ(after.back().Header("Range"),
            fmt::format("bytes={}-{}", 3 * MiB, 3 * MiB + 4 * KiB - 1));
}

}  // namespace
}  // namespace updater
