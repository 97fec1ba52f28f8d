/*
 * Exercises HashFile, which digests a file on disk piece by piece, and HashCache, which keeps a
 * digest per relative path along with the file's size and modification time. The cache tests
 * follow one round: LoadCache reads .launcher/cache.json under a folder, Remember adds entries,
 * lookup and Matches answer from them, and Save writes the file back. Several of them compare the
 * saved file byte for byte, so a change to its form shows up here. Each test works in a temporary
 * folder of its own and shares no state with the others.
 */
#include "updater/hash_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/temp_dir.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

TEST(HashFile, StreamsInMebibytePieces) {
  test::TempDir dir;
  // 2109497 bytes, not a multiple of the 1048576 limit, so the reads have to include one shorter
  // than the limit.
  std::string data(2 * 1048576 + 12345, '\0');
  // i * 7 alone repeats every 256 bytes; the i / 4096 term makes neighbouring 4096-byte blocks
  // differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  dir.Write("big.bin", data);
  dir.Write("empty.bin", "");

  std::vector<int64_t> reads;
  auto h = HashFile(base::Context::Background(), dir / "big.bin",
                    [&](int64_t n) { reads.push_back(n); });
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(*h, Sha256Hex(data));
  int64_t sum = 0;
  // Only the upper bound and the sum are fixed, not the number of reads, so a short read in the
  // middle is allowed.
  for (int64_t n : reads) {
    EXPECT_LE(n, 1048576);
    sum += n;
  }
  EXPECT_EQ(sum, static_cast<int64_t>(data.size()));

  // The callback may be null, and a file without bytes still gets a digest instead of an error.
  auto empty = HashFile(base::Context::Background(), dir / "empty.bin", nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, emptySHA256);
}

TEST(HashFile, FailsWithoutReading) {
  test::TempDir dir;
  dir.Write("f", "content");
  bool called = false;
  auto onRead = [&](int64_t) { called = true; };

  auto missing = HashFile(base::Context::Background(), dir / "missing", onRead);
  ASSERT_FALSE(missing.ok());
  // A missing file must not look like a context error, or a caller could take it for a cancelled
  // run.
  EXPECT_FALSE(base::IsContextError(missing.error()));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so even a file that exists must give ErrCanceled itself.
  cancel();
  auto cancelled = HashFile(ctx, dir / "f", onRead);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().SameAs(base::ErrCanceled));
  // The flag is shared by both calls above: neither the missing file nor the cancelled run may
  // report a read.
  EXPECT_FALSE(called);
}

TEST(HashCache, RemembersOnlyWhileSizeAndTimeMatch) {
  test::TempDir dir;
  dir.Write("game/Data/a.dat", "aaaa");
  HashCache cache = LoadCache(dir / "game");
  EXPECT_EQ(cache.path(), dir / "game" / ".launcher" / "cache.json");

  const fs::path full = dir / "game/Data/a.dat";
  // The key and the path on disk are passed separately; the size and time come from the file as it
  // is at this moment.
  cache.Remember("Data/a.dat", full, "h1");
  auto info = platform::Stat(full);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(cache.lookup("Data/a.dat", *info), std::make_pair(std::string("h1"), true));
  // Matches has three answers: true, false when the entry still holds but its digest differs, and
  // nullopt when size or time no longer fit and nothing can be said.
  EXPECT_EQ(cache.Matches("Data/a.dat", *info, "h1"), true);
  EXPECT_EQ(cache.Matches("Data/a.dat", *info, "h0"), false);

  // Keys are byte strings: another letter case is another file.
  EXPECT_FALSE(cache.lookup("data/a.dat", *info).second);
  platform::FileInfo later = *info;
  // One nanosecond is enough to void the entry, so times must not be rounded on the way into the
  // cache.
  later.modTimeNs += 1;
  EXPECT_FALSE(cache.lookup("Data/a.dat", later).second);
  EXPECT_EQ(cache.Matches("Data/a.dat", later, "h1"), std::nullopt);
  platform::FileInfo longer = *info;
  longer.size += 1;
  EXPECT_FALSE(cache.lookup("Data/a.dat", longer).second);

  // A newer Remember replaces the whole entry, size and time included.
  dir.Write("game/Data/a.dat", "aaaaaaaa");
  cache.Remember("Data/a.dat", full, "h2");
  auto entry = cache.Snapshot().at("Data/a.dat");
  EXPECT_EQ(entry.Size, 8);
  EXPECT_EQ(entry.SHA256, "h2");

  // A file that cannot be examined leaves no entry.
  cache.Remember("gone", dir / "game/gone", "h3");
  EXPECT_EQ(cache.Snapshot().count("gone"), 0u);
}

