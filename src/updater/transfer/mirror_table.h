#pragma once

// What a run knows about each mirror: how soon it answers, how fast one connection to it
// delivers, what it has in flight, whether it honours byte ranges, and how it failed. Every
// request of a run reports here (the manifest and its signature, the range probe, block maps
// and every download attempt), and the scheduler asks here which mirror should take the next
// piece of work. The table knows mirrors only by index and bytes only by count: it does not
// care what kind of source a mirror is.
//
// It also watches every request in flight with one thread: a request that gets no data for
// its stall time-out, one whose mirror does not answer in many times what the others take,
// and one that would finish far later than on a faster mirror are cancelled, and their
// request is told why (attempt::verdict).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace updater {

// How a request failed, where the failure says something about the mirror rather than about
// the file or this machine.
enum class MirrorFault {
  kConnect,    // refused, unreachable, or the connection could not be made in time
  kTLS,        // the secure connection failed
  kBroken,     // the connection broke off, or the answer was not HTTP
  kStatus,     // an answer other than the one asked for (404 for a listed file, 5xx, …)
  kSilent,     // no answer where the other mirrors answer many times faster
  kStall,      // no data for the stall time-out
  kSlow,       // would finish far later than on a faster mirror
  kRange,      // other bytes than the range asked for
  kContent,    // bytes that failed their SHA-256
  kSignature,  // a manifest whose signature or content is bad
  kOutdated,   // a manifest older than one accepted before
};

// The Russian words for what the mirror did, as in "зеркало … не отвечает".
std::string_view describe(MirrorFault f);

// The rules of the table; tests shorten the times.
struct MirrorPolicy {
  // The longest silence of a small request (a manifest, a signature, a map, the probe); the
  // downloader's transfers bring their own.
  std::chrono::nanoseconds stall = std::chrono::seconds(30);
  // A mirror that has not answered a request is silent after this long at least, and after
  // silentTimesBest times the first-byte time of the quickest mirror that answers.
  std::chrono::nanoseconds silentLeast = std::chrono::milliseconds(1500);
  int silentTimesBest = 6;
  // A transfer's speed is judged once it has had this much time (limiter waits not counted).
  std::chrono::nanoseconds judgeAfter = std::chrono::seconds(1);
  // It moves when it would end more than this many times later than on the best other mirror.
  double slowerBy = 3;
  // The first bench lasts benchFirst (four times that for a slow mirror, benchMost for one
  // that serves bad or old manifests or content), each further one twice the last, at most
  // benchMost.
  std::chrono::nanoseconds benchFirst = std::chrono::seconds(2);
  std::chrono::nanoseconds benchMost = std::chrono::seconds(60);
  // How often the watch looks at the requests in flight.
  std::chrono::nanoseconds tick = std::chrono::milliseconds(50);
};

// One mirror as the table sees it now (for progress events and the summary at the end).
struct MirrorStatus {
  std::string url;
  std::string state;        // "ok", "benched" or "unknown"
  double speed = 0;         // bytes per second per connection; 0 when not measured
  int64_t served = 0;       // body bytes received from it in this run
  int failures = 0;         // failures of the mirror's kind in this run
  std::string lastFailure;  // describe() of the latest one; empty when none
};
base::Json toJson(const MirrorStatus& s);

class MirrorTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One request to one mirror, from before it is sent until it ends. Made by Begin; the
  // request reports to it from its own thread while the watch reads it from another.
  class attempt {
   public:
    ~attempt();  // ends the watch of the request and counts what it brought
    attempt(const attempt&) = delete;
    attempt& operator=(const attempt&) = delete;

    int mirror() const { return mirror_; }
    // The final answer's headers are in.
    void Headers();
    // n body bytes arrived.
    void Bytes(int64_t n);
    // The speed limit holds the body back from now until Resumed: that time is neither
    // silence nor slowness.
    void Paused();
    void Resumed();
    // Why the watch cancelled the request, if it did.
    std::optional<MirrorFault> verdict() const;
    // The error that goes with the verdict: errStall, errSilent or errSlow for the watch's
    // own, or the failure of another request that benched the mirror meanwhile (a refused
    // connection cancels the other requests that wait for one).
    base::Error verdictError() const;
    // The request delivered what was asked; its mirror's failures in a row end.
    void Succeeded();
    // The request failed in a way that is the mirror's; the mirror is benched.
    void Failed(MirrorFault f, const base::Error& err);

   private:
    friend class MirrorTable;
    attempt(MirrorTable& t, int mirror, int64_t expect, std::chrono::nanoseconds stall,
            const base::CancelFunc* cancel);

    MirrorTable& t_;
    const int mirror_;
    const int64_t expect_;  // body bytes the request should bring; 0: a small request
    const std::chrono::nanoseconds stall_;
    const Clock::time_point startedAt_;
    // Written by the request's thread, read by the watch: nanoseconds on Clock.
    std::atomic<int64_t> headersAt_{0};
    std::atomic<int64_t> lastDataAt_{0};
    std::atomic<int64_t> bytes_{0};
    std::atomic<int64_t> pausedSince_{0};  // 0 while not paused
    std::atomic<int64_t> pausedNs_{0};     // paused time so far
    // The watch's own view, guarded by the table's mutex.
    const base::CancelFunc* cancel_;  // null once cancelled or ended
    std::optional<MirrorFault> verdict_;
    base::Error because_;  // the verdict's error when another request's failure gave it
    int64_t sampledBytes_ = 0;
    int64_t sampledAt_ = 0;  // active nanoseconds at the last speed sample
    bool done_ = false;      // Succeeded or Failed was called
    bool trial_ = false;     // moved to give another mirror a trial, not for its mirror's fault
  };

  using NowFunc = std::function<Clock::time_point()>;
  MirrorTable(std::vector<std::string> bases, MirrorPolicy policy = {}, NowFunc now = nullptr);
  ~MirrorTable();  // stops the watch; every attempt must have ended
  MirrorTable(const MirrorTable&) = delete;
  MirrorTable& operator=(const MirrorTable&) = delete;

  const MirrorPolicy& policy() const { return policy_; }
  void SetPolicy(const MirrorPolicy& p);
  int Len() const { return static_cast<int>(bases_.size()); }

  // Starts watching a request to mirror that should bring `expect` body bytes (0 for a small
  // request, whose speed is not judged). cancel ends the request; it must outlive the attempt.
  std::unique_ptr<attempt> Begin(int mirror, int64_t expect, std::chrono::nanoseconds stall,
                                 const base::CancelFunc& cancel);

  // The mirror expected to deliver `bytes` soonest: among the mirrors not benched (and, with
  // needRanges, not known to ignore ranges) a mirror never measured gets a trial first; while
  // none is measured they take turns; otherwise the quickest estimate of first-byte time plus
  // bytes over its speed per connection wins, and of mirrors about as quick the one with the
  // least in flight. With every candidate benched, the one whose bench ends first; -1 when no
  // mirror can take the work (every one ignores ranges).
  int Choose(int64_t bytes, bool needRanges);
  // True when the mirror is benched now.
  bool Benched(int mirror) const;

  // Whether the mirror honours byte ranges: learnt from its probe or its first ranged answer.
  void SetRanges(int mirror, bool honours);
  std::optional<bool> Ranges(int mirror) const;

  // A failure of the mirror outside any attempt (a bad manifest it served).
  void Failed(int mirror, MirrorFault f, const base::Error& err);

  // With several mirrors, whether every one of them failed in this run.
  bool EveryMirrorFailed() const;
  std::vector<MirrorStatus> Snapshot() const;
  // One line per mirror that misbehaved in this run, for the end of a sync:
  // "зеркало https://b/ не отвечает, работа перенесена на https://a/".
  std::vector<std::string> Summary() const;

  // The figures of an earlier run, from the game folder's state: a broken or foreign file is
  // ignored, figures older than a week are dropped, a bench still running is kept.
  void Load(const std::filesystem::path& file);
  // Writes the figures for the next run (through a temporary file and a rename).
  base::Error Save(const std::filesystem::path& file) const;

 private:
  struct mirror {
    std::optional<double> ttfbNs;  // first-byte time, smoothed
    std::optional<double> rate;    // bytes per second per connection, smoothed
    std::optional<bool> ranges;
    int inFlight = 0;
    int failuresInRow = 0;
    int failures = 0;  // in this run
    std::optional<MirrorFault> lastFault;
    Clock::time_point benchedUntil{};
    int64_t served = 0;
  };

  int64_t nowNs() const;
  Clock::time_point now() const;
  void run(std::stop_token stop);
  // Judges one attempt; with mu_ held. Returns a verdict when it is to be cancelled.
  std::optional<MirrorFault> judge(attempt& a, int64_t now);
  void sample(attempt& a, int64_t activeNs, bool final);
  void benchLocked(int m, MirrorFault f, const base::Error& err);
  void endLocked(attempt& a);
  bool benchedLocked(int m, Clock::time_point now) const;
  // The quickest first-byte time among the mirrors other than `except` that are not benched.
  std::optional<double> bestTtfbLocked(int except, Clock::time_point now) const;

  // Constant after construction.
  const std::vector<std::string> bases_;
  const NowFunc now_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  MirrorPolicy policy_;
  std::vector<mirror> mirrors_;
  std::vector<attempt*> active_;
  uint32_t turn_ = 0;   // the rotation while nothing is measured
  std::jthread watch_;  // started last, joined first
};

// Where the mirror figures of a game folder are kept: ".launcher/mirrors.json".
std::filesystem::path mirrorFiguresPath(const std::filesystem::path& gameDir);

// The fault a failed request's error shows, when it is the mirror's: a refused or unreachable
// host, a connect time-out, a failed TLS handshake, or a connection that broke off. Empty for
// the context's own end.
std::optional<MirrorFault> transportFault(const base::Error& err);

}  // namespace updater
