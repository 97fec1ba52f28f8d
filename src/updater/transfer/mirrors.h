#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace updater {

// The base addresses of the update host's mirrors, each ending in "/", in configured order,
// with a rotating start for ranged transfers. The list never changes after NewMirrors;
// every method is safe to call from any number of threads at once.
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

 private:
  friend base::Result<Mirrors> NewMirrors(const std::vector<std::string>& list);
  explicit Mirrors(std::vector<std::string> bases) : bases_(std::move(bases)) {}

  std::vector<std::string> bases_;  // constant after construction; never empty
  std::atomic<uint32_t> next_{0};   // wraps modulo 2^32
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
  // A 404 ends the fetch at once with an error wrapping ErrNotOnHost: for optional files,
  // whose absence is an answer, not a failure.
  bool missingIsFinal = false;
  // No cache-busting query: for files named by their content, which never change.
  bool cacheable = false;
  // At most this many attempts; 0: every mirror twice.
  int attempts = 0;
};

// Wrapped by FetchSmall's error for a 404 when SmallFetch::missingIsFinal is set.
extern const base::Error ErrNotOnHost;  // "нет на хостинге"

// Fetches one small whole file (a manifest, a signature, a JSON document) below the mirrors'
// bases, trying every mirror twice in configured order with retryPause between attempts.
// A transport error, an address the client cannot use and an answer other than 200 each go
// on to the next attempt. Fails at once with "%s: слишком большой файл" when the body exceeds
// `limit` bytes, else after the last attempt with "не удалось получить %s: %w" wrapping the
// last attempt's error. Returns ctx's error unwrapped when cancelled, so callers can tell a
// pause from a failure. Keeps no state; safe to call concurrently with downloads on the
// same client.
base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const PauseFunc& pause = retryPause);
base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const SmallFetch& how);

}  // namespace updater
