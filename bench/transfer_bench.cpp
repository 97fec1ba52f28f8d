// Whole synchronisations of a fresh game folder from nginx on 127.0.0.1, beside the curl
// program on the same files from the same host:
//   - many small files (512 B each, 100 per folder) against curl --parallel-max 8, with the
//     peak memory of the sync at two folder sizes (it must not grow per file beyond the
//     manifest itself);
//   - a client of a few large archives, mid-sized files and many small ones, with every
//     file made durable, against curl --parallel-max 8 followed by sync(1);
//   - an install killed K times at random moments (fixed seed) by SIGKILL, on a host that
//     sends each connection at a fixed rate, against the same install uninterrupted: bytes
//     the host served and the total time.
//
//   transfer_bench [--small-files=30000] [--install-mib=1600] [--install-files=3000]
//                  [--kills=10] [--rate-kib=1024] [--interrupt-mib=150] [--connections=8]
//                  [--runs=3]

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "bench_util.h"
#include "support/nginx_host.h"
#include "updater/manifest/manifest.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

// nginx serving root, stopped by Ctrl-C too; the benchmark cannot go on without it.
std::unique_ptr<test::NginxHost> startHost(const fs::path& root, test::NginxOptions opt = {}) {
  auto host = std::make_unique<test::NginxHost>(root, opt);
  if (!host->ok()) {
    fmt::print(stderr, "transfer_bench: {}\n", host->error());
    std::exit(1);
  }
  bench::KillOnInterrupt(host->pid());
  return host;
}

class Bench {
 public:
  Bench(const fs::path& dir, int connections, int runs)
      : dir_(dir), connections_(connections), runs_(runs) {}

  // A fresh sync into ours/ with the launcher's code; true when every file is right.
  bool sync(const std::string& base, const bench::Client& c) {
    bench::RemoveAll(ours());
    updater::Config cfg;
    cfg.Mirrors = {base};
    cfg.GameDir = ours().string();
    cfg.Options.Connections = connections_;
    auto u = updater::New(cfg);
    if (!u.ok()) return false;
    updater::Manifest m;
    m.Format = 1;
    m.FilesRoot = "files/";
    m.Files = c.entries;
    auto [n, err] = (*u)->Sync(base::Context::Background(), m, false, nullptr);
    if (!err.ok()) {
      fmt::print(stderr, "Sync: {}\n", err.text());
      return false;
    }
    return true;
  }

  // curl --parallel over every file of c into curl/, then sync(1) when asked.
  bool curl(const std::string& base, const bench::Client& c, bool thenSync) {
    bench::RemoveAll(curlDir());
    const fs::path cfg = dir_ / "curl.cfg";
    {
      std::ofstream out(cfg);
      for (const auto& e : c.entries) {
        out << "url = \"" << base << "files/" << e.Path << "\"\n"
            << "output = \"" << (curlDir() / e.Path).string() << "\"\n";
      }
    }
    auto r =
        bench::Run({"curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs", "--parallel",
                    "--parallel-max", std::to_string(connections_), "-K", cfg.string()});
    if (r.status != 0) return false;
    if (thenSync && bench::Run({"sync"}).status != 0) return false;
    return true;
  }

  fs::path ours() const { return dir_ / "ours"; }
  fs::path curlDir() const { return dir_ / "curl"; }
  int connections() const { return connections_; }
  int runs() const { return runs_; }

 private:
  fs::path dir_;
  int connections_;
  int runs_;
};

