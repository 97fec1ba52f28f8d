// The speed limit holding several connections of one download to a cap: the rate achieved
// over the whole transfer and after the first second (the bucket lets one second's worth
// through at once), beside curl's own --limit-rate on one connection.
//
//   rate_limit_bench [--limited-mib=64] [--cap-mib=20] [--connections=8] [--runs=2]

#include <fmt/core.h>

#include <algorithm>
#include <mutex>

#include "base/context.h"
#include "bench_util.h"
#include "net/http_client.h"
#include "support/nginx_host.h"
#include "updater/rate_limiter.h"
#include "updater/transfer/downloader.h"
#include "updater/transfer/mirrors.h"

namespace fs = std::filesystem;

namespace {

// Fetches one random file from a local nginx again and again, each round first with the updater's
// Downloader under a RateLimiter, then with curl under the same cap. Both write to the same
// destination, which is emptied before each transfer, and both results are compared with the
// source. Each transfer becomes an Outcome, and printRow condenses a program's outcomes into one
// line. A failed or differing transfer ends the program, so the table is printed only when all of
// them succeeded.
struct Outcome {
  double seconds = 0;
  double steady = 0;  // MiB/s from the first sample after one second to the end
};

// runs must not be empty, as the minimum is dereferenced; main's lower bound of one run ensures
// that. The best time and the median steady rate may come from different runs.
void printRow(std::string_view name, const std::vector<Outcome>& runs, double mib, double cap) {
  auto best = *std::min_element(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) {
    return a.seconds < b.seconds;
  });
  std::vector<double> steady;
  for (const auto& r : runs) steady.push_back(r.steady);
  std::sort(steady.begin(), steady.end());
  // With an even count this is the upper of the two middle values: of 19.8 and 20.1 it takes 20.1.
  double median = steady[steady.size() / 2];
  fmt::print("  {:<28}  {:>4}  {:>8.2f}  {:>10.1f}  {:>10.1f}  {:>10.2f}\n", name, runs.size(),
             best.seconds, mib / best.seconds, median, median / cap);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  // MiB to bytes: 64 becomes 67,108,864.
  const int64_t size = flags.Int("limited-mib", 64) << 20;
  const int64_t cap = flags.Int("cap-mib", 20) << 20;
  const int connections = static_cast<int>(flags.Int("connections", 8));
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 2)));
  for (const auto& f : flags.Unused())
    fmt::print(stderr, "rate_limit_bench: unknown flag --{}\n", f);
  // Refused before any setup, because the table later divides by the cap.
  if (cap <= 0) {
    fmt::print(stderr, "rate_limit_bench: --cap-mib must be at least 1\n");
    return 2;
  }

  bench::ScratchDir dir;
  const fs::path root = dir.path() / "www";
  updater::FileEntry e;
  e.Path = "big.bin";
  e.Size = size;
  // The hash of the bytes just written goes into the entry that the downloader is given.
  e.SHA256 = bench::WriteRandomFile(root / "files" / e.Path, size, 7);
  e.Root = "files/";
  bench::WarmUp(root / "files" / e.Path);

  test::NginxHost host(root);
  if (!host.ok()) {
    fmt::print(stderr, "rate_limit_bench: {}\n", host.error());
    return 1;
  }
  bench::KillOnInterrupt(host.pid());

  updater::Options opt;
  opt.Connections = connections;
  // May change Connections, so the idle pool and the table's label read opt afterwards, not the
  // flag.
  opt.normalize();
  net::ClientOptions copt;
  copt.maxIdleConnections = 2 * opt.Connections;
  net::Client client(copt);
  auto mirrors = updater::NewMirrors({host.base()});
  if (!mirrors.ok()) return 1;
  const auto ctx = base::Context::Background();
  const fs::path dest = dir.path() / "dest";

  std::vector<Outcome> ours, curl;
  for (int i = 0; i < runs; ++i) {
    {
      std::error_code ec;
      fs::remove_all(dest, ec);
      updater::RateLimiter limiter;  // a fresh, full bucket for every run
      limiter.SetRate(cap);
      updater::Downloader d{client, *mirrors, &limiter, opt};
      std::mutex mu;
      double t0 = bench::Now(), mark = 0;
      int64_t markDone = 0;
      base::Error err =
          d.Download(ctx, dest, "files/",
                     [&](const updater::Progress& p) {
                       // Guards mark and markDone should progress calls overlap.
                       std::lock_guard lock(mu);
                       double t = bench::Now() - t0;
                       // mark == 0 means no sample yet, so only the first download sample at or
                       // after one second is kept.
                       if (p.Phase == updater::Phase::kDownload && mark == 0 && t >= 1.0) {
                         mark = t;
                         markDone = p.Done;
                       }
                     },
                     nullptr, {e});
      // Taken before the comparison with the source, which therefore isn't timed.
      double t = bench::Now() - t0;
      if (!err.ok() || !bench::SameContent(root / "files" / e.Path, dest / e.Path)) {
        fmt::print(stderr, "limited download failed: {}\n", err.text());
        return 1;
      }
      // If 40 of 64 MiB were done at 1.0 s and the end came at 2.2 s, steady is 24 / 1.2 = 20
      // MiB/s, while the whole run averages 29.1. A download that ends before a sample is taken
      // reports 0.
      ours.push_back({t, mark > 0 ? bench::MiB(size - markDone) / (t - mark) : 0});
    }
    {
      std::error_code ec;
      fs::remove_all(dest, ec);
      // --limit-rate takes bytes per second, the unit of cap. --fail turns an HTTP error into a
      // non-zero status, and --create-dirs is needed because dest was just removed.
      auto r =
          bench::Run({"curl", "-sS", "--fail", "--create-dirs", "--limit-rate", std::to_string(cap),
                      "-o", (dest / e.Path).string(), host.base() + "files/" + e.Path});
      if (r.status != 0 || !bench::SameContent(root / "files" / e.Path, dest / e.Path)) {
        fmt::print(stderr, "curl --limit-rate failed\n");
        return 1;
      }
      // curl's meter is not at hand here; its limit has no burst, so the whole run counts.
      curl.push_back({r.seconds, bench::MiB(size) / r.seconds});
    }
  }

  fmt::print("\nSpeed limit of {:.0f} MiB/s on one {} file from nginx on 127.0.0.1\n",
             bench::MiB(cap), bench::Human(size));
  fmt::print("  {:<28}  {:>4}  {:>8}  {:>10}  {:>10}  {:>10}\n", "", "runs", "best s", "MiB/s all",
             "steady", "steady/cap");
  printRow(fmt::format("RateLimiter, {} conns", opt.Connections), ours, bench::MiB(size),
           bench::MiB(cap));
  printRow("curl --limit-rate, 1 conn", curl, bench::MiB(size), bench::MiB(cap));
  fmt::print(
      "  (steady: median over runs of the rate from the first second to the end, which\n"
      "   for the downloader includes its final hash check; the limiter lets one second's\n"
      "   worth through at once, so the whole-run rate is above the cap)\n");
  return 0;
}
