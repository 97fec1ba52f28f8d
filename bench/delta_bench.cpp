// Delta updates from nginx on 127.0.0.1: a game folder where `ashfen sync` installed the old
// version of one large archive (so its hash cache knows the file, as a player's does) is
// brought to the new one, beside zsync on the same pair from the same host (its control file
// made by zsyncmake, its old file a copy of the same bytes). Three pairs of the chosen size:
//   (a) 1 % of the 4 KiB blocks rewritten in place (spread at random, fixed seed),
//   (b) 1 MiB inserted 64 KiB after the start,
//   (c) unrelated content.
// For each: the bytes nginx served (bodies, maps and control files included) and its
// requests, wall time and CPU time (user + system of the child). Both results are compared
// with the new file. Then the search for the new file's blocks in the old one, in process,
// beside one SHA-256 pass over the old file; and `ashfen publish` of the new version with its
// block map beside the same publish with --no-maps, and zsyncmake on the same file.
//
//   delta_bench [--mib=400] [--runs=3] [--connections=8] [--search-only]

#include <fmt/core.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "base/context.h"
#include "base/fs.h"
#include "bench_util.h"
#include "platform/file.h"
#include "support/nginx_host.h"
#include "updater/delta/block_map.h"
#include "updater/delta/delta_plan.h"
#include "updater/hash_cache.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace fs = std::filesystem;

namespace {

double childCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What one tool cost for one pair.
struct Cost {
  int64_t served = 0;
  int64_t requests = 0;
  double wall = 0;
  double cpu = 0;
};

int64_t lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// Runs argv against the host and measures it; exits when the tool fails.
Cost measure(test::NginxHost& host, const std::vector<std::string>& argv) {
  const int64_t served0 = host.BodyBytesSent("/");
  const int64_t req0 = lines(host.accessLog());
  const double cpu0 = childCpu();
  bench::SettleDisk();
  bench::RunResult r = bench::Run(argv);
  if (r.status != 0) {
    fmt::print(stderr, "delta_bench: {} failed with status {}\n", argv[0], r.status);
    std::exit(1);
  }
  Cost c;
  c.wall = r.seconds;
  c.cpu = childCpu() - cpu0;
  c.served = host.BodyBytesSent("/") - served0;
  c.requests = lines(host.accessLog()) - req0;
  return c;
}

void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fmt::print(stderr, "delta_bench: copy {}: {}\n", to.string(), ec.message());
    std::exit(1);
  }
}

std::string readAll(const fs::path& p) {
  auto data = platform::ReadFile(p);
  if (!data.ok()) {
    fmt::print(stderr, "delta_bench: {}\n", data.error().text());
    std::exit(1);
  }
  return std::move(*data);
}

void writeAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The release folder a published manifest points at.
std::string filesRoot(const fs::path& manifest) {
  auto m = updater::ParseManifest(readAll(manifest), "", "");
  return m.ok() ? m->FilesRoot : std::string("files/");
}