void smallFiles(Bench& b, const fs::path& dir, int64_t n) {
  const fs::path root = dir / "www-small";
  bench::Client all, tenth;
  for (int64_t i = 0; i < n; ++i) {
    bench::AddFile(all, root, fmt::format("d{:03}/{:05}.bin", i / 100, i), 512,
                   1000 + static_cast<uint64_t>(i));
  }
  tenth.entries.assign(all.entries.begin(), all.entries.begin() + n / 10);
  for (const auto& e : tenth.entries) tenth.bytes += e.Size;
  auto hostPtr = startHost(root);
  test::NginxHost& host = *hostPtr;
  const std::string base = host.base();
  b.curl(base, tenth, false);  // opens the host's files once

  auto s = bench::Interleave(
      b.runs(), {[&] { return b.sync(base, all) && bench::SameFiles(root, b.ours(), all.entries); },
                 [&] {
                   return b.curl(base, all, false) &&
                          bench::SameFiles(root, b.curlDir(), all.entries);
                 }});
  const double w = static_cast<double>(n);
  bench::PrintTable(
      fmt::format("Fresh sync of {} files of 512 B in {} folders from nginx on 127.0.0.1", n,
                  (n + 99) / 100),
      "files",
      {{fmt::format("Sync, {} conns", b.connections()), s[0], w, "scan, cache, list, durable"},
       {fmt::format("curl --parallel-max {}", b.connections()), s[1], w, ""}});

  // Peak memory above the level before the call, at a tenth and at all of the files.
  if (bench::ResetPeakRss()) {
    auto peak = [&](const bench::Client& c) {
      bench::ResetPeakRss();
      const int64_t before = bench::RssKiB();
      b.sync(base, c);
      return bench::PeakRssKiB() - before;
    };
    const int64_t small = peak(tenth), large = peak(all);
    const double perFile = static_cast<double>(large - small) * 1024 /
                           static_cast<double>(all.entries.size() - tenth.entries.size());
    fmt::print(
        "  Sync peak memory above the start: {:.1f} MiB at {} files, {:.1f} MiB at {} files: "
        "{:.0f} bytes per added file\n",
        small / 1024.0, tenth.entries.size(), large / 1024.0, all.entries.size(), perFile);
  }
  bench::RemoveAll(b.ours());
  bench::RemoveAll(b.curlDir());
}

void install(Bench& b, const fs::path& dir, int64_t mib, int64_t files) {
  const fs::path root = dir / "www-install";
  // Three quarters in three archives, a fifth in mid-sized files, the rest in small files.
  const int64_t total = mib << 20;
  bench::Client c;
  uint64_t seed = 1;
  for (int i = 0; i < 3; ++i)
    bench::AddFile(c, root, fmt::format("Data/archive{}.mpq", i), total / 4, seed++);
  const int64_t nMid = std::max<int64_t>(1, files / 150);
  for (int64_t i = 0; i < nMid; ++i) {
    bench::AddFile(c, root, fmt::format("Data/mid/{:03}.mpq", i), total / 5 / nMid, seed++);
  }
  const int64_t nSmall = std::max<int64_t>(1, files - 3 - nMid);
  const int64_t smallSize = std::max<int64_t>(1, (total - c.bytes) / nSmall);
  for (int64_t i = 0; i < nSmall; ++i) {
    bench::AddFile(c, root, fmt::format("Interface/{:02}/{:05}.blp", i / 100, i), smallSize,
                   seed++);
  }
  for (const auto& e : c.entries) bench::WarmUp(root / "files" / e.Path);
  auto hostPtr = startHost(root);
  test::NginxHost& host = *hostPtr;
  const std::string base = host.base();

  // Files are compared outside the timed part; flushing and the final sync are inside.
  auto s = bench::Interleave(
      b.runs(), {[&] { return b.sync(base, c); }, [&] { return b.curl(base, c, true); },
                 [&] { return b.curl(base, c, false); }});
  if (!bench::SameFiles(root, b.ours(), c.entries) ||
      !bench::SameFiles(root, b.curlDir(), c.entries))
    std::exit(1);
  const double w = bench::MiB(c.bytes);
  bench::PrintTable(
      fmt::format("Fresh install of {} in {} files (3 archives, {} mid-sized, {} small)",
                  bench::Human(c.bytes), c.entries.size(), nMid, nSmall),
      "MiB",
      {{fmt::format("Sync, {} conns, durable", b.connections()), s[0], w,
        "scan, hash check, cache, list"},
       {fmt::format("curl --parallel-max {}, then sync", b.connections()), s[1], w, ""},
       {fmt::format("curl --parallel-max {} (nothing flushed)", b.connections()), s[2], w, ""}});
  bench::RemoveAll(b.ours());
  bench::RemoveAll(b.curlDir());
  bench::RemoveAll(root);
}

// Runs `ashfen sync` into game until it ends, killing it `kills` times at moments drawn
// from rng first. Returns the seconds from the first start to the end, or -1.
double killedSync(const std::vector<std::string>& args, int kills, std::mt19937& rng) {
  std::uniform_int_distribution<int> moment(50, 1500);
  const double start = bench::Now();
  for (int k = 0; k <= kills; ++k) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Not freopen: that would first write out the parent's buffered tables a second time.
      const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);  // only its copy stays
      if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    bench::KillOnInterrupt(pid);
    int status = 0;
    if (k < kills) {
      const double until = bench::Now() + moment(rng) / 1000.0;
      bool ended = false;
      while (bench::Now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (ended) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bench::Now() - start : -1;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      continue;
    }
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  }
  return bench::Now() - start;
}

