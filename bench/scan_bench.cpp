// Scan, the check of a game folder before an update, beside the programs that do the same
// work without our code, on the same files in the same run:
//
// - an unchanged folder of many small files with a warm hash cache (LoadCache, Scan and Save
//   as a synchronisation does them), beside the least work any check can do: find reading
//   the size and time of every file; at a tenth of the files and at the full count, with the
//   memory the check needs above the manifest's own;
// - the same folder with an empty cache, beside find -exec sha256sum;
// - a full verify (the forced check, no cache) of a few large files, beside two
//   openssl dgst -sha256 processes at once, each on half of the files;
// - the hash cache file at two sizes: how LoadCache and Save grow with the number of
//   entries, beside Python reading the same file.
//
// Our figure and its peer's are taken in turns, run by run, so that the load of a shared
// machine falls on both alike.
//
//   scan_bench [--scan-files=30000] [--scan-bytes=512] [--verify-mib=512] [--verify-files=8]
//              [--cache-entries=30000] [--runs=5]

#include <fmt/core.h>
#include <malloc.h>

#include <atomic>
#include <map>

#include "base/context.h"
#include "bench_util.h"
#include "updater/hash_cache.h"
#include "updater/manifest/manifest.h"
#include "updater/scan.h"
#include "updater/sha256.h"

namespace fs = std::filesystem;

namespace {

// Times ours and each peer in turns: run 1 of every one, then run 2 of every one, and so on.
std::vector<bench::Samples> inTurns(int runs, const std::vector<std::function<bool()>>& fns) {
  std::vector<bench::Samples> out(fns.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < fns.size(); ++i) {
      auto s = bench::Measure(1, fns[i]);
      out[i].seconds.push_back(s.seconds.front());
    }
  }
  return out;
}

// A correct folder of n files of the given size, 100 to a folder, and its manifest entries.
std::vector<updater::FileEntry> makeFolder(const fs::path& game, int64_t n, int64_t fileSize) {
  std::vector<updater::FileEntry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    updater::FileEntry e;
    e.Path = fmt::format("data/{:03}/f{:05}.bin", i / 100, i);
    e.Size = fileSize;
    e.SHA256 = bench::WriteRandomFile(game / e.Path, fileSize, 1000 + static_cast<uint64_t>(i));
    e.Root = "files/";
    entries.push_back(std::move(e));
  }
  return entries;
}

// One scan of a folder that is right, so a correct scan lists nothing. expectHashing tells
// whether content should be read (the progress callback only runs when something is hashed).
bool scanRight(const fs::path& game, const std::vector<updater::FileEntry>& entries,
               updater::HashCache& cache, bool force, bool expectHashing) {
  std::atomic<bool> hashed{false};
  auto r = updater::Scan(base::Context::Background(), game, entries, cache, force,
                         [&](int64_t, int64_t) { hashed = true; });
  if (!r.ok()) {
    fmt::print(stderr, "Scan: {}\n", r.error().text());
    return false;
  }
  if (!r->empty()) {
    fmt::print(stderr, "Scan listed {} files of a correct folder\n", r->size());
    return false;
  }
  if (hashed != expectHashing) {
    fmt::print(stderr, "Scan {} files it should {}\n", hashed ? "hashed" : "did not hash",
               expectHashing ? "have hashed" : "have taken from the cache");
    return false;
  }
  return true;
}

