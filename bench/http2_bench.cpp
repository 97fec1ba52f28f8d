// A fresh sync of a client of many small files and a few large ones from an HTTPS nginx
// that offers HTTP/2, through a relay that delays each direction (a distant host), beside
// the curl program fetching the same files from the same host in the same run:
//   - with latency: `ashfen sync` over HTTPS (HTTP/2) against `curl --http2 -Z
//     --parallel-max 100`; for reference `ashfen sync` over plain http (HTTP/1.1, as every
//     host was served before) and `curl --http1.1 -Z --parallel-max 8`;
//   - without the relay: the same sync over HTTPS with HTTP/2, over HTTPS from a host that
//     speaks only HTTP/1.1 (what the sync did with an HTTPS host before it spoke HTTP/2) and
//     over plain http, and curl over HTTP/2;
//   - in both, curl over HTTP/2 followed by sync(1): our sync ends with its files durable.
// Each row notes the TCP connections the client opened (counted by the relay, or by nginx),
// the requests nginx logged and the client's CPU time (user + system), all of the last run.
//
// With --windows-tool, the Windows build of the tool (ashfen.exe, run by `wine`; WINEPREFIX
// as the caller sets it) syncs through the same relay too, over HTTP/2 and over plain
// HTTP/1.1, beside curl over HTTP/2.
//
//   http2_bench [--small-count=300] [--small-kib=16] [--large-count=5] [--mib=150]
//               [--delay-ms=25] [--connections=8] [--runs=3] [--windows-tool=ashfen.exe]

#include <fmt/core.h>

#include <fstream>
#include <memory>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "bench_util.h"
#include "latency_relay.h"
#include "support/nginx_host.h"
#include "updater/manifest/manifest.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<test::NginxHost> startHost(const fs::path& root, test::NginxOptions opt) {
  auto host = std::make_unique<test::NginxHost>(root, opt);
  if (!host->ok()) {
    fmt::print(stderr, "http2_bench: {}\n", host->error());
    std::exit(1);
  }
  bench::KillOnInterrupt(host->pid());
  return host;
}

int portOf(const std::string& base) {
  auto colon = base.rfind(':');
  return std::stoi(base.substr(colon + 1));
}

// What one run of a client did, for the notes of the table.
struct Used {
  int64_t connections = 0;
  int64_t requests = 0;
  double cpu = 0;
  std::string note() const {
    return fmt::format("{} conns, {} reqs, CPU {:.2f} s", connections, requests, cpu);
  }
};

// A place to fetch from: a host, optionally behind a relay, and how to count its traffic.
struct Target {
  test::NginxHost* host;
  bench::LatencyRelay* relay;  // null: straight to the host
  std::string base() const {
    if (relay == nullptr) return host->base();
    std::string b = host->base();
    return b.substr(0, b.find("127.0.0.1:")) + "127.0.0.1:" + std::to_string(relay->port()) + "/";
  }
  int64_t connections() const {
    return relay != nullptr ? relay->connections() : host->Connections();
  }
};

class Bench {
 public:
  Bench(const fs::path& dir, const fs::path& root, const bench::Client& c, int connections)
      : dir_(dir), root_(root), c_(c), connections_(connections) {}

  // With windowsTool, its sync under Wine instead of ours.
  bool sync(const Target& t, Used& used, const std::string& windowsTool = "") {
    bench::RemoveAll(dir_ / "ours");
    std::vector<std::string> args{ASHFEN_TOOL_EXE, "sync",
                                  "--game-dir",    (dir_ / "ours").string(),
                                  "--manifest",    "manifest.json",
                                  "--public-key",  "",
                                  "--connections", std::to_string(connections_),
                                  "--mirror",      t.base()};
    if (!windowsTool.empty()) {
      args[0] = windowsTool;
      args.insert(args.begin(), "wine");
    }
    if (!t.host->caFile().empty()) {
      args.push_back("--ca-file");
      args.push_back(t.host->caFile());
    }
    return counted(t, used, args) && bench::SameFiles(root_, dir_ / "ours", c_.entries);
  }

