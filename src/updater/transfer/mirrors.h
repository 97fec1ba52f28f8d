#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "updater/transfer/mirror_table.h"

namespace updater {

// The base addresses of the update host's mirrors, each ending in "/", in configured order,
// with what the run has learnt about each of them (table). The list never changes after
// NewMirrors; every method is safe to call from any number of threads at once.
class Mirrors {
 public:
  Mirrors(Mirrors&& other) noexcept;
  Mirrors& operator=(Mirrors&&) = delete;

  // The start index for the next ranged transfer: 0, 1, 2, … modulo Len(), so successive
  // transfers begin on successive mirrors.
  int Start();
  // The address of attempt `attempt` of a transfer that began at `start`: the base at
  // (start + attempt) modulo Len(), followed by escapePath(path). Both numbers >= 0.
  std::string URL(int start, int attempt, std::string_view path) const;
  int Len() const { return static_cast<int>(bases_.size()); }
  const std::vector<std::string>& bases() const { return bases_; }
  // The address of path on mirror m.
  std::string At(int m, std::string_view path) const { return URL(m, 0, path); }
  // What every request of the run reports to and the scheduler chooses from. Lives as long
  // as the list; its own methods are safe from any thread.
  MirrorTable& table() const { return *table_; }

 private:
  friend base::Result<Mirrors> NewMirrors(const std::vector<std::string>& list);
  explicit Mirrors(std::vector<std::string> bases)
      : bases_(std::move(bases)), table_(std::make_unique<MirrorTable>(bases_)) {}

  std::vector<std::string> bases_;      // constant after construction; never empty
  std::atomic<uint32_t> next_{0};       // wraps modulo 2^32
  std::unique_ptr<MirrorTable> table_;  // never null
};

// Builds the mirror list: entries are trimmed, blank ones skipped, each must parse as an
// address ("неверный адрес зеркала %q" otherwise) and gets a final "/". Fails with
// "не задан ни один адрес хостинга" when nothing remains. An address that parses but that no
// request can use (another scheme than http and https, or none) stays in the list, since
// the others may work, and is logged once here.
base::Result<Mirrors> NewMirrors(const std::vector<std::string>& list);

// A "/"-separated path escaped segment by segment for use in an address: letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes %XX (so a blank is %20, never "+").
std::string escapePath(std::string_view path);

// Waits d unless ctx ends first. Returns ok after the full wait, otherwise ctx's error
// unwrapped; with d <= 0 returns ctx's current error at once.
base::Error sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

// The pause before attempt `attempt` (counted from 0) of a retry loop:
// min(attempt² × 300 ms, 8 s), and none before the first attempt.
std::chrono::nanoseconds retryPause(int attempt);

// Chooses the pause before an attempt; tests pass a short one.
using PauseFunc = std::function<std::chrono::nanoseconds(int attempt)>;

// Wrapped by an Accept hook's error for a body that the mirror should not have served (an
// outdated manifest): the attempt counts as failed and the next mirror is tried.
extern const base::Error ErrTryNextMirror;

// How FetchSmall goes about one file beyond the defaults.
struct SmallFetch {
  PauseFunc pause = retryPause;  // the wait before each attempt
  int start = 0;                 // the mirror of the first attempt; the others follow in order
  // Judges each body that arrived whole, with the index of the mirror that sent it. Its error
  // ends the fetch, unless it wraps ErrTryNextMirror; then it is the attempt's error.
  std::function<base::Error(std::string_view body, int mirror)> accept;
  // A 404 (or a 403, which hosts that keep files by key answer for a missing one) ends the
  // fetch at once with an error wrapping ErrNotOnHost: for optional files, whose absence is
  // an answer, not a failure.
  bool missingIsFinal = false;
  // No cache-busting query: for files named by their content, which never change.
  bool cacheable = false;
  // At most this many attempts; 0: every mirror twice.
  int attempts = 0;
  // One attempt on the mirror `start`, even when it is benched.
  bool exactly = false;
  // The longest silence of an attempt; 0: the mirror table's policy.
  std::chrono::nanoseconds stall{0};
};

// The errors of a request that the mirror table's watch ended: no data for the stall
// time-out, no answer from a mirror while the others answer, a transfer that would end far
// later than on another mirror (it goes on there from its first missing byte).
extern const base::Error errStall;   // "соединение зависло (нет данных)"
extern const base::Error errSilent;  // "зеркало не отвечает"
extern const base::Error errSlow;  // "зеркало работает слишком медленно"

// Wrapped by FetchSmall's error for a 404 when SmallFetch::missingIsFinal is set.
extern const base::Error ErrNotOnHost;  // "нет на хостинге"

// Fetches one small whole file (a manifest, a signature, a JSON document) below the mirrors'
// bases, trying every mirror twice in configured order with retryPause between attempts;
// mirrors benched in the table come after the others. A transport error, an address the
// client cannot use, an answer other than 200 and a silence of the stall time-out each go on
// to the next attempt, and each is reported to the table as that mirror's failure. Fails at once
// with "%s: слишком большой файл" when the body exceeds `limit` bytes, else after the last attempt
// with "не удалось получить %s: %w" wrapping the last attempt's error. Returns ctx's error
// unwrapped when cancelled, so callers can tell a pause from a failure. Keeps no state; safe to
// call concurrently with downloads on the same client.
base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const PauseFunc& pause = retryPause);
base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const SmallFetch& how);

}  // namespace updater
