// Fresh syncs of a client from a good mirror with one bad mirror beside it, listed second and
// listed first, beside the aria2c program given the same two mirrors for every file, in the
// same run. The good mirror is nginx at a fixed rate per connection; the bad ones are:
//   - slow: nginx at a far lower rate per connection over the same files;
//   - silent: accepts connections and never answers;
//   - black-holed: the TCP handshake never completes (a listening socket that never
//     accepts, its queue full, so that Linux drops further SYNs);
//   - stale manifest: nginx serving the previous publish of the client (its manifest,
//     signature and files, a part of which changed since); the game folder has already seen
//     the current manifest, as after an earlier update, so the old one is a replay;
//   - 404: nginx serving the current manifest and signature but no files;
//   - trickling: answers at once with its headers, then sends a few bytes a second; for these
//     rows the good mirror runs at 1 MiB/s per connection (--trickle-good-kib), and when that
//     is not the others' rate they are compared with the good mirror alone at that rate.
// Each row is timed against the same tool's time with the good mirror alone. It also tells the
// file bytes each mirror served (good + bad, and their sum against the client's size) and
// the peak memory of each program. A run longer than the cap is killed and reported as
// stopped, with the files it left missing.
//
// Ours is `ashfen sync --connections N --mirror GOOD --mirror BAD` (or the other order) into an
// empty folder, the manifest signed with the demo key. The peer is `aria2c -i LIST -j N -x 1
// -s 1 -q`: N files at a time, one connection each, so N connections as ours; LIST names both
// mirrors' URLs for each file (tab-separated, in the row's order) with its out= path and
// checksum=sha-256=, and aria2c picks between them with its default --uri-selector=feedback
// (by the speed it measured) and moves to the other URL when one fails. Its time-outs are
// its defaults. With one connection a file, its time with the good mirror alone is bound by
// the largest file at one connection's rate; --peer-split=K runs `-j N/K -x K -s K` instead
// (K connections a file, spread over both mirrors).
//
// At the default 1 MiB/s per connection the good mirror alone takes about 16 s on two cores,
// long enough that noticing a bad mirror once may cost a second but a time-out per task shows;
// at 4 MiB/s (--good-kib=4096) it takes under 4 s.
//
// A last table: the peak memory of a sync of the same client over HTTPS from nginx offering
// HTTP/2 under a speed limit of 1 MiB/s (--limit-mb 1), stopped after --h2-limited-s, against
// the same sync without a limit, at N and 64 connections.
//
//   mirror_bench [--small-count=300] [--small-kib=64] [--large-count=5] [--mib=150]
//                [--good-kib=1024] [--slow-kib=256] [--trickle-good-kib=1024]
//                [--trickle-bps=4] [--connections=8] [--cap-s=120] [--h2-limited-s=20]
//                [--peer-split=1] [--runs=1]

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "bad_mirrors.h"
#include "bench_util.h"
#include "support/nginx_host.h"
#include "updater/manifest/manifest.h"

namespace fs = std::filesystem;

namespace {

// One mirror of a row, made afresh for every run so that what it served is that run's.
class Mirror {
 public:
  virtual ~Mirror() = default;
  virtual std::string base() const = 0;
  // Stops serving and tells the file bytes served.
  virtual int64_t finish() = 0;
};

class NginxMirror : public Mirror {
 public:
  NginxMirror(const fs::path& root, test::NginxOptions opt)
      : host_(std::make_unique<test::NginxHost>(root, opt)) {
    if (!host_->ok()) {
      fmt::print(stderr, "mirror_bench: {}\n", host_->error());
      std::exit(1);
    }
    bench::KillOnInterrupt(host_->pid());
  }
  ~NginxMirror() override { finish(); }
  std::string base() const override { return host_->base(); }
  std::string caFile() const { return host_->caFile(); }
  int64_t finish() override {
    if (host_->ok()) bench::ForgetOnInterrupt(host_->pid());
    host_->Stop();
    return host_->BodyBytesSent("/files/");
  }

 private:
  std::unique_ptr<test::NginxHost> host_;
};

class SilentMirror : public Mirror {
 public:
  std::string base() const override { return host_.base(); }
  int64_t finish() override { return 0; }