  // curl over every file of the client; with thenSync, sync(1) after it inside the timed
  // part, as our sync makes its files durable before it ends.
  bool curl(const Target& t, bool http2, int parallel, Used& used, bool thenSync = false) {
    bench::RemoveAll(dir_ / "curl");
    const fs::path cfg = dir_ / "curl.cfg";
    {
      std::ofstream out(cfg);
      for (const auto& e : c_.entries) {
        out << "url = \"" << t.base() << "files/" << e.Path << "\"\n"
            << "output = \"" << (dir_ / "curl" / e.Path).string() << "\"\n";
      }
    }
    std::vector<std::string> args{"curl",
                                  "-sS",
                                  "--no-progress-meter",
                                  "--fail",
                                  "--create-dirs",
                                  http2 ? "--http2" : "--http1.1",
                                  "-Z",
                                  "--parallel-max",
                                  std::to_string(parallel),
                                  "-K",
                                  cfg.string()};
    if (!t.host->caFile().empty()) {
      args.push_back("--cacert");
      args.push_back(t.host->caFile());
    }
    if (!counted(t, used, args)) return false;
    if (thenSync && bench::Run({"sync"}).status != 0) return false;
    return bench::SameFiles(root_, dir_ / "curl", c_.entries);
  }

 private:
  bool counted(const Target& t, Used& used, const std::vector<std::string>& args) {
    const int64_t conns = t.connections(), reqs = t.host->Requests();
    bench::RunResult r = bench::Run(args);
    if (r.status != 0) {
      fmt::print(stderr, "{} failed with status {}\n", args[0], r.status);
      return false;
    }
    used = {t.connections() - conns, t.host->Requests() - reqs, r.cpuSeconds};
    return true;
  }

  fs::path dir_, root_;
  const bench::Client& c_;
  int connections_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t nSmall = flags.Int("small-count", 300);
  const int64_t smallKiB = flags.Int("small-kib", 16);
  const int64_t nLarge = flags.Int("large-count", 5);
  const int64_t mib = flags.Int("mib", 150);
  const auto delay = std::chrono::milliseconds(flags.Int("delay-ms", 25));
  const int connections = static_cast<int>(flags.Int("connections", 8));
  const int runs = static_cast<int>(flags.Int("runs", 3));
  const std::string windowsTool = flags.Text("windows-tool", "");
  for (const auto& u : flags.Unused()) fmt::print(stderr, "http2_bench: unknown flag --{}\n", u);
  if (!bench::HaveProgram("curl")) {
    fmt::print(stderr, "http2_bench: curl is missing\n");
    return 1;
  }

  bench::ScratchDir scratch;
  const fs::path root = scratch.path() / "www";
  bench::Client c;
  std::mt19937_64 rng(7);
  uint64_t seed = 1;
  // Small files of 1 to 2 x small-kib KiB (16 KiB on average by default), 50 per folder.
  for (int64_t i = 0; i < nSmall; ++i) {
    const int64_t size =
        1024 + static_cast<int64_t>(
                   rng() % static_cast<uint64_t>(std::max<int64_t>(1, 2 * smallKiB - 1) << 10));
    bench::AddFile(c, root, fmt::format("Interface/{:02}/{:04}.blp", i / 50, i), size, seed++);
  }
  const int64_t largeSize = nLarge > 0 ? std::max<int64_t>(1, ((mib << 20) - c.bytes) / nLarge) : 0;
  for (int64_t i = 0; i < nLarge; ++i) {
    bench::AddFile(c, root, fmt::format("Data/archive{}.mpq", i), largeSize, seed++);
  }
  bench::WriteManifest(root, c);
  for (const auto& e : c.entries) bench::WarmUp(root / "files" / e.Path);

