/*
 * Times functions and child programs, makes and checks test data, and prints the results as
 * tables. Measure takes the clock around a callback and subtracts what Untimed scopes added to a
 * per-thread total, so helpers that clean up or compare files can run inside the callback. Run and
 * RunCapped share one spawn-and-reap routine, whose capped form lists the child in a table that
 * the signal handler reads. Bad flags, failed runs and unwritable test data end the program at
 * once, so callers see no error from them.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "updater/sha256.h"

// Handed to posix_spawnp so that children get this process's environment.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

// "--runs=3" stores "3" under "runs". Only the first '=' splits, so a value may contain more of
// them, and a repeated flag keeps its last value.
void addFlag(std::map<std::string, std::string>& values, std::string_view arg) {
  if (arg.substr(0, 2) != "--") {
    fmt::print(stderr, "unexpected argument {}\n", arg);
    std::exit(2);
  }
  arg.remove_prefix(2);
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) {
    values.insert_or_assign(std::string(arg), std::string(1, '1'));
  } else {
    values[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
  }
}

// Children to kill when the benchmark is interrupted. Written before the handler can need
// them and read only by the handler, which may only make async-signal-safe calls.
std::array<std::atomic<pid_t>, 16> children{};

void onInterrupt(int sig) {
  for (auto& c : children) {
    pid_t pid = c.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
  // With the default action back in place, raising the signal again ends the process by that
  // signal, so its parent sees an interrupt and not a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

int64_t statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer field name with the same start does not
    // match. strtoll skips the blanks before the number and stops at the unit; a missing field
    // gives -1.
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

Flags::Flags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) addFlag(values_, argv[i]);
}

std::string Flags::Text(std::string_view name, std::string def) const {
  // Noted even when the flag is absent. Unused relies on these notes, so it is meaningful only
  // after the program has asked for all its flags.
  asked_[std::string(name)] = true;
  auto it = values_.find(std::string(name));
  return it == values_.end() ? def : it->second;
}

int64_t Flags::Int(std::string_view name, int64_t def) const {
  asked_[std::string(name)] = true;
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return def;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  // Refuses an empty value, trailing characters as in "3x", and negative numbers. A bare "--runs"
  // passes as 1.
  if (end == it->second.c_str() || *end != '\0' || v < 0) {
    fmt::print(stderr, "--{} wants a whole number, not {}\n", name, it->second);
    std::exit(2);
  }
  return v;
}

std::vector<std::string> Flags::Unused() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    if (!asked_.count(k)) out.push_back(k);
  }
  return out;
}

double Samples::Best() const {
  return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
}

double Samples::Median() const {
  if (seconds.empty()) return 0;
  // Sorts a copy, so the samples keep the order in which they were run.
  std::vector<double> s = seconds;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  // Times 4, 1, 2, 3 sort to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5; an odd count takes the middle
  // one.
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// The total only grows and is never reset; Measure uses the difference between two readings.
thread_local double untimedSeconds = 0;  // summed by Untimed scopes, taken off by Measure
}  // namespace

Untimed::Untimed() : start_(Now()) {}
// Scopes on one thread should not overlap, since each adds its full length and the shared part
// would be taken off twice.
Untimed::~Untimed() { untimedSeconds += Now() - start_; }

void SettleDisk() {
  Untimed untimed;
  ::sync();
}

Samples Measure(int runs, const std::function<bool()>& fn) {
  Samples s;
  for (int i = 0; i < runs; ++i) {
    SettleDisk();
    const double t0 = Now(), untimed0 = untimedSeconds;
    bool ok = fn();
    // A call of 5 s that spent 1.5 s in Untimed scopes counts as 3.5 s. SettleDisk ran before both
    // starting values were read, so it does not enter the sum.
    double t = Now() - t0 - (untimedSeconds - untimed0);
    if (!ok) {
      fmt::print(stderr, "a measured run failed; stopping\n");
      std::exit(1);
    }
    s.seconds.push_back(t);
  }
  return s;
}

namespace {

// A capSeconds of 0 means no cap, and an empty errLog leaves standard error as inherited. If the
// child cannot be started, the result keeps its defaults, with status -1.
RunResult run(const std::vector<std::string>& argv, bool captureOut, double capSeconds,
              const fs::path& errLog) {
  RunResult r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer. The others point into argv's
  // strings, which outlive the call.
  args.push_back(nullptr);

  int pipeFd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captureOut) {
    // Close-on-exec drops both pipe ends in the child; the dup2 copy on its standard output is
    // what stays open.
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!errLog.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errLog.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  double t0 = Now();
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before reading starts, or read would never see the end of the
  // output.
  if (captureOut) close(pipeFd[1]);
  if (rc != 0) {
    if (captureOut) close(pipeFd[0]);
    return r;
  }
  // The output is drained before the wait: a child that fills the pipe blocks until someone reads,
  // and waiting first would then hang both.
  if (captureOut) {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
  }
  int status = 0;
  struct rusage usage {};
  if (capSeconds > 0) {
    KillOnInterrupt(pid);
    // Polled: a child that ends is reaped within a few milliseconds, which the figures of
    // capped runs (seconds and more) do not notice.
    const double until = t0 + capSeconds;
    for (;;) {
      pid_t got = wait4(pid, &status, WNOHANG, &usage);
      // With WNOHANG, wait4 returns 0 while the child still runs, which leads on to the cap check
      // and the short sleep.
      if (got == pid || (got < 0 && errno != EINTR)) break;
      if (Now() >= until) {
        kill(pid, SIGKILL);
        r.stopped = true;
        // SIGKILL does not reap, so a blocking wait follows; it also fills in usage for the
        // stopped run.
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        break;
      }
      usleep(5000);
    }
    ForgetOnInterrupt(pid);
  } else {
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  r.seconds = Now() - t0;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  r.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.peakKiB = usage.ru_maxrss;  // KiB on Linux
  // A child ended by a signal, the cap's SIGKILL included, reports -1; stopped tells the two cases
  // apart.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, bool captureOut) {
  return run(argv, captureOut, 0, {});
}

RunResult RunCapped(const std::vector<std::string>& argv, double capSeconds,
                    const fs::path& errLog) {
  return run(argv, false, capSeconds, errLog);
}

bool HaveProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::istringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void KillOnInterrupt(pid_t pid) {
  // The static's initializer runs on the first call only, so the handlers are in place before any
  // id enters the table.
  static bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
    return true;
  }();
  (void)installed;
  for (auto& c : children) {
    // Zero marks a free place. A failed exchange overwrites its expected value with what it found,
    // so none is set anew for each place. With all 16 taken, the child goes unlisted.
    pid_t none = 0;
    if (c.compare_exchange_strong(none, pid)) return;
  }
}

void ForgetOnInterrupt(pid_t pid) {
  for (auto& c : children) {
    pid_t mine = pid;
    // The exchange clears the place only if it still holds this id; an id that is not listed
    // changes nothing.
    if (c.compare_exchange_strong(mine, 0)) return;
  }
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / fmt::format("ashfen-bench-{:08x}", rd());
    std::error_code ec;
    // False without an error means the name is already taken, and the loop draws another. A real
    // error, such as a missing parent folder, ends the program.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    if (ec) {
      fmt::print(stderr, "cannot create a folder in {}: {}\n", fs::temp_directory_path().string(),
                 ec.message());
      std::exit(1);
    }
  }
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure through it, where a filesystem exception leaving
  // a destructor would terminate the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string WriteRandomFile(const fs::path& path, int64_t size, uint64_t seed) {
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, the stream fails to open and the
  // check at the end catches it.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  updater::Sha256 sha;
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  // The multiplier is odd, so distinct seeds give distinct states modulo 2^64. Xorshift never
  // leaves a zero state, and the added constant keeps seed 0 from starting there.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (int64_t left = size; left > 0;) {
    for (auto& w : buf) {  // xorshift64*
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    // A size of 2.5 MiB is written as 1, 1 and 0.5 MiB. The hash takes exactly the bytes written,
    // so the digest matches the file; size 0 gives an empty file.
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() * 8)));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    sha.Update(buf.data(), n);
    left -= static_cast<int64_t>(n);
  }
  // Closing flushes the stream's buffer, so the test below also sees a write that fails only then.
  out.close();
  if (!out) {
    fmt::print(stderr, "cannot write {}\n", path.string());
    std::exit(1);
  }
  return sha.HexDigest();
}

void WarmUp(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened is skipped silently, as warming affects only timing.
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    // A short read ends the comparison. Files of exactly 2 MiB need a third round, in which both
    // reads return 0 bytes.
    if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
  }
}

int64_t RssKiB() { return statusField("VmRSS"); }
int64_t PeakRssKiB() { return statusField("VmHWM"); }

bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  // The write reaches the kernel at the close at the latest, so the stream's state tells only
  // afterwards whether it was accepted.
  f.close();
  return static_cast<bool>(f);
}

// rows must hold an entry at oursIndex, and each row needs at least one sample with a time above
// 0, because Best is used as a divisor.
void PrintTable(std::string_view title, std::string_view unit, const std::vector<Row>& rows,
                size_t oursIndex) {
  fmt::print("\n{}\n", title);
  size_t w = 10;
  for (const auto& r : rows) w = std::max(w, r.name.size());
  fmt::print("  {:<{}}  {:>5}  {:>9}  {:>9}  {:>12}  {:>9}\n", "", w, "runs", "best s", "median s",
             fmt::format("{}/s", unit), "ours/peer");
  // If ours does 400 MiB in 2 s and a peer does it in 4 s, the rates are 200 and 100 and the
  // peer's row shows 2.00.
  const double ours = rows[oursIndex].work / rows[oursIndex].samples.Best();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    double rate = r.work / r.samples.Best();
    std::string ratio = i == oursIndex ? "ours" : fmt::format("{:.2f}", ours / rate);
    fmt::print("  {:<{}}  {:>5}  {:>9.3f}  {:>9.3f}  {:>12.1f}  {:>9}{}\n", r.name, w,
               r.samples.seconds.size(), r.samples.Best(), r.samples.Median(), rate, ratio,
               r.note.empty() ? std::string() : fmt::format("  {}", r.note));
  }
  fmt::print("  (best and median of the runs; rate and ratio from the best run)\n");
  // Written now: a child started later must not inherit, and write again, what is buffered.
  std::fflush(stdout);
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string Human(int64_t bytes) {
  // A larger unit is used only when it divides evenly, so nothing is rounded: 2048 gives "2 KiB",
  // 1.5 MiB gives "1536 KiB" and 1500 gives "1500 B".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} B", bytes);
}

bool SameFiles(const std::filesystem::path& root, const std::filesystem::path& dest,
               const std::vector<updater::FileEntry>& entries) {
  Untimed untimed;
  for (const auto& e : entries) {
    if (!SameContent(root / "files" / e.Path, dest / e.Path)) {
      fmt::print(stderr, "{} differs from its source\n", (dest / e.Path).string());
      return false;
    }
  }
  return true;
}

std::vector<Samples> Interleave(int runs, const std::vector<std::function<bool()>>& fns) {
  std::vector<Samples> out(fns.size());
  for (int i = 0; i < runs; ++i) {
    // Two functions and three runs go A B A B A B. Each call is a Measure of one run, so the disk
    // is settled before every one; out[k] belongs to fns[k].
    for (size_t k = 0; k < fns.size(); ++k) out[k].seconds.push_back(Measure(1, fns[k]).seconds[0]);
  }
  return out;
}

void AddFile(Client& c, const std::filesystem::path& root, const std::string& path, int64_t size,
             uint64_t seed) {
  updater::FileEntry e;
  e.Path = path;
  e.Size = size;
  // The digest comes from the bytes as they are generated, so the entry describes the file without
  // reading it back.
  e.SHA256 = WriteRandomFile(root / "files" / path, size, seed);
  c.entries.push_back(std::move(e));
  c.bytes += size;
}

void WriteManifest(const std::filesystem::path& root, const Client& c) {
  base::Json files = base::Json::array();
  for (const auto& e : c.entries) {
    files.push_back({{"path", e.Path}, {"size", e.Size}, {"sha256", e.SHA256}});
  }
  // files_root names the folder AddFile writes into, and the entries' paths are relative to it.
  base::Json m = {{"format", 1}, {"build", "bench"}, {"files_root", "files/"}, {"files", files}};
  (void)platform::WriteFile(root / "manifest.json", base::EncodeJson(m));
}

void RemoveAll(const std::filesystem::path& p) {
  Untimed untimed;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace bench
