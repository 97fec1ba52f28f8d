#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest/manifest.h"

// Small helpers shared by the benchmark programs: flags, timing, child programs, memory
// figures and the result tables. Everything here runs on the calling thread only.
namespace bench {

// "--name=value" and "--name" (value "1") from the command line.
class Flags {
 public:
  Flags(int argc, char** argv);
  int64_t Int(std::string_view name, int64_t def) const;
  std::string Text(std::string_view name, std::string def) const;
  bool Has(std::string_view name) const {
    asked_[std::string(name)] = true;
    return values_.count(std::string(name)) != 0;
  }
  // Flags that no Int, Text or Has asked about; a program lists them as unknown.
  std::vector<std::string> Unused() const;

 private:
  std::map<std::string, std::string> values_;
  mutable std::map<std::string, bool> asked_;
};

// Times of repeated runs of one measurement.
struct Samples {
  std::vector<double> seconds;
  double Best() const;
  double Median() const;
};

// Calls fn `runs` times and times each call, less the time fn spent in Untimed scopes; every
// call starts after SettleDisk. fn returns false when the run failed; the failure is reported
// and the program stops, since a figure of a wrong result is useless.
Samples Measure(int runs, const std::function<bool()>& fn);
// While one lives, the time of its thread is not counted by Measure: clearing a folder before
// a run and checking its result after are not what a row measures, and they cost the same for
// every row, which would pull all ratios towards 1. RemoveAll and SameFiles hold one.
class Untimed {
 public:
  Untimed();
  ~Untimed();
  Untimed(const Untimed&) = delete;
  Untimed& operator=(const Untimed&) = delete;

 private:
  double start_;
};
// Runs the measurements in turn, a run of each at a time, so that drift of a shared machine
// hits all alike.
std::vector<Samples> Interleave(int runs, const std::vector<std::function<bool()>>& fns);
double Now();  // seconds on the monotonic clock
// Writes out everything the system still holds unwritten (sync(2)), untimed: a run that
// follows one which left data unwritten (curl, zsync) would otherwise pay for it, by a flush
// of its own or by the kernel's writeback.
void SettleDisk();

// A child program's outcome: its exit status (-1 on a signal or when it could not start),
// its standard output (only when asked for), the wall time from start to reaping and the CPU
// time it used.
struct RunResult {
  int status = -1;
  std::string out;
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the program (not of its children)
  int64_t peakKiB = 0;    // the program's peak resident memory
  bool stopped = false;   // killed at the time cap of RunCapped
};
// Runs argv (looked up in PATH) to its end. Standard output goes to /dev/null unless
// captured; standard error is the benchmark's own.
RunResult Run(const std::vector<std::string>& argv, bool captureOut = false);
// The same without captured output, killed (SIGKILL) when it runs longer than capSeconds:
// a run that hangs is then a figure ("stopped") rather than a benchmark that never ends.
// With errLog, standard error goes to that file (made anew) instead.
RunResult RunCapped(const std::vector<std::string>& argv, double capSeconds,
                    const std::filesystem::path& errLog = {});
// Whether a program is on PATH.
bool HaveProgram(std::string_view name);

// Registers a child that must die with the benchmark when it is interrupted (Ctrl-C,
// SIGTERM): the handler sends it SIGKILL by its id. Normal ends stop children themselves.
void KillOnInterrupt(pid_t pid);
// Takes a child off that list once it has been reaped, so that a benchmark that starts many
// in turn neither runs out of places nor kills a later process that got the same id.
void ForgetOnInterrupt(pid_t pid);

// A folder under the system's temporary folder for generated data, removed with all it
// holds when the object goes away. bench/run.sh points TMPDIR at a folder of its own that
// it removes on every way out, so an interrupted run leaves nothing either.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fills a file with size bytes of cheap pseudo-random data (incompressible, distinct per
// seed) and returns its SHA-256 as lowercase hex.
std::string WriteRandomFile(const std::filesystem::path& path, int64_t size, uint64_t seed);

// A client folder made up for a benchmark: its files under root/"files", and the entries a
// manifest lists.
struct Client {
  std::vector<updater::FileEntry> entries;
  int64_t bytes = 0;
};
// Writes a random file of size bytes at root/"files"/path and lists it in c.
void AddFile(Client& c, const std::filesystem::path& root, const std::string& path, int64_t size,
             uint64_t seed);
// Writes c's manifest (unsigned) as root/"manifest.json", for the command-line tool.
void WriteManifest(const std::filesystem::path& root, const Client& c);
// Removes p and everything below it, ignoring errors.
void RemoveAll(const std::filesystem::path& p);
// Reads a file through once so that later readers find it in the page cache.
void WarmUp(const std::filesystem::path& path);
// Whether two files hold the same bytes.
bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b);
// Every entry's file under dest holds exactly its source's bytes under root/files; says which
// one differs on standard error.
bool SameFiles(const std::filesystem::path& root, const std::filesystem::path& dest,
               const std::vector<updater::FileEntry>& entries);

// Resident memory of this process, from /proc/self/status, in KiB.
int64_t RssKiB();
int64_t PeakRssKiB();  // VmHWM
// Lowers the peak back to the current resident size, so that the next PeakRssKiB tells
// the peak of what runs in between. Returns false where the kernel does not allow it.
bool ResetPeakRss();

// A result table: a title, one line per row, a figure per row and its ratio to the row
// marked as ours.
struct Row {
  std::string name;
  Samples samples;
  double work = 0;  // units of work per run (MiB, entries, files) for the rate column
  std::string note;
};
// Prints rows with best and median time, the rate from the best time and, for every row,
// "ours/peer": our rate divided by the row's rate (above 1 means we are faster).
void PrintTable(std::string_view title, std::string_view unit, const std::vector<Row>& rows,
                size_t oursIndex = 0);

double MiB(int64_t bytes);
std::string Human(int64_t bytes);  // "512 MiB", "16 KiB"

}  // namespace bench