  auto tls = startHost(root, {.https = true, .http2 = true});
  auto tls11 = startHost(root, {.https = true, .http2 = false});
  auto plain = startHost(root, {});
  bench::LatencyRelay tlsRelay(portOf(tls->base()), delay),
      plainRelay(portOf(plain->base()), delay);
  if (!tlsRelay.ok() || !plainRelay.ok()) {
    fmt::print(stderr, "http2_bench: the relay could not listen\n");
    return 1;
  }
  Bench b(scratch.path(), root, c, connections);
  const double files = static_cast<double>(c.entries.size());
  const std::string what = fmt::format(
      "{} files, {} small (~{} KiB) and {} of {:.1f} MiB, {:.1f} MiB in all", c.entries.size(),
      nSmall, smallKiB, nLarge, bench::MiB(largeSize), bench::MiB(c.bytes));

  {
    Target h2{tls.get(), &tlsRelay}, h1{plain.get(), &plainRelay};
    Used u[5];
    auto s = bench::Interleave(
        runs,
        {[&] { return b.sync(h2, u[0]); }, [&] { return b.curl(h2, true, 100, u[1]); },
         [&] { return b.sync(h1, u[2]); }, [&] { return b.curl(h1, false, connections, u[3]); },
         [&] { return b.curl(h2, true, 100, u[4], true); }});
    bench::PrintTable(
        fmt::format("Fresh sync through a relay adding {} ms each way ({} ms round trip): {}",
                    delay.count(), 2 * delay.count(), what),
        "files",
        {{"ashfen sync, HTTPS, HTTP/2", s[0], files, u[0].note()},
         {"curl --http2 -Z --parallel-max 100", s[1], files, u[1].note()},
         {fmt::format("ashfen sync, plain HTTP/1.1, {} conns", connections), s[2], files,
          u[2].note()},
         {fmt::format("curl --http1.1 -Z --parallel-max {}", connections), s[3], files,
          u[3].note()},
         {"curl --http2 -Z --parallel-max 100, then sync", s[4], files, u[4].note()}});
  }
  {
    Target h2{tls.get(), nullptr}, tlsH1{tls11.get(), nullptr}, h1{plain.get(), nullptr};
    Used u[5];
    auto s = bench::Interleave(
        runs, {[&] { return b.sync(h2, u[0]); }, [&] { return b.curl(h2, true, 100, u[1]); },
               [&] { return b.sync(tlsH1, u[4]); }, [&] { return b.sync(h1, u[2]); },
               [&] { return b.curl(h2, true, 100, u[3], true); }});
    bench::PrintTable(
        fmt::format("Fresh sync straight from nginx on 127.0.0.1 (no added latency): {}", what),
        "files",
        {{"ashfen sync, HTTPS, HTTP/2", s[0], files, u[0].note()},
         {"curl --http2 -Z --parallel-max 100", s[1], files, u[1].note()},
         {fmt::format("ashfen sync, HTTPS, HTTP/1.1-only host, {} conns (as before)", connections),
          s[2], files, u[4].note()},
         {fmt::format("ashfen sync, plain HTTP/1.1, {} conns", connections), s[3], files,
          u[2].note()},
         {"curl --http2 -Z --parallel-max 100, then sync", s[4], files, u[3].note()}});
  }
  if (!windowsTool.empty()) {
    Target h2{tls.get(), &tlsRelay}, h1{plain.get(), &plainRelay};
    Used u[3];
    auto s = bench::Interleave(runs, {[&] { return b.sync(h2, u[0], windowsTool); },
                                      [&] { return b.curl(h2, true, 100, u[1]); },
                                      [&] { return b.sync(h1, u[2], windowsTool); }});
    bench::PrintTable(
        fmt::format("The Windows build under Wine, through the same relay ({} ms round trip): {}",
                    2 * delay.count(), what),
        "files",
        {{"ashfen.exe sync, HTTPS, HTTP/2", s[0], files, u[0].note()},
         {"curl --http2 -Z --parallel-max 100", s[1], files, u[1].note()},
         {fmt::format("ashfen.exe sync, plain HTTP/1.1, {} conns", connections), s[2], files,
          u[2].note()}});
  }
  bench::RemoveAll(scratch.path() / "ours");
  bench::RemoveAll(scratch.path() / "curl");
  return 0;
}