 private:
  bench::SilentHost host_;
};

class BlackHoleMirror : public Mirror {
 public:
  std::string base() const override { return hole_.base(); }
  int64_t finish() override { return 0; }

 private:
  bench::BlackHole hole_;
};

class TrickleMirror : public Mirror {
 public:
  TrickleMirror(const fs::path& root, int bytesPerSecond) : host_(root, bytesPerSecond) {}
  std::string base() const override { return host_.base(); }
  int64_t finish() override { return host_.fileBytesSent(); }

 private:
  bench::TrickleHost host_;
};

using MakeMirror = std::function<std::unique_ptr<Mirror>()>;

// A row: the good mirror and, but for the baselines, a bad one beside it.
struct RowSpec {
  std::string name;
  MakeMirror good;
  MakeMirror bad;  // empty: the good mirror alone
  bool badFirst = false;
  bool seenCurrent = false;  // the folder has accepted the current manifest before
  size_t baseline = 0;       // the row whose times this one's are compared with
};

// One run of one program on one row.
struct Outcome {
  double seconds = 0;
  bool stopped = false;
  int status = 0;
  int64_t missing = 0;  // files absent or wrong afterwards
  int64_t peakKiB = 0;
  int64_t servedGood = 0, servedBad = 0;
  std::string why;  // the program's last message when it failed
};

struct Setup {
  fs::path scratch, root;            // root/files holds the current client
  std::string filesRoot = "files/";  // the release folder the good mirror's manifest names
  bench::Client client;
  std::string publicKey;
  std::string primer;  // a host serving the current manifest, for seenCurrent
  int connections = 8;
  int peerSplit = 1;  // aria2c's connections per file
  double cap = 120;
};

int64_t missingFiles(const Setup& s, const fs::path& dest) {
  bench::Untimed untimed;
  int64_t n = 0;
  for (const auto& e : s.client.entries) {
    if (!bench::SameContent(s.root / "files" / e.Path, dest / e.Path)) ++n;
  }
  return n;
}

// The row's mirrors in the order it lists them, started for one run.
std::vector<std::unique_ptr<Mirror>> startMirrors(const RowSpec& row) {
  std::vector<std::unique_ptr<Mirror>> mirrors;
  mirrors.push_back(row.good());
  if (row.bad) mirrors.insert(row.badFirst ? mirrors.begin() : mirrors.end(), row.bad());
  return mirrors;
}

// The last line a program wrote to its standard error: why it failed.
std::string lastLine(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Runs args (the mirrors' bases already in them) into dest with the cap, then stops the
// mirrors and checks dest, untimed.
Outcome runOnce(const Setup& s, const RowSpec& row, std::vector<std::unique_ptr<Mirror>>& mirrors,
                const std::vector<std::string>& args, const fs::path& dest) {
  const fs::path log = s.scratch / "stderr.log";
  bench::SettleDisk();
  bench::RunResult r = bench::RunCapped(args, s.cap, log);
  Outcome o;
  o.seconds = r.seconds;
  o.stopped = r.stopped;
  o.status = r.status;
  o.peakKiB = r.peakKiB;
  const size_t good = row.bad && row.badFirst ? 1 : 0;
  for (size_t i = 0; i < mirrors.size(); ++i) {
    (i == good ? o.servedGood : o.servedBad) = mirrors[i]->finish();
  }
  o.missing = missingFiles(s, dest);
  if (!r.stopped && r.status != 0) o.why = lastLine(log);
  return o;
}

Outcome runOurs(const Setup& s, const RowSpec& row) {
  const fs::path dest = s.scratch / "ours";
  bench::RemoveAll(dest);
  if (row.seenCurrent) {
    fs::create_directories(dest);
    auto r = bench::Run({ASHFEN_TOOL_EXE, "pending", "--game-dir", dest.string(), "--mirror",
                         s.primer, "--manifest", "manifest.json", "--public-key", s.publicKey});
    if (r.status != 0) {
      fmt::print(stderr, "mirror_bench: the current manifest could not be fetched\n");
      std::exit(1);
    }
  }
  auto mirrors = startMirrors(row);
  std::vector<std::string> args{ASHFEN_TOOL_EXE, "sync",
                                "--game-dir",    dest.string(),
                                "--manifest",    "manifest.json",
                                "--public-key",  s.publicKey,
                                "--connections", std::to_string(s.connections)};
  for (const auto& m : mirrors) {
    args.push_back("--mirror");
    args.push_back(m->base());
  }
  return runOnce(s, row, mirrors, args, dest);
}

Outcome runPeer(const Setup& s, const RowSpec& row) {
  const fs::path dest = s.scratch / "peer";
  bench::RemoveAll(dest);
  auto mirrors = startMirrors(row);
  const fs::path list = s.scratch / "aria2.list";
  {
    std::ofstream out(list);
    for (const auto& e : s.client.entries) {
      for (size_t i = 0; i < mirrors.size(); ++i) {
        out << (i ? "\t" : "") << mirrors[i]->base() << s.filesRoot << e.Path;
      }
      out << "\n  out=" << e.Path << "\n  checksum=sha-256=" << e.SHA256 << "\n";
    }
  }
  // N connections in all: N / split files at a time, each on split connections.
  const std::string split = std::to_string(s.peerSplit);
  const std::string files = std::to_string(std::max(1, s.connections / s.peerSplit));
  return runOnce(s, row, mirrors,
                 {"aria2c", "-q", "-i", list.string(), "-d", dest.string(), "-j", files, "-x",
                  split, "-s", split, "--auto-file-renaming=false"},
                 dest);
}

// The run of the median time.
const Outcome& median(std::vector<Outcome>& v) {
  std::sort(v.begin(), v.end(),
            [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  return v[(v.size() - 1) / 2];
}

bool failed(const Outcome& o) { return !o.stopped && (o.status != 0 || o.missing != 0); }

std::string timeCell(const Outcome& o, double cap) {
  if (o.stopped) return fmt::format("> {:.0f} s (stopped)", cap);
  if (failed(o)) return fmt::format("failed, {:.2f} s", o.seconds);
  return fmt::format("{:.2f} s", o.seconds);
}

std::string ratioCell(const Outcome& o, const Outcome& base) {
  const double r = o.seconds / base.seconds;
  if (failed(o)) return "-";
  return o.stopped ? fmt::format("> {:.1f}x", r) : fmt::format("{:.2f}x", r);
}

std::string servedCell(const Outcome& o, int64_t size, bool pair) {
  const double total = static_cast<double>(o.servedGood + o.servedBad) / static_cast<double>(size);
  if (!pair) return fmt::format("{:.1f} ({:.2f}x)", bench::MiB(o.servedGood), total);
  return fmt::format("{:.1f} + {:.1f} ({:.2f}x)", bench::MiB(o.servedGood), bench::MiB(o.servedBad),
                     total);
}

std::string fateNote(const char* who, const Outcome& o, size_t files) {
  if (o.missing == 0 && o.status == 0 && !o.stopped) return {};
  std::string how = o.stopped ? "stopped" : fmt::format("exit {}", o.status);
  if (!o.why.empty()) how += " (" + o.why + ")";
  return fmt::format("{}: {}, {} of {} files missing or wrong", who, how, o.missing, files);
}

void mirrorTable(const Setup& s, const std::vector<RowSpec>& rows, int runs,
                 const std::string& title) {
  std::vector<std::vector<Outcome>> ours(rows.size()), peer(rows.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < rows.size(); ++i) {
      ours[i].push_back(runOurs(s, rows[i]));
      peer[i].push_back(runPeer(s, rows[i]));
      // The table comes at the end; a long run shows its progress meanwhile.
      fmt::print(stderr, "mirror_bench: {}: ashfen sync {}, aria2c {}\n", rows[i].name,
                 timeCell(ours[i].back(), s.cap), timeCell(peer[i].back(), s.cap));
    }
  }
  std::vector<Outcome> o, p;
  for (size_t i = 0; i < rows.size(); ++i) {
    o.push_back(median(ours[i]));
    p.push_back(median(peer[i]));
  }
  fmt::print("\n{}\n", title);
  size_t w = 8;
  for (const auto& r : rows) w = std::max(w, r.name.size());
  const std::string served = "served MiB (sum/size)";
  fmt::print("  {:<{}}  {:>19} {:>8} {:>26} {:>8}  {:>19} {:>8} {:>26} {:>8}\n", "mirrors", w,
             "ashfen sync", "/alone", served, "peak MiB", "aria2c", "/alone", served, "peak MiB");
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool pair = static_cast<bool>(rows[i].bad);
    const size_t b = rows[i].baseline;
    fmt::print("  {:<{}}  {:>19} {:>8} {:>26} {:>8.1f}  {:>19} {:>8} {:>26} {:>8.1f}\n",
               rows[i].name, w, timeCell(o[i], s.cap), ratioCell(o[i], o[b]),
               servedCell(o[i], s.client.bytes, pair), o[i].peakKiB / 1024.0, timeCell(p[i], s.cap),
               ratioCell(p[i], p[b]), servedCell(p[i], s.client.bytes, pair),
               p[i].peakKiB / 1024.0);
    for (const auto& note : {fateNote("ashfen sync", o[i], s.client.entries.size()),
                             fateNote("aria2c", p[i], s.client.entries.size())}) {
      if (!note.empty()) fmt::print("  {:<{}}    {}\n", "", w, note);
    }
  }
  fmt::print("  (median of {} run(s); served: the good mirror's + the bad one's file bytes)\n",
             runs);
  std::fflush(stdout);
}

// Publishes the client folder into www, signed with key; returns the public key.
std::string publish(const fs::path& client, const fs::path& www, const fs::path& key) {
  bench::RunResult r =
      bench::Run({ASHFEN_TOOL_EXE, "publish", "--client", client.string(), "--host", www.string(),
                  "--name", "manifest.json", "--key", key.string()},
                 true);
  const std::string mark = "подписан ключом ";
  auto at = r.out.find(mark);
  if (r.status != 0 || at == std::string::npos) {
    fmt::print(stderr, "mirror_bench: publishing into {} failed\n", www.string());
    std::exit(1);
  }
  at += mark.size();
  return r.out.substr(at, r.out.find_first_of(" \n", at) - at);
}

// The demo key, copied where only we may read it, as the tool wants of a private key.
fs::path privateKey(const fs::path& scratch) {
  const fs::path key = scratch / "demo-signing-key.pem";
  fs::copy_file(ASHFEN_DEMO_KEY, key, fs::copy_options::overwrite_existing);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  return key;
}

// Peak memory of syncs of the client over HTTP/2 with and without the speed limit. The
// limited sync of the whole client would take minutes; what the host sends ahead of the
// limiter piles up within its first seconds, so it is stopped after limitedSeconds. Each run
// has a host of its own, whose log then tells what it sent.
void limitedMemory(const Setup& s, const fs::path& www, double limitedSeconds) {
  const fs::path dest = s.scratch / "ours";
  fmt::print(
      "\nPeak memory of a fresh sync of the same client over HTTPS from nginx offering HTTP/2, "
      "with --limit-mb 1 (stopped after {:.0f} s) and without a limit\n",
      limitedSeconds);
  fmt::print("  {:<6} {:<12} {:>20} {:>14} {:>9} {:>18}\n", "conns", "speed limit", "time",
             "host sent MiB", "peak MiB", "limited/unlimited");
  for (int conns : {s.connections, 64}) {
    bench::RunResult got[2];
    int64_t sent[2] = {0, 0};
    for (int limited = 1; limited >= 0; --limited) {
      bench::RemoveAll(dest);
      NginxMirror host(www, {.https = true, .http2 = true});
      std::vector<std::string> args{
          ASHFEN_TOOL_EXE, "sync",         "--game-dir", dest.string(),   "--manifest",
          "manifest.json", "--public-key", s.publicKey,  "--connections", std::to_string(conns),
          "--ca-file",     host.caFile(),  "--mirror",   host.base()};
      if (limited) args.insert(args.end(), {"--limit-mb", "1"});
      bench::SettleDisk();
      got[limited] =
          bench::RunCapped(args, limited ? limitedSeconds : s.cap, s.scratch / "stderr.log");
      sent[limited] = host.finish();
      if (!limited && (got[0].status != 0 || !bench::SameFiles(s.root, dest, s.client.entries))) {
        fmt::print(stderr, "mirror_bench: the sync over HTTP/2 without a limit failed\n");
        std::exit(1);
      }
    }
    for (int limited = 1; limited >= 0; --limited) {
      const auto& r = got[limited];
      std::string time = r.stopped ? fmt::format("{:.0f} s (stopped)", r.seconds)
                                   : fmt::format("{:.2f} s", r.seconds);
      if (!r.stopped && r.status != 0) time = fmt::format("exit {}", r.status);
      fmt::print("  {:<6} {:<12} {:>20} {:>14.1f} {:>9.1f} {:>18}\n", conns,
                 limited ? "1 MiB/s" : "none", time, bench::MiB(sent[limited]), r.peakKiB / 1024.0,
                 limited ? fmt::format("{:.2f}x", static_cast<double>(got[1].peakKiB) /
                                                      static_cast<double>(got[0].peakKiB))
                         : std::string());
    }
  }
  fmt::print("  (host sent: file bytes nginx sent, also into requests the client left unread)\n");
  std::fflush(stdout);
  bench::RemoveAll(dest);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t nSmall = flags.Int("small-count", 300);
  const int64_t smallKiB = flags.Int("small-kib", 64);
  const int64_t nLarge = flags.Int("large-count", 5);
  const int64_t mib = flags.Int("mib", 150);
  const int64_t rateKiB = flags.Int("good-kib", 1024);
  const int64_t slowKiB = flags.Int("slow-kib", 256);
  const int64_t trickleGoodKiB = flags.Int("trickle-good-kib", 1024);
  const int trickleBps = static_cast<int>(flags.Int("trickle-bps", 4));
  const int connections = static_cast<int>(std::max<int64_t>(1, flags.Int("connections", 8)));
  const double cap = static_cast<double>(std::max<int64_t>(1, flags.Int("cap-s", 120)));
  const int64_t limitedSeconds = flags.Int("h2-limited-s", 20);
  const int peerSplit = static_cast<int>(std::clamp<int64_t>(flags.Int("peer-split", 1), 1, 16));
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 1)));
  for (const auto& u : flags.Unused()) fmt::print(stderr, "mirror_bench: unknown flag --{}\n", u);
  if (!bench::HaveProgram("aria2c")) {
    fmt::print(stderr, "mirror_bench: aria2c is missing (scripts/setup.sh installs aria2)\n");
    return 1;
  }

