// Downloads from nginx on 127.0.0.1: one large file in ranges over several connections, and
// many small whole files, by the downloader and by the curl program on the same files from
// the same host. Every downloaded file is compared with its source after every run, and the
// downloader's peak resident memory is shown for two sizes of the large file: it must not
// grow with the file (a 256 KiB buffer per worker is all the transfer itself needs).
//
//   download_bench [--mib=512] [--flat-mib=64] [--files=2000] [--small-kib=16]
//                  [--connections=8] [--runs=3]

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "bench_util.h"
#include "net/http_client.h"
#include "support/nginx_host.h"
#include "updater/manifest/manifest.h"
#include "updater/transfer/downloader.h"
#include "updater/transfer/mirrors.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

// bytes is the sum of the entries' sizes. main fills it in beside entries, because publish()
// returns a single entry and keeps no total.
struct Published {
  std::vector<updater::FileEntry> entries;
  int64_t bytes = 0;
};

// Writes one source file under root/files/ and returns the manifest entry for it, with the hash
// taken from WriteRandomFile. Path stays relative, so the same string locates the source on disk,
// the address on the host and the file in each destination folder.
updater::FileEntry publish(const fs::path& root, const std::string& path, int64_t size,
                           uint64_t seed) {
  updater::FileEntry e;
  e.Path = path;
  e.Size = size;
  e.SHA256 = bench::WriteRandomFile(root / "files" / path, size, seed);
  e.Root = "files/";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  // Sizes are held in bytes: --mib=512 gives 512 << 20 = 536870912, and --small-kib=16 gives 16 <<
  // 10 = 16384.
  const int64_t bigSize = flags.Int("mib", 512) << 20;
  const int64_t flatSize = flags.Int("flat-mib", 64) << 20;
  const int64_t nSmall = flags.Int("files", 2000);
  const int64_t smallSize = flags.Int("small-kib", 16) << 10;
  const int connections = static_cast<int>(flags.Int("connections", 8));
  // Zero or a negative --runs becomes 1, so each measurement has at least one run.
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 3)));
  for (const auto& f : flags.Unused()) fmt::print(stderr, "download_bench: unknown flag --{}\n", f);
  if (!bench::HaveProgram("curl")) {
    fmt::print(stderr, "download_bench: the curl program is missing (scripts/setup.sh)\n");
    return 1;
  }

  bench::ScratchDir dir;
  const fs::path root = dir.path() / "www";
  Published big, flat, small;
  big.entries.push_back(publish(root, "big.bin", bigSize, 1));
  big.bytes = bigSize;
  flat.entries.push_back(publish(root, "flat.bin", flatSize, 2));
  flat.bytes = flatSize;
  for (int64_t i = 0; i < nSmall; ++i) {
    // At most 100 files share a folder: i = 1234 gives small/012/01234.bin. Seeds start at 100,
    // clear of the 1 and 2 used for the large files.
    small.entries.push_back(publish(root, fmt::format("small/{:03}/{:05}.bin", i / 100, i),
                                    smallSize, 100 + static_cast<uint64_t>(i)));
    small.bytes += smallSize;
  }
  for (const auto* p : {&big, &flat, &small}) {
    for (const auto& e : p->entries) bench::WarmUp(root / "files" / e.Path);
  }

  test::NginxHost host(root);
  if (!host.ok()) {
    fmt::print(stderr, "download_bench: {}\n", host.error());
    return 1;
  }
  bench::KillOnInterrupt(host.pid());

  // The same transport settings as an updater's client.
  updater::Options opt;
  opt.Connections = connections;
  // From here on opt.Connections is used rather than the flag's value, so the client, curl's
  // --parallel-max and the table labels all agree on what normalize() left there.
  opt.normalize();
  net::ClientOptions copt;
  copt.maxIdleConnections = 2 * opt.Connections;
  net::Client client(copt);
  auto mirrors = updater::NewMirrors({host.base()});
  if (!mirrors.ok()) {
    fmt::print(stderr, "{}\n", mirrors.error().text());
    return 1;
  }
  updater::Downloader d{client, *mirrors, nullptr, opt};
  const auto ctx = base::Context::Background();
  const fs::path ourDest = dir.path() / "ours";
  const fs::path curlDest = dir.path() / "curl";

  // Peak resident memory above the level before the call, per run; the largest is kept.
  struct Memory {
    // Both in KiB. Each maximum is kept on its own, so the two may come from different runs.
    int64_t before = 0, peak = 0;
  };
  // Tells whether the peak can be reset at all. If it can't, a reading could include earlier,
  // higher use by the process, so the memory table at the end is left out.
  const bool peakKnown = bench::ResetPeakRss();
  // Returns the closure that performs one run. mem is captured by value because this outer call
  // has returned by the time the closure runs; p refers to a Published in main, which outlives it.
  // A null mem, as in the first pass, records nothing.
  auto ours = [&](const Published& p, Memory* mem) {
    return [&, mem] {
      bench::RemoveAll(ourDest);
      // The order matters: the peak is reset and the baseline read after the old folder is removed
      // and just before Download, so only the download itself can raise the peak.
      bench::ResetPeakRss();
      int64_t before = bench::RssKiB();
      base::Error err = d.Download(ctx, ourDest, "files/", nullptr, nullptr, p.entries);
      // Read before SameFiles, whose own memory would otherwise count as the downloader's. A
      // baseline of 20480 KiB and a peak of 24576 KiB record 4096, printed as 4.0 MiB.
      if (mem) {
        mem->before = std::max(mem->before, before);
        mem->peak = std::max(mem->peak, bench::PeakRssKiB() - before);
      }
      if (!err.ok()) {
        fmt::print(stderr, "Download: {}\n", err.text());
        return false;
      }
      return bench::SameFiles(root, ourDest, p.entries);
    };
  };
  // Fetches only entries[0], so p must hold exactly one file; SameFiles at the end checks all of
  // p's entries.
  auto curlOne = [&](const Published& p, bool thenHash) {
    return [&, thenHash] {
      bench::RemoveAll(curlDest);
      const auto& e = p.entries[0];
      auto out = curlDest / e.Path;
      auto r = bench::Run({"curl", "-sS", "--fail", "--create-dirs", "-o", out.string(),
                           host.base() + "files/" + e.Path});
      if (r.status != 0) return false;
      if (thenHash) {
        // sha256sum prints the digest followed by the file name, so the expected hash is searched
        // for within the output instead of compared with all of it.
        auto h = bench::Run({"sha256sum", out.string()}, true);
        if (h.status != 0 || h.out.find(e.SHA256) == std::string::npos) return false;
      }
      return bench::SameFiles(root, curlDest, p.entries);
    };
  };
  // One configuration file lists every address with its output file.
  const fs::path curlConfig = dir.path() / "small.curl";
  {
    // The enclosing block closes the stream, which flushes the file before curl reads it. The file
    // lies beside curlDest, not in it, so clearing that folder between runs leaves it intact.
    std::ofstream cfg(curlConfig);
    for (const auto& e : small.entries) {
      cfg << "url = \"" << host.base() << "files/" << e.Path << "\"\n"
          << "output = \"" << (curlDest / e.Path).string() << "\"\n";
    }
  }
  auto curlMany = [&] {
    bench::RemoveAll(curlDest);
    auto r =
        bench::Run({"curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs", "--parallel",
                    "--parallel-max", std::to_string(opt.Connections), "-K", curlConfig.string()});
    if (r.status != 0) return false;
    return bench::SameFiles(root, curlDest, small.entries);
  };
  // A whole synchronisation of a fresh folder: scan, download, hash cache and file list.
  updater::Manifest manifest;
  manifest.Format = 1;
  manifest.FilesRoot = "files/";
  manifest.Files = small.entries;
  // Builds a new updater on an emptied folder each time, so no run profits from the one before.
  // The folder is shared with ours(), which clears it first as well.
  auto sync = [&] {
    bench::RemoveAll(ourDest);
    updater::Config cfg;
    cfg.Mirrors = {host.base()};
    cfg.GameDir = ourDest.string();
    cfg.Options = opt;
    auto u = updater::New(cfg);
    if (!u.ok()) return false;
    auto [n, err] = (*u)->Sync(ctx, manifest, false, nullptr);
    // A sync without an error still fails the run if its count differs from nSmall, for example
    // 1999 of 2000.
    if (!err.ok() || n != nSmall) {
      fmt::print(stderr, "Sync: {} files, {}\n", n, err.text());
      return false;
    }
    return bench::SameFiles(root, ourDest, small.entries);
  };

  // A first pass opens the connections and touches every page both sides will use.
  bench::Measure(1, ours(flat, nullptr));
  bench::Measure(1, curlOne(flat, false));

  Memory bigMem, flatMem, smallMem;
  {
    // Results come back in the order of the closures, so s[0] to s[2] must match the table rows
    // below.
    auto s = bench::Interleave(runs, {ours(big, &bigMem), curlOne(big, false), curlOne(big, true)});
    const double w = bench::MiB(big.bytes);
    bench::PrintTable(
        fmt::format("Download of one {} file from nginx on 127.0.0.1 (files compared after "
                    "every run)",
                    bench::Human(big.bytes)),
        "MiB",
        {{fmt::format("Download, {} conns, ranged", opt.Connections), s[0], w,
          "hash check included"},
         {"curl -o (1 connection)", s[1], w, ""},
         {"curl -o, then sha256sum", s[2], w, ""}});
  }
  {
    auto s = bench::Interleave(runs, {ours(small, &smallMem), curlMany, sync});
    const double w = static_cast<double>(nSmall);
    bench::PrintTable(
        fmt::format("Download of {} files of {} ({:.1f} MiB) from nginx on 127.0.0.1", nSmall,
                    bench::Human(smallSize), bench::MiB(small.bytes)),
        "files",
        {{fmt::format("Download, {} conns", opt.Connections), s[0], w, "hash check included"},
         {fmt::format("curl --parallel-max {}", opt.Connections), s[1], w, ""},
         {"Sync of a fresh folder", s[2], w, "scan, cache and file list too"}});
    // Best() is in seconds: 2000 files of 16 KiB are 31.25 MiB, so a best run of 0.5 s prints 62.5
    // MiB/s.
    fmt::print("  in MiB/s: Download {:.1f}, curl {:.1f}\n", bench::MiB(small.bytes) / s[0].Best(),
               bench::MiB(small.bytes) / s[1].Best());
  }
  // Run only for flatMem; the times are dropped.
  bench::Measure(runs, ours(flat, &flatMem));

  if (peakKnown) {
    fmt::print(
        "\nDownloader peak resident memory above the level before the call (largest of "
        "the runs)\n");
    fmt::print("  {:>10}  {:>6.1f} MiB\n", bench::Human(flat.bytes), flatMem.peak / 1024.0);
    fmt::print("  {:>10}  {:>6.1f} MiB\n", bench::Human(big.bytes), bigMem.peak / 1024.0);
    fmt::print("  {:>10}  {:>6.1f} MiB  ({} files)\n", bench::Human(smallSize),
               smallMem.peak / 1024.0, nSmall);
    // 256 KiB is 0.25 MiB, so 8 workers account for 2.0 MiB, the figure to hold the peaks above
    // against.
    fmt::print(
        "  process resident before the calls: {:.1f} MiB; {} workers x 256 KiB = {:.1f} MiB\n",
        bigMem.before / 1024.0, opt.Connections, opt.Connections * 0.25);
  } else {
    fmt::print("\n(peak resident memory not measured: /proc/self/clear_refs not writable)\n");
  }
  return 0;
}
