// HashFile throughput on one large file in the page cache, beside sha256sum and
// openssl dgst run on the same file in the same run.
//
//   hash_bench [--mib=512] [--runs=3]

#include <fmt/core.h>

#include "base/context.h"
#include "bench_util.h"
#include "updater/hash_cache.h"

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  // The flag counts MiB and the shift turns it into bytes: 512 becomes 536,870,912.
  const int64_t size = flags.Int("mib", 512) << 20;
  // At least one run, so --runs=0 is taken as 1.
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 3)));
  for (const auto& f : flags.Unused()) fmt::print(stderr, "hash_bench: unknown flag --{}\n", f);

  bench::ScratchDir dir;
  const auto file = dir.path() / "big.bin";
  // The digest returned by the writer is the reference that both HashFile and the peers are held
  // to.
  const std::string want = bench::WriteRandomFile(file, size, 1);
  bench::WarmUp(file);

  const auto ctx = base::Context::Background();
  std::string got;
  // The peak is reset and the baseline read after the file is written and warmed, so that work is
  // not charged to HashFile.
  bool peakKnown = bench::ResetPeakRss();
  int64_t rssBefore = bench::RssKiB();
  auto ours = bench::Measure(runs, [&] {
    auto h = updater::HashFile(ctx, file, nullptr);
    if (!h.ok()) {
      fmt::print(stderr, "HashFile: {}\n", h.error().text());
      return false;
    }
    // Keeps the digest of the latest successful run; it is compared with want further down,
    // outside the timed function.
    got = *h;
    return true;
  });
  // Read before the peers run, so nothing this process does for them can raise the figure.
  int64_t peak = bench::PeakRssKiB();

  // A peer must print the same digest; a wrong one stops the benchmark.
  auto peer = [&](const std::vector<std::string>& cmd) {
    return bench::Measure(runs, [&] {
      auto r = bench::Run(cmd, true);
      // Both programs print the file name after the digest, so the output is searched for want,
      // not compared whole.
      if (r.status != 0 || r.out.find(want) == std::string::npos) {
        fmt::print(stderr, "{} failed or printed another digest: {}\n", cmd[0], r.out);
        return false;
      }
      return true;
    });
  };
  std::vector<bench::Row> rows;
  rows.push_back({"HashFile", ours, bench::MiB(size), ""});
  if (bench::HaveProgram("sha256sum")) {
    rows.push_back({"sha256sum", peer({"sha256sum", file.string()}), bench::MiB(size), ""});
  }
  if (bench::HaveProgram("openssl")) {
    rows.push_back({"openssl dgst -sha256",
                    peer({"openssl", "dgst", "-sha256", "-r", file.string()}), bench::MiB(size),
                    ""});
  }
  // Checked before the table is printed, so no throughput is shown for a wrong digest.
  if (got != want) {
    fmt::print(stderr, "HashFile gave {}, want {}\n", got, want);
    return 1;
  }
  bench::PrintTable(
      fmt::format("SHA-256 of one {} file in the page cache (digests checked)", bench::Human(size)),
      "MiB", rows);
  if (peakKnown) {
    fmt::print("  HashFile peak resident memory: {:.1f} MiB above the {:.1f} MiB before it\n",
               (peak - rssBefore) / 1024.0, rssBefore / 1024.0);
  }
  return 0;
}
