// The mirror table's watch: one thread that looks at every request in flight and cancels the
// ones that are silent, stalled or far slower than another mirror would be.

#include <algorithm>
#include <limits>

#include "updater/transfer/mirror_table.h"

namespace updater {

namespace {

int64_t toNs(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

std::optional<MirrorFault> MirrorTable::judge(attempt& a, int64_t now) {
  const int64_t started = toNs(a.startedAt_.time_since_epoch());
  const int64_t headers = a.headersAt_.load(std::memory_order_relaxed);
  const bool paused = a.pausedSince_.load(std::memory_order_relaxed) != 0;
  const int64_t paused_ns = a.pausedNs_.load(std::memory_order_relaxed);
  if (paused) return std::nullopt;
  if (a.stall_.count() > 0 &&
      now - a.lastDataAt_.load(std::memory_order_relaxed) >= toNs(a.stall_)) {
    return MirrorFault::kStall;
  }
  const auto at = Clock::time_point(std::chrono::nanoseconds(now));
  if (headers == 0) {
    // Silent only against a mirror that does answer: alone, a slow line is no fault.
    auto best = bestTtfbLocked(a.mirror_, at);
    if (!best) return std::nullopt;
    const double limit =
        std::max(static_cast<double>(toNs(policy_.silentLeast)), *best * policy_.silentTimesBest);
    if (static_cast<double>(now - started) >= limit) return MirrorFault::kSilent;
    return std::nullopt;
  }
  if (a.expect_ <= 0) return std::nullopt;
  const int64_t active = now - headers - paused_ns;
  sample(a, active, false);
  // A quarter of the time already tells a trickle from a transfer: judged early, but only
  // against a far higher bar.
  const bool early = active < toNs(policy_.judgeAfter);
  if (active < toNs(policy_.judgeAfter) / 4) return std::nullopt;

  // Would it end much later here than from the first missing byte on the best other mirror?
  const int64_t bytes = a.bytes_.load(std::memory_order_relaxed);
  const double remaining = static_cast<double>(std::max<int64_t>(a.expect_ - bytes, 0));
  const double rateHere = static_cast<double>(bytes) * 1e9 / static_cast<double>(active);
  const double endHere =
      rateHere > 0 ? remaining * 1e9 / rateHere : std::numeric_limits<double>::infinity();
  std::optional<double> endThere;
  bool untried = false;  // another mirror in good standing that has not brought a body yet
  for (int i = 0; i < Len(); ++i) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    if (i == a.mirror_ || benchedLocked(i, at)) continue;
    if (!m.rate || *m.rate <= 0) {
      untried = untried || m.inFlight == 0;
      continue;
    }
    // A mirror back from a bench answers again, as far as is known, as it did before.
    const double ttfb = m.ttfbNs.value_or(static_cast<double>(toNs(policy_.silentLeast)));
    const double e = ttfb + remaining * 1e9 / *m.rate;
    endThere = std::min(endThere.value_or(e), e);
  }
  if (early) {
    const bool hopeless =
        endThere && endHere > 30 * *endThere + 30 * static_cast<double>(toNs(policy_.judgeAfter));
    return hopeless ? std::optional(MirrorFault::kSlow) : std::nullopt;
  }
  if (!endThere) {
    // Nothing to compare with. Alone, a slow line is no fault; but a long transfer moves to
    // a mirror that has not brought a body yet, as its trial (its own mirror is not blamed:
    // it may be the faster one). With figures from the trial the others are judged.
    if (untried && endHere > 4 * static_cast<double>(toNs(policy_.judgeAfter))) {
      a.trial_ = true;
      return MirrorFault::kSlow;
    }
    return std::nullopt;
  }
  if (endHere > policy_.slowerBy * *endThere + static_cast<double>(toNs(policy_.judgeAfter))) {
    return MirrorFault::kSlow;
  }
  return std::nullopt;
}

void MirrorTable::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const int64_t now = nowNs();
    for (attempt* a : active_) {
      if (a->cancel_ == nullptr || a->done_) continue;
      if (auto v = judge(*a, now)) {
        a->verdict_ = v;
        const base::CancelFunc* cancel = a->cancel_;
        a->cancel_ = nullptr;
        (*cancel)();
      }
    }
    if (active_.empty()) {
      cv_.wait(lock, stop, [this] { return !active_.empty(); });
    } else {
      cv_.wait_for(lock, stop, policy_.tick, [] { return false; });
    }
  }
}

}  // namespace updater