TEST(HashCache, SavesSortedCompactJsonByRename) {
  test::TempDir dir;
  dir.Write("a", "1");
  {
    HashCache cache = LoadCache(dir.path());
    // The three keys point at one file, so they share size and time, and they are added out of
    // order. The saved order goes by bytes: "B" (0x42), "a<&>" (0x61), "b/Файл" (0x62).
    cache.Remember("b/Файл", dir / "a", "hb");
    cache.Remember("B", dir / "a", "hB");
    cache.Remember("a<&>", dir / "a", "ha");
    ASSERT_TRUE(cache.Save().ok());
  }
  auto info = platform::Stat(dir / "a");
  ASSERT_TRUE(info.ok());
  const std::string m = std::to_string(info->modTimeNs);
  EXPECT_EQ(dir.Read(".launcher/cache.json"),
            R"({"files":{"B":{"s":1,"m":)" + m + R"(,"h":"hB"},"a\u003c\u0026\u003e":{"s":1,"m":)" +
                m + R"(,"h":"ha"},"b/Файл":{"s":1,"m":)" + m + R"(,"h":"hb"}}})");
  EXPECT_FALSE(fs::exists(dir / ".launcher/cache.json.tmp"));

  HashCache again = LoadCache(dir.path());
  EXPECT_EQ(again.lookup("b/Файл", *info), std::make_pair(std::string("hb"), true));
  EXPECT_EQ(again.Snapshot().size(), 3u);
}

// Files in any valid form load alike, whether in the form Save writes or not; a broken one
// loads empty.
TEST(HashCache, LoadsEveryFormOfTheFile) {
  using Want = std::map<std::string, cacheEntry, std::less<>>;
  // An empty want means that the document is refused as a whole.
  struct Case {
    std::string doc;
    Want want;
  } cases[] = {
      {R"({"files":{"B":{"s":1,"m":-5,"h":"hB"},"b/Файл":{"s":0,"m":9223372036854775807,"h":"h"}}})",
       {{"B", {1, -5, "hB"}}, {"b/Файл", {0, INT64_MAX, "h"}}}},
      {R"({"files":{"a\u003c\"\\":{"s":2,"m":3,"h":"x\u0026"}}})", {{"a<\"\\", {2, 3, "x&"}}}},
      {R"({"files":{"b":{"s":1,"m":2,"h":"x"},"a":{"s":3,"m":4,"h":"y"}}})",
       {{"a", {3, 4, "y"}}, {"b", {1, 2, "x"}}}},
      {"{ \"files\" : {\"a\": {\"h\":\"x\", \"m\":2, \"s\":1}} }\n", {{"a", {1, 2, "x"}}}},
      {R"({"files":{"a":{"s":1.5,"m":-0,"h":5,"x":1},"b":{"s":18446744073709551615},"c":7}})",
       {{"a", {0, 0, ""}}, {"b", {0, 0, ""}}}},
      {R"({"files":{"a":{"s":01,"m":2,"h":"x"}}})", {}},
      {R"({"files":{"a":{"s":1,"m":2,"h":"x"}}}x)", {}},
      {"{\"files\":{\"\xff\":{\"s\":1,\"m\":2,\"h\":\"x\"}}}", {}},
      {R"({"files":{"a":{"s":1,"m":2,"h":"x"}})", {}},
  };
  // In the row with 1.5, values that do not fit their field (1.5, 18446744073709551615, a number
  // as digest) read as 0 or empty text, and "c", which is no object, is dropped. Broken syntax,
  // such as 01, a trailing x or a byte that is not UTF-8, costs all entries instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    test::TempDir dir;
    dir.Write(".launcher/cache.json", c.doc);
    auto got = LoadCache(dir.path()).Snapshot();
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [key, e] : c.want) {
      ASSERT_EQ(got.count(key), 1u) << key;
      EXPECT_EQ(got.at(key).Size, e.Size) << key;
      EXPECT_EQ(got.at(key).ModTime, e.ModTime) << key;
      EXPECT_EQ(got.at(key).SHA256, e.SHA256) << key;
    }
  }
}