std::string random(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

struct Pair {
  std::string name, label;
  std::string fresh;
};

// The search alone, in process: the map of each new file against the old file, beside one
// SHA-256 pass over the old file (what a scan costs when the hash cache does not know it).
void searchBesideHashing(const fs::path& old, const std::vector<Pair>& pairs, int runs,
                         int64_t size) {
  bench::WarmUp(old);
  std::vector<updater::BlockMap> maps;
  for (const auto& p : pairs) {
    updater::BlockMapBuilder b(static_cast<int64_t>(p.fresh.size()));
    b.Update(p.fresh.data(), p.fresh.size());
    maps.push_back(b.Finish(updater::Sha256Hex(p.fresh)));
  }
  std::vector<std::function<bool()>> fns{
      [&] { return updater::HashFile(base::Context::Background(), old, nullptr).ok(); }};
  for (const auto& m : maps) {
    fns.push_back([&] { return updater::findBlocks(base::Context::Background(), m, old).ok(); });
  }
  auto t = bench::Interleave(runs, fns);
  const double mib = bench::MiB(size);
  std::vector<bench::Row> rows{{"SHA-256 of the old file (HashFile)", t[0], mib, ""}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    rows.push_back({fmt::format("search, pair ({})", pairs[i].name), t[i + 1], mib, ""});
  }
  bench::PrintTable(fmt::format("Finding the new blocks in the old {} file", bench::Human(size)),
                    "MiB", rows);
  for (size_t i = 0; i < pairs.size(); ++i) {
    fmt::print("  search ({}) / SHA-256 pass, median times: {:.2f}\n", pairs[i].name,
               t[i + 1].Median() / t[0].Median());
  }
}

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t size = flags.Int("mib", 400) << 20;
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 3)));
  const int connections = static_cast<int>(flags.Int("connections", 8));
  const bool searchOnly = flags.Has("search-only");
  for (const auto& f : flags.Unused()) fmt::print(stderr, "delta_bench: unknown flag --{}\n", f);
  for (const char* p : {"zsync", "zsyncmake"}) {
    if (!bench::HaveProgram(p)) {
      fmt::print(stderr, "delta_bench: the {} program is missing (scripts/setup.sh)\n", p);
      return 1;
    }
  }

  bench::ScratchDir dir;
  const fs::path old = dir.path() / "old.bin";
  bench::WriteRandomFile(old, size, 1);
  const std::string oldBytes = readAll(old);
  std::vector<Pair> pairs;
  {
    std::string a = oldBytes;
    std::mt19937_64 rng(2);
    const size_t blocks = a.size() / 4096;
    for (size_t k = 0; k < blocks / 100; ++k) {
      const size_t b = rng() % blocks;
      const std::string r = random(4096, rng());
      a.replace(b * 4096, 4096, r);
    }
    pairs.push_back({"a", "1 % of 4 KiB blocks rewritten", std::move(a)});
    std::string b = oldBytes;
    b.insert(64 << 10, random(1 << 20, 3));
    pairs.push_back({"b", "1 MiB inserted near the start", std::move(b)});
    pairs.push_back({"c", "unrelated content", random(static_cast<size_t>(size), 4)});
  }

  if (searchOnly) {
    searchBesideHashing(old, pairs, runs, size);
    return 0;
  }

  // One host folder per pair: ashfen's manifest, files and map, and zsync's control file.
  const fs::path www = dir.path() / "www";
  for (const auto& p : pairs) {
    const fs::path client = dir.path() / ("client-" + p.name);
    writeAll(client / "Data/archive.bin", p.fresh);
    const fs::path host = www / p.name;
    bench::RunResult pub =
        bench::Run({ASHFEN_TOOL_EXE, "publish", "--client", client.string(), "--host",
                    host.string(), "--name", "manifest.json", "--unsigned"});
    const fs::path file = host / (filesRoot(host / "manifest.json") + "Data/archive.bin");
    bench::RunResult mk = bench::Run(
        {"zsyncmake", "-u", "archive.bin", "-o", file.string() + ".zsync", file.string()});
    if (pub.status != 0 || mk.status != 0) {
      fmt::print(stderr, "delta_bench: publishing pair {} failed\n", p.name);
      return 1;
    }
  }

  // The old version under a files root of its own, installed once by ashfen sync; every run
  // starts from a copy of that folder with its times kept, so the hash cache stays valid.
  {
    const fs::path client = dir.path() / "client-old";
    copyFile(old, client / "Data/archive.bin");
    bench::RunResult pub =
        bench::Run({ASHFEN_TOOL_EXE, "publish", "--client", client.string(), "--host", www.string(),
                    "--name", "old.json", "--files-root", "old", "--unsigned", "--no-maps"});
    if (pub.status != 0) return 1;
  }
  test::NginxHost host(www);
  if (!host.ok()) {
    fmt::print(stderr, "delta_bench: {}\n", host.error());
    return 1;
  }
  bench::KillOnInterrupt(host.pid());
  const fs::path installed = dir.path() / "game-old";
  if (bench::Run({ASHFEN_TOOL_EXE, "sync", "--game-dir", installed.string(), "--mirror",
                  host.base(), "--manifest", "old.json", "--public-key", ""})
          .status != 0) {
    fmt::print(stderr, "delta_bench: installing the old version failed\n");
    return 1;
  }

  fmt::print(
      "Delta update of one {} archive from nginx on 127.0.0.1, {} conns, median of {} runs\n",
      bench::Human(size), connections, runs);
  fmt::print("  {:<34} {:<7} {:>12} {:>9} {:>9} {:>9}\n", "pair", "tool", "served MiB", "requests",
             "wall s", "CPU s");
  for (const auto& p : pairs) {
    const fs::path game = dir.path() / ("game-" + p.name);
    const fs::path zout = dir.path() / ("zsync-" + p.name) / "archive.bin";
    const fs::path zold = dir.path() / ("zsync-" + p.name) / "old.bin";
    const std::string root = filesRoot(www / p.name / "manifest.json");
    const fs::path want = www / p.name / (root + "Data/archive.bin");
    std::vector<Cost> ours, peer;
    for (int r = 0; r < runs; ++r) {
      fs::remove_all(game);
      if (bench::Run({"cp", "-a", installed.string(), game.string()}).status != 0) return 1;
      bench::WarmUp(game / "Data/archive.bin");
      ours.push_back(
          measure(host, {ASHFEN_TOOL_EXE, "sync", "--game-dir", game.string(), "--mirror",
                         host.base() + p.name + "/", "--manifest", "manifest.json", "--public-key",
                         "", "--connections", std::to_string(connections)}));
      if (!bench::SameContent(game / "Data/archive.bin", want)) {
        fmt::print(stderr, "delta_bench: ashfen sync of pair {} gave other bytes\n", p.name);
        return 1;
      }
      fs::remove_all(zout.parent_path());
      copyFile(old, zold);
      bench::WarmUp(zold);
      peer.push_back(measure(host, {"zsync", "-q", "-i", zold.string(), "-o", zout.string(),
                                    host.base() + p.name + "/" + root + "Data/archive.bin.zsync"}));
      if (!bench::SameContent(zout, want)) {
        fmt::print(stderr, "delta_bench: zsync of pair {} gave other bytes\n", p.name);
        return 1;
      }
    }
    auto row = [&](const char* tool, const std::vector<Cost>& v) {
      std::vector<int64_t> served, req;
      std::vector<double> wall, cpu;
      for (const auto& c : v) {
        served.push_back(c.served);
        req.push_back(c.requests);
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
      }
      fmt::print("  {:<34} {:<7} {:>12.2f} {:>9} {:>9.2f} {:>9.2f}\n",
                 std::string(tool) == "ashfen" ? "(" + p.name + ") " + p.label : "", tool,
                 bench::MiB(median(served)), median(req), median(wall), median(cpu));
      return Cost{median(served), median(req), median(wall), median(cpu)};
    };
    const Cost o = row("ashfen", ours), z = row("zsync", peer);
    fmt::print(
        "  {:<34} {:<7} {:>12.3f} {:>9.3f} {:>9.3f} {:>9.3f}\n", "", "ours/zs",
        static_cast<double>(o.served) / static_cast<double>(std::max<int64_t>(z.served, 1)),
        static_cast<double>(o.requests) / static_cast<double>(std::max<int64_t>(z.requests, 1)),
        o.wall / z.wall, o.cpu / z.cpu);
    fs::remove_all(game);
    fs::remove_all(zout.parent_path());
  }
  const std::string mapName = updater::BlockMapPath(updater::Sha256Hex(pairs.front().fresh));
  fmt::print("  block map of pair a: {}; zsync control file: {}\n",
             bench::Human(static_cast<int64_t>(fs::file_size(www / "a" / mapName))),
             bench::Human(static_cast<int64_t>(fs::file_size(
                 www / "a" / (filesRoot(www / "a/manifest.json") + "Data/archive.bin.zsync")))));
  host.Stop();

  searchBesideHashing(old, pairs, runs, size);

  // Publishing the new version of pair a into a fresh host folder each run.
  const fs::path client = dir.path() / "client-a";
  const fs::path file = client / "Data/archive.bin";
  bench::WarmUp(file);
  auto publish = [&](bool maps) {
    return [&, maps] {
      const fs::path out = dir.path() / "publish-host";
      bench::RemoveAll(out);
      std::vector<std::string> args{ASHFEN_TOOL_EXE, "publish",       "--client",
                                    client.string(), "--host",        out.string(),
                                    "--name",        "manifest.json", "--unsigned"};
      if (!maps) args.push_back("--no-maps");
      return bench::Run(args).status == 0;
    };
  };
  auto zsyncmake = [&] {
    return bench::Run({"zsyncmake", "-u", "archive.bin", "-o",
                       (dir.path() / "archive.bin.zsync").string(), file.string()})
               .status == 0;
  };
  auto samples = bench::Interleave(runs, {publish(true), publish(false), zsyncmake});
  const double mib = bench::MiB(size);
  bench::PrintTable(
      fmt::format("Publishing one {} archive (copy into the host folder)", bench::Human(size)),
      "MiB",
      {{"ashfen publish (with block map)", samples[0], mib, ""},
       {"ashfen publish --no-maps", samples[1], mib, ""},
       {"zsyncmake (control file only)", samples[2], mib, ""}});
  return 0;
}