void unchangedTables(const bench::ScratchDir& dir, int64_t n, int64_t fileSize, int runs) {
  for (int64_t count : {n / 10, n}) {
    if (count <= 0) continue;
    const fs::path game = dir.path() / fmt::format("game-{}", count);
    const auto entries = makeFolder(game, count, fileSize);
    const double w = static_cast<double>(count);
    std::vector<std::string> stat = {"find",    (game / "data").string(), "-type", "f", "-printf",
                                     "%s %T@\n"};
    std::vector<std::string> sha = {
        "find", (game / "data").string(), "-type", "f", "-exec", "sha256sum", "{}", "+"};
    bench::Run(sha);  // reads every file once into the page cache

    if (count == n) {
      auto s = inTurns(runs, {[&] {
                                updater::HashCache cold(game / ".launcher" / "cache.json", {});
                                return scanRight(game, entries, cold, false, true);
                              },
                              [&] { return bench::Run(sha).status == 0; }});
      bench::PrintTable(
          fmt::format("Checking a folder of {} files of {} with no hash cache (files in the "
                      "page cache)",
                      count, bench::Human(fileSize)),
          "files",
          {{"Scan, empty cache", s[0], w, "hashes all"},
           {"find -exec sha256sum", s[1], w, "one process"}});
    }

    {
      updater::HashCache first = updater::LoadCache(game);
      if (!scanRight(game, entries, first, false, true) || !first.Save().ok()) std::exit(1);
    }
    updater::HashCache warm = updater::LoadCache(game);
    auto s = inTurns(runs, {[&] {
                              updater::HashCache c = updater::LoadCache(game);
                              return scanRight(game, entries, c, false, false) && c.Save().ok();
                            },
                            [&] { return scanRight(game, entries, warm, false, false); },
                            [&] { return bench::Run(stat).status == 0; }});
    bench::PrintTable(
        fmt::format("An unchanged folder of {} files of {} in {} folders, warm hash cache", count,
                    bench::Human(fileSize), (count + 99) / 100),
        "files",
        {{"LoadCache, Scan, Save", s[0], w, "as a synchronisation does"},
         {"Scan only", s[1], w, "cache already in memory"},
         {"find -printf '%s %T@'", s[2], w, "size and time of each file"}});

    // Memory of one check above what the manifest's entries already take.
    // Freed heap goes back to the system first, or earlier runs would hide this one's peak.
    malloc_trim(0);
    if (bench::ResetPeakRss()) {
      const int64_t before = bench::RssKiB();
      {
        updater::HashCache c = updater::LoadCache(game);
        if (!scanRight(game, entries, c, false, false) || !c.Save().ok()) std::exit(1);
      }
      const int64_t peak = bench::PeakRssKiB() - before;
      fmt::print(
          "  peak memory of LoadCache, Scan, Save above the manifest: {:.2f} MiB, {:.0f} "
          "bytes per file\n",
          peak / 1024.0, peak * 1024.0 / w);
    }
  }
}

// The forced check of a few large files with no cache, beside two openssl processes.
void verifyTable(const bench::ScratchDir& dir, int64_t totalBytes, int64_t files, int runs) {
  const fs::path game = dir.path() / "verify";
  std::vector<updater::FileEntry> entries;
  const int64_t each = totalBytes / files;
  std::vector<std::string> halves[2] = {{"openssl", "dgst", "-sha256", "-r"},
                                        {"openssl", "dgst", "-sha256", "-r"}};
  std::vector<std::string> digests;
  for (int64_t i = 0; i < files; ++i) {
    updater::FileEntry e;
    e.Path = fmt::format("Data/archive{}.bin", i);
    e.Size = each;
    e.SHA256 = bench::WriteRandomFile(game / e.Path, each, 7 + static_cast<uint64_t>(i));
    e.Root = "files/";
    bench::WarmUp(game / e.Path);
    halves[i % 2].push_back((game / e.Path).string());
    digests.push_back(e.SHA256);
    entries.push_back(std::move(e));
  }
  // Both processes at once, as our two hashing workers run; the shell adds a millisecond.
  auto quote = [](const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += "'" + a + "' ";
    return s;
  };
  const std::string both = quote(halves[0]) + "& " + quote(halves[1]) + "& wait";
  auto s = inTurns(runs, {[&] {
                            updater::HashCache none(game / ".launcher" / "cache.json", {});
                            return scanRight(game, entries, none, true, true);
                          },
                          [&] {
                            auto r = bench::Run({"sh", "-c", both}, true);
                            for (const auto& d : digests) {
                              if (r.out.find(d) == std::string::npos) {
                                fmt::print(stderr, "openssl failed or printed other digests: {}\n",
                                           r.out);
                                return false;
                              }
                            }
                            return r.status == 0;
                          }});
  const double mib = bench::MiB(each * files);
  bench::PrintTable(
      fmt::format("Full verify (forced, no cache) of {} files of {} in the page cache", files,
                  bench::Human(each)),
      "MiB",
      {{"Scan, force", s[0], mib, "digests checked"},
       {"2 x openssl dgst -sha256", s[1], mib, "two processes at once"}});
}