// An unchanged folder is checked on every start; rewriting a file of tens of thousands of
// entries that already says the same would cost more than the check itself.
TEST(HashCache, SaveWritesOnlyWhatTheFileDoesNotSayYet) {
  test::TempDir dir;
  dir.Write("a", "1");
  const fs::path file = dir / ".launcher/cache.json";
  {
    HashCache fresh(file, {});
    // A cache that vouches for nothing new is saved without a file-system sync first.
    EXPECT_FALSE(fresh.RememberedSinceSave());
    ASSERT_TRUE(fresh.Save().ok());
    EXPECT_EQ(dir.Read(".launcher/cache.json"), R"({"files":{}})");
    fresh.Remember("a", dir / "a", "ha");
    EXPECT_TRUE(fresh.RememberedSinceSave());
    ASSERT_TRUE(fresh.Save().ok());
    EXPECT_FALSE(fresh.RememberedSinceSave());
  }
  const std::string saved = dir.Read(".launcher/cache.json");

  // Loading has to come before the text below is written: the cache then takes the file to hold
  // what it loaded. The other way round it would load empty and its first Save would write.
  HashCache cache = LoadCache(dir.path());
  // A stand-in text shows whether Save wrote.
  dir.Write(".launcher/cache.json", "unchanged");
  ASSERT_TRUE(cache.Save().ok());
  cache.Remember("a", dir / "a", "ha");  // the same entry again
  EXPECT_FALSE(cache.RememberedSinceSave());
  ASSERT_TRUE(cache.Save().ok());
  EXPECT_EQ(dir.Read(".launcher/cache.json"), "unchanged");

  // Same size and time but another digest: that alone makes the entry new and the next Save write.
  cache.Remember("a", dir / "a", "hb");
  ASSERT_TRUE(cache.Save().ok());
  EXPECT_EQ(LoadCache(dir.path()).Snapshot().at("a").SHA256, "hb");
  dir.Write(".launcher/cache.json", "unchanged");
  ASSERT_TRUE(cache.Save().ok());
  EXPECT_EQ(dir.Read(".launcher/cache.json"), "unchanged");

  // A file in another form than Save's is written anew at the first save.
  dir.Write(".launcher/cache.json", " " + saved);
  // The leading blank leaves the entries equal but not the bytes, and the bytes decide whether
  // Save may skip.
  HashCache other = LoadCache(dir.path());
  ASSERT_TRUE(other.Save().ok());
  EXPECT_EQ(dir.Read(".launcher/cache.json"), saved);
}

TEST(HashCache, DamagedFilesLoadEmpty) {
  // Some of these are valid JSON without a usable "files" object, others are cut short or not text
  // at all; the outcome is the same.
  const char* docs[] = {R"({"files":null})", "{}",      "{\"files\":{\"a\":", "[1,2]",
                        R"({"files":[1]})",  "\xff\xfe"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    test::TempDir dir;
    dir.Write(".launcher/cache.json", doc);
    HashCache cache = LoadCache(dir.path());
    EXPECT_TRUE(cache.Snapshot().empty());
    // The damaged file is replaced at the next save.
    ASSERT_TRUE(cache.Save().ok());
    EXPECT_EQ(dir.Read(".launcher/cache.json"), R"({"files":{}})");
  }
  test::TempDir none;
  EXPECT_TRUE(LoadCache(none.path()).Snapshot().empty());
}

TEST(HashCache, SaveReportsAFolderItCannotCreate) {
  test::TempDir dir;
  // A plain file under the folder's name keeps the folder from being created. Loading still yields
  // a cache, and the error appears only in Save.
  dir.Write(".launcher", "a file where the folder belongs");
  HashCache cache = LoadCache(dir.path());
  EXPECT_FALSE(cache.Save().ok());
}

}  // namespace
}  // namespace updater