  bench::ScratchDir scratch;
  Setup s;
  s.scratch = scratch.path();
  s.root = scratch.path() / "src";
  s.connections = connections;
  s.peerSplit = peerSplit;
  s.cap = cap;
  const fs::path key = privateKey(s.scratch);

  // The previous build differs in every third small file and in two of the large ones.
  struct Spec {
    std::string path;
    int64_t size;
    uint64_t seed;
    bool changed;
  };
  std::vector<Spec> specs;
  std::mt19937_64 rng(7);
  uint64_t seed = 1;
  int64_t smallBytes = 0;
  for (int64_t i = 0; i < nSmall; ++i) {
    const int64_t size =
        1024 + static_cast<int64_t>(
                   rng() % static_cast<uint64_t>(std::max<int64_t>(1, 2 * smallKiB - 1) << 10));
    specs.push_back(
        {fmt::format("Interface/{:02}/{:04}.blp", i / 50, i), size, seed++, i % 3 == 0});
    smallBytes += size;
  }
  const int64_t largeSize =
      nLarge > 0 ? std::max<int64_t>(1, ((mib << 20) - smallBytes) / nLarge) : 0;
  for (int64_t i = 0; i < nLarge; ++i) {
    specs.push_back({fmt::format("Data/archive{}.mpq", i), largeSize, seed++, i < 2});
  }
  const fs::path files = s.root / "files";
  for (const auto& f : specs) {
    if (f.changed) {
      bench::WriteRandomFile(files / f.path, f.size, f.seed + 1000000);
    } else {
      bench::AddFile(s.client, s.root, f.path, f.size, f.seed);
    }
  }
  const fs::path wwwGood = s.scratch / "www", wwwStale = s.scratch / "www-stale",
                 www404 = s.scratch / "www-404";
  publish(files, wwwStale, key);
  // Manifests tell their time to the second; the current one must be the later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const auto& f : specs) {
    if (f.changed) bench::AddFile(s.client, s.root, f.path, f.size, f.seed);
  }
  s.publicKey = publish(files, wwwGood, key);
  {
    // Each publish fills a release folder of its own; the peer asks for the files there.
    std::ifstream in(wwwGood / "manifest.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = updater::ParseManifest(text, "", "");
    if (m.ok()) s.filesRoot = m->FilesRoot;
  }
  fs::create_directories(www404);
  for (const char* name : {"manifest.json", "manifest.json.sig"}) {
    fs::copy_file(wwwGood / name, www404 / name);
  }
  for (const auto& e : s.client.entries) {
    bench::WarmUp(wwwGood / s.filesRoot / e.Path);
  }
  NginxMirror primer(www404, {});
  s.primer = primer.base();

  {
    bench::BlackHole check;
    if (!check.ok()) {
      fmt::print(stderr,
                 "mirror_bench: a full listening queue answered a connect here; the "
                 "black-holed rows would not be black-holed\n");
      return 1;
    }
  }

  auto nginxAt = [](const fs::path& root, int64_t kib) -> MakeMirror {
    return
        [root, kib] { return std::make_unique<NginxMirror>(root, test::NginxOptions{kib << 10}); };
  };
  const MakeMirror good = nginxAt(wwwGood, rateKiB), slowGood = nginxAt(wwwGood, trickleGoodKiB);
  struct Bad {
    std::string name;
    MakeMirror make;
    bool seenCurrent = false;
  };
  const std::vector<Bad> bad = {
      {fmt::format("slow ({} KiB/s)", slowKiB), nginxAt(wwwGood, slowKiB)},
      {"silent", [] { return std::make_unique<SilentMirror>(); }},
      {"black-holed", [] { return std::make_unique<BlackHoleMirror>(); }},
      {"stale manifest", nginxAt(wwwStale, rateKiB), true},
      {"404 for files", nginxAt(www404, rateKiB)},
  };
  std::vector<RowSpec> rows = {{"good alone", good, {}, false, false, 0}};
  for (const auto& b : bad) {
    rows.push_back({"good, " + b.name, good, b.make, false, b.seenCurrent});
    rows.push_back({b.name + ", good", good, b.make, true, b.seenCurrent});
  }
  // Beside a trickling mirror the good one runs at its own rate, compared with itself alone
  // at that rate.
  size_t trickleBase = 0;
  std::string goodName = "good";
  if (trickleGoodKiB != rateKiB) {
    trickleBase = rows.size();
    goodName = fmt::format("good at {} KiB/s", trickleGoodKiB);
    rows.push_back({goodName + " alone", slowGood, {}, false, false, trickleBase});
  }
  const MakeMirror trickle = [root = wwwGood, trickleBps] {
    return std::make_unique<TrickleMirror>(root, trickleBps);
  };
  const std::string trickleName = fmt::format("trickling ({} B/s)", trickleBps);
  rows.push_back({goodName + ", " + trickleName, slowGood, trickle, false, false, trickleBase});
  rows.push_back({trickleName + ", " + goodName, slowGood, trickle, true, false, trickleBase});

  const std::string title = fmt::format(
      "Fresh sync with a bad mirror beside a good one (nginx at {} KiB/s per connection): {} "
      "files, {} small (~{} KiB) and {} of {:.1f} MiB, {:.1f} MiB in all; {} connections "
      "(aria2c -j {} -x {} -s {}), runs stopped after {:.0f} s",
      rateKiB, s.client.entries.size(), nSmall, smallKiB, nLarge, bench::MiB(largeSize),
      bench::MiB(s.client.bytes), connections, std::max(1, connections / peerSplit), peerSplit,
      peerSplit, cap);
  mirrorTable(s, rows, runs, title);
  bench::RemoveAll(s.scratch / "ours");
  bench::RemoveAll(s.scratch / "peer");

  if (limitedSeconds > 0) limitedMemory(s, wwwGood, static_cast<double>(limitedSeconds));
  return 0;
}