// LoadCache and Save of a cache of n entries (a quarter of n and n), shaped like the scan's.
// Each Save follows a change of one entry, since Save writes nothing when nothing changed.
void cacheTable(const bench::ScratchDir& dir, int64_t n, int runs) {
  std::vector<bench::Row> loads, saves;
  fs::path largest;
  for (int64_t count : {n / 4, n}) {
    const fs::path game = dir.path() / fmt::format("cache-{}", count);
    updater::CacheFiles files;
    for (int64_t i = 0; i < count; ++i) {
      files[fmt::format("data/{:03}/f{:05}.bin", i / 100, i)] = {
          4096, 1'700'000'000'000'000'000 + i, updater::Sha256Hex(std::to_string(i))};
    }
    updater::HashCache cache(game / ".launcher" / "cache.json", std::move(files));
    const fs::path changed = game / "changed.bin";
    bench::WriteRandomFile(changed, 16, 1);
    int round = 0;
    const double w = static_cast<double>(count);
    saves.push_back({fmt::format("Save, {} entries", count),
                     bench::Measure(runs,
                                    [&] {
                                      cache.Remember("data/000/f00000.bin", changed,
                                                     updater::Sha256Hex(std::to_string(++round)));
                                      return cache.Save().ok();
                                    }),
                     w, "after one changed entry"});
    loads.push_back({fmt::format("LoadCache, {} entries", count),
                     bench::Measure(runs,
                                    [&] {
                                      return static_cast<int64_t>(
                                                 updater::LoadCache(game).Snapshot().size()) ==
                                             count;
                                    }),
                     w, ""});
    largest = cache.path();
  }
  std::vector<bench::Row> rows = loads;
  rows.insert(rows.end(), saves.begin(), saves.end());
  if (bench::HaveProgram("python3")) {
    bench::Samples inside;
    bench::Measure(runs, [&] {
      auto r = bench::Run({"python3", "-c",
                           "import json,sys,time\n"
                           "t=time.perf_counter(); json.load(open(sys.argv[1]))\n"
                           "print(time.perf_counter()-t)",
                           largest.string()},
                          true);
      if (r.status != 0) return false;
      inside.seconds.push_back(std::stod(r.out));
      return true;
    });
    rows.push_back({fmt::format("python3 json.load, {} entries", n), inside, static_cast<double>(n),
                    "its own clock"});
  }
  bench::PrintTable("The hash cache file at two sizes (per-entry rates should stay level)",
                    "entries", rows, 1);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t files = flags.Int("scan-files", 30'000);
  const int64_t fileSize = flags.Int("scan-bytes", 512);
  const int64_t verifyBytes = flags.Int("verify-mib", 512) << 20;
  const int64_t verifyFiles = std::max<int64_t>(2, flags.Int("verify-files", 8));
  const int64_t cacheEntries = flags.Int("cache-entries", 30'000);
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 5)));
  for (const auto& f : flags.Unused()) fmt::print(stderr, "scan_bench: unknown flag --{}\n", f);

  bench::ScratchDir dir;
  unchangedTables(dir, files, fileSize, runs);
  if (bench::HaveProgram("openssl")) verifyTable(dir, verifyBytes, verifyFiles, runs);
  cacheTable(dir, cacheEntries, std::min(runs, 2));
  return 0;
}