void interrupted(Bench& b, const fs::path& dir, int64_t mib, int kills, int64_t rateKiB) {
  const fs::path root = dir / "www-killed";
  // Three archives of a quarter each, two mid-sized files, 300 small ones.
  const int64_t total = mib << 20;
  bench::Client c;
  uint64_t seed = 7;
  for (int i = 0; i < 3; ++i)
    bench::AddFile(c, root, fmt::format("Data/a{}.mpq", i), total * 27 / 100, seed++);
  for (int i = 0; i < 2; ++i)
    bench::AddFile(c, root, fmt::format("Data/m{}.mpq", i), total * 6 / 100, seed++);
  for (int i = 0; i < 300; ++i) {
    bench::AddFile(c, root, fmt::format("Interface/{:03}.blp", i), total * 7 / 100 / 300, seed++);
  }
  bench::WriteManifest(root, c);
  const std::vector<std::string> args{ASHFEN_TOOL_EXE, "sync",
                                      "--game-dir",    b.ours().string(),
                                      "--manifest",    "manifest.json",
                                      "--public-key",  "",
                                      "--connections", std::to_string(b.connections()),
                                      "--mirror"};
  struct Outcome {
    double seconds = 0;
    int64_t served = 0;
  };
  std::mt19937 rng(13);
  auto once = [&](int k) {
    bench::RemoveAll(b.ours());
    auto hostPtr = startHost(root, test::NginxOptions{rateKiB << 10});
    test::NginxHost& host = *hostPtr;
    auto a = args;
    a.push_back(host.base());
    Outcome o;
    o.seconds = killedSync(a, k, rng);
    if (o.seconds < 0 || !bench::SameFiles(root, b.ours(), c.entries)) std::exit(1);
    host.Stop();
    o.served = host.BodyBytesSent("/files/");
    return o;
  };
  std::vector<Outcome> plain, killed;
  for (int r = 0; r < b.runs(); ++r) {
    plain.push_back(once(0));
    killed.push_back(once(kills));
  }
  auto median = [](std::vector<Outcome> v, auto field) {
    std::sort(v.begin(), v.end(), [&](auto& x, auto& y) { return x.*field < y.*field; });
    return v[v.size() / 2].*field;
  };
  fmt::print(
      "\nInstall of {} in {} files from nginx at {} KiB/s per connection, {} conns "
      "(median of {} runs)\n",
      bench::Human(c.bytes), c.entries.size(), rateKiB, b.connections(), b.runs());
  fmt::print("  {:<28} {:>10} {:>12} {:>10}\n", "", "seconds", "served MiB", "served/size");
  for (auto [name, v] : {std::pair{std::string("uninterrupted"), &plain},
                         std::pair{fmt::format("{} SIGKILLs (0.05-1.5 s)", kills), &killed}}) {
    const auto served = median(*v, &Outcome::served);
    fmt::print("  {:<28} {:>10.2f} {:>12.1f} {:>10.3f}\n", name, median(*v, &Outcome::seconds),
               bench::MiB(served), static_cast<double>(served) / static_cast<double>(c.bytes));
  }
  const double budget =
      static_cast<double>(kills) * b.connections() * 0.25 * static_cast<double>(rateKiB << 10);
  fmt::print("  allowance for the kills (a quarter second per connection each): {:.1f} MiB\n",
             budget / (1 << 20));
  bench::RemoveAll(b.ours());
  bench::RemoveAll(root);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t smallN = flags.Int("small-files", 30000);
  const int64_t installMiB = flags.Int("install-mib", 1600);
  const int64_t installFiles = flags.Int("install-files", 3000);
  const int kills = static_cast<int>(flags.Int("kills", 10));
  const int64_t rateKiB = flags.Int("rate-kib", 1024);
  const int64_t interruptMiB = flags.Int("interrupt-mib", 150);
  const int connections = static_cast<int>(flags.Int("connections", 8));
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 3)));
  for (const auto& f : flags.Unused()) fmt::print(stderr, "transfer_bench: unknown flag --{}\n", f);
  if (!bench::HaveProgram("curl")) {
    fmt::print(stderr, "transfer_bench: the curl program is missing (scripts/setup.sh)\n");
    return 1;
  }
  bench::ScratchDir dir;
  Bench b(dir.path(), connections, runs);
  if (smallN > 0) smallFiles(b, dir.path(), smallN);
  if (installMiB > 0) install(b, dir.path(), installMiB, installFiles);
  if (kills >= 0 && interruptMiB > 0) interrupted(b, dir.path(), interruptMiB, kills, rateKiB);
  return 0;
}
