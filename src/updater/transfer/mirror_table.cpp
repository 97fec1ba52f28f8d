#include "updater/transfer/mirror_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "net/errors.h"
#include "updater/transfer/mirrors.h"

namespace updater {

namespace {

using namespace std::chrono_literals;

// Weight of a new sample in the smoothed figures: a mirror that slows down shows within a
// few samples, one slow sample does not bury a good record.
constexpr double smoothing = 0.3;
// A transfer's speed is sampled four times a second while it runs, and once more at its end
// when the stretch since the last sample carried enough to say something: on a near host a
// whole chunk takes a few milliseconds.
constexpr int64_t sampleEveryNs = 250'000'000;
constexpr int64_t finalSampleLeastNs = 20'000'000;
constexpr int64_t finalSampleLeastBytes = 256 * 1024;
// Work of at least this many bytes says how fast a mirror delivers.
constexpr int64_t trialBytes = 256 * 1024;

double smooth(const std::optional<double>& old, double sample) {
  return old ? *old + smoothing * (sample - *old) : sample;
}

int64_t toNs(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

std::string_view describe(MirrorFault f) {
  switch (f) {
    case MirrorFault::kConnect: return "недоступно";
    case MirrorFault::kTLS: return "не прошло проверку защищённого соединения";
    case MirrorFault::kBroken: return "обрывает соединения";
    case MirrorFault::kStatus: return "не отдаёт файлы";
    case MirrorFault::kSilent: return "не отвечает";
    case MirrorFault::kStall: return "перестаёт присылать данные";
    case MirrorFault::kSlow: return "работает слишком медленно";
    case MirrorFault::kRange: return "присылает не те части файлов";
    case MirrorFault::kContent: return "раздаёт повреждённые файлы";
    case MirrorFault::kSignature: return "раздаёт манифест с неверной подписью";
    case MirrorFault::kOutdated: return "раздаёт устаревший манифест";
  }
  return "работает с ошибками";
}

base::Json toJson(const MirrorStatus& s) {
  base::Json j = base::Json::object();
  j["url"] = s.url;
  j["state"] = s.state;
  j["speed"] = s.speed;
  j["served"] = s.served;
  if (!s.lastFailure.empty()) j["failure"] = s.lastFailure;
  return j;
}

std::optional<MirrorFault> transportFault(const base::Error& err) {
  if (err.ok() || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    return std::nullopt;
  }
  if (base::Is(err, net::ErrRefused) || base::Is(err, net::ErrUnreachable)) {
    return MirrorFault::kConnect;
  }
  if (base::Is(err, net::ErrTLS) || base::Is(err, net::ErrCertificate)) return MirrorFault::kTLS;
  return MirrorFault::kBroken;
}

// ---- attempt ----------------------------------------------------------------------------

MirrorTable::attempt::attempt(MirrorTable& t, int mirror, int64_t expect,
                              std::chrono::nanoseconds stall, const base::CancelFunc* cancel)
    : t_(t), mirror_(mirror), expect_(expect), stall_(stall), startedAt_(t.now()), cancel_(cancel) {
  lastDataAt_.store(toNs(startedAt_.time_since_epoch()), std::memory_order_relaxed);
}

MirrorTable::attempt::~attempt() {
  std::lock_guard lock(t_.mu_);
  t_.endLocked(*this);
}

void MirrorTable::attempt::Headers() {
  const int64_t now = t_.nowNs();
  headersAt_.store(now, std::memory_order_relaxed);
  lastDataAt_.store(now, std::memory_order_relaxed);
  std::lock_guard lock(t_.mu_);
  auto& m = t_.mirrors_[static_cast<size_t>(mirror_)];
  m.ttfbNs = smooth(m.ttfbNs, static_cast<double>(now - toNs(startedAt_.time_since_epoch())));
}

void MirrorTable::attempt::Bytes(int64_t n) {
  bytes_.fetch_add(n, std::memory_order_relaxed);
  lastDataAt_.store(t_.nowNs(), std::memory_order_relaxed);
}

void MirrorTable::attempt::Paused() { pausedSince_.store(t_.nowNs(), std::memory_order_relaxed); }

void MirrorTable::attempt::Resumed() {
  const int64_t now = t_.nowNs();
  const int64_t since = pausedSince_.exchange(0, std::memory_order_relaxed);
  if (since != 0) pausedNs_.fetch_add(now - since, std::memory_order_relaxed);
  // Waiting for the limit is not the mirror's silence.
  lastDataAt_.store(now, std::memory_order_relaxed);
}

std::optional<MirrorFault> MirrorTable::attempt::verdict() const {
  std::lock_guard lock(t_.mu_);
  return verdict_;
}

void MirrorTable::attempt::Succeeded() {
  std::lock_guard lock(t_.mu_);
  done_ = true;
  auto& m = t_.mirrors_[static_cast<size_t>(mirror_)];
  m.failuresInRow = 0;
}

void MirrorTable::attempt::Failed(MirrorFault f, const base::Error& err) {
  std::lock_guard lock(t_.mu_);
  done_ = true;
  cancel_ = nullptr;
  // Moved to give another mirror its trial: no fault of this one.
  if (trial_ && verdict_ == f) return;
  t_.benchLocked(mirror_, f, err);
}

base::Error MirrorTable::attempt::verdictError() const {
  std::lock_guard lock(t_.mu_);
  if (!because_.ok()) return because_;
  if (!verdict_) return base::Error();
  switch (*verdict_) {
    case MirrorFault::kStall: return errStall;
    case MirrorFault::kSlow: return errSlow;
    default: return errSilent;
  }
}

// ---- table ------------------------------------------------------------------------------

MirrorTable::MirrorTable(std::vector<std::string> bases, MirrorPolicy policy, NowFunc now)
    : bases_(std::move(bases)),
      now_(std::move(now)),
      policy_(policy),
      mirrors_(bases_.size()),
      watch_([this](std::stop_token stop) { run(std::move(stop)); }) {}

MirrorTable::~MirrorTable() {
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
}

void MirrorTable::SetPolicy(const MirrorPolicy& p) {
  std::lock_guard lock(mu_);
  policy_ = p;
  cv_.notify_all();
}

MirrorTable::Clock::time_point MirrorTable::now() const { return now_ ? now_() : Clock::now(); }

int64_t MirrorTable::nowNs() const { return toNs(now().time_since_epoch()); }

std::unique_ptr<MirrorTable::attempt> MirrorTable::Begin(int m, int64_t expect,
                                                         std::chrono::nanoseconds stall,
                                                         const base::CancelFunc& cancel) {
  std::unique_ptr<attempt> a(new attempt(*this, m, expect, stall, &cancel));
  std::lock_guard lock(mu_);
  ++mirrors_[static_cast<size_t>(m)].inFlight;
  active_.push_back(a.get());
  cv_.notify_all();
  return a;
}

void MirrorTable::endLocked(attempt& a) {
  auto it = std::find(active_.begin(), active_.end(), &a);
  if (it == active_.end()) return;
  active_.erase(it);
  auto& m = mirrors_[static_cast<size_t>(a.mirror_)];
  --m.inFlight;
  const int64_t bytes = a.bytes_.load(std::memory_order_relaxed);
  m.served += bytes;
  const int64_t headers = a.headersAt_.load(std::memory_order_relaxed);
  if (headers != 0 && a.expect_ > 0 && !a.verdict_) {
    const int64_t active = nowNs() - headers - a.pausedNs_.load(std::memory_order_relaxed);
    sample(a, active, true);
  }
  a.cancel_ = nullptr;
}

void MirrorTable::sample(attempt& a, int64_t activeNs, bool final) {
  const int64_t span = activeNs - a.sampledAt_;
  const int64_t bytes = a.bytes_.load(std::memory_order_relaxed);
  if (final ? span < finalSampleLeastNs && bytes - a.sampledBytes_ < finalSampleLeastBytes
            : span < sampleEveryNs) {
    return;
  }
  if (span <= 0) return;
  const double rate = static_cast<double>(bytes - a.sampledBytes_) * 1e9 /
                      static_cast<double>(std::max<int64_t>(span, 1));
  auto& m = mirrors_[static_cast<size_t>(a.mirror_)];
  m.rate = smooth(m.rate, rate);
  a.sampledBytes_ = bytes;
  a.sampledAt_ = activeNs;
}

bool MirrorTable::benchedLocked(int m, Clock::time_point at) const {
  return mirrors_[static_cast<size_t>(m)].benchedUntil > at;
}

bool MirrorTable::Benched(int m) const {
  std::lock_guard lock(mu_);
  return benchedLocked(m, now());
}

void MirrorTable::benchLocked(int i, MirrorFault f, const base::Error& err) {
  auto& m = mirrors_[static_cast<size_t>(i)];
  ++m.failures;
  m.lastFault = f;
  // Requests that were in flight together fail together: only the first failure of a bench
  // makes the next one longer.
  const bool already = m.benchedUntil > now();
  if (!already) ++m.failuresInRow;
  const int doublings = std::min(std::max(m.failuresInRow, 1) - 1, 20);
  // A mirror that serves bad or old manifests or content is no better a moment later, and a
  // slow one rarely: they sit out longer from the first time on.
  const bool lasting =
      f == MirrorFault::kSignature || f == MirrorFault::kOutdated || f == MirrorFault::kContent;
  const double times = (f == MirrorFault::kSlow ? 4.0 : 1.0) * std::ldexp(1.0, doublings);
  const auto wait = lasting ? policy_.benchMost
                            : std::chrono::nanoseconds(static_cast<int64_t>(
                                  std::min(static_cast<double>(policy_.benchFirst.count()) * times,
                                           static_cast<double>(policy_.benchMost.count()))));
  if (!already) m.benchedUntil = now() + wait;
  // Its earlier answers say nothing about a mirror that stopped answering: after the bench
  // it gets a trial like a mirror never measured.
  if (f == MirrorFault::kConnect || f == MirrorFault::kSilent || f == MirrorFault::kStall ||
      f == MirrorFault::kTLS) {
    m.ttfbNs.reset();
  }
  if (!already) {
    base::Logf("зеркало {} {} ({}): новые запросы идут на другие зеркала {} с", bases_[i],
               describe(f), err.text(), std::chrono::duration<double>(wait).count());
  }
  // The other requests that wait for the first answer of a mirror that does not answer
  // would only wait as long: they move now.
  if (f == MirrorFault::kConnect || f == MirrorFault::kSilent) {
    for (attempt* a : active_) {
      if (a->mirror_ != i || a->cancel_ == nullptr || a->done_) continue;
      if (a->headersAt_.load(std::memory_order_relaxed) != 0) continue;
      a->verdict_ = f;
      a->because_ = err;
      (*a->cancel_)();
      a->cancel_ = nullptr;
    }
  }
}

void MirrorTable::Failed(int m, MirrorFault f, const base::Error& err) {
  std::lock_guard lock(mu_);
  benchLocked(m, f, err);
}

void MirrorTable::SetRanges(int m, bool honours) {
  std::lock_guard lock(mu_);
  auto& r = mirrors_[static_cast<size_t>(m)].ranges;
  if (!r || *r != honours) {
    if (!honours)
      base::Logf("зеркало {} не отдаёт файлы частями: ему достаются только целые файлы",
                 bases_[static_cast<size_t>(m)]);
    r = honours;
  }
}

std::optional<bool> MirrorTable::Ranges(int m) const {
  std::lock_guard lock(mu_);
  return mirrors_[static_cast<size_t>(m)].ranges;
}

std::optional<double> MirrorTable::bestTtfbLocked(int except, Clock::time_point at) const {
  std::optional<double> best;
  for (int i = 0; i < Len(); ++i) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    if (i == except || !m.ttfbNs || benchedLocked(i, at)) continue;
    best = std::min(best.value_or(*m.ttfbNs), *m.ttfbNs);
  }
  return best;
}

int MirrorTable::Choose(int64_t bytes, bool needRanges) {
  std::lock_guard lock(mu_);
  const auto at = now();
  std::vector<int> usable;
  int soonest = -1;
  for (int i = 0; i < Len(); ++i) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    if (needRanges && m.ranges == false) continue;
    if (!benchedLocked(i, at)) {
      usable.push_back(i);
    } else if (soonest < 0 ||
               m.benchedUntil < mirrors_[static_cast<size_t>(soonest)].benchedUntil) {
      soonest = i;
    }
  }
  if (usable.empty()) return soonest;

  // A mirror never measured gets one request, so that it shows what it is worth.
  bool anyMeasured = false;
  for (int i : usable) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    if (m.ttfbNs) {
      anyMeasured = true;
    } else if (m.inFlight == 0) {
      return i;
    }
  }
  if (!anyMeasured) return usable[turn_++ % usable.size()];
  // Large work also tries a mirror that answers but has not brought a body yet: how soon a
  // mirror answers says little about how fast it delivers.
  if (bytes >= trialBytes) {
    for (int i : usable) {
      const auto& m = mirrors_[static_cast<size_t>(i)];
      if (m.ttfbNs && !m.rate && m.inFlight == 0) return i;
    }
  }

  std::optional<double> bestRate;
  for (int i : usable) {
    const auto& r = mirrors_[static_cast<size_t>(i)].rate;
    if (r) bestRate = std::max(bestRate.value_or(*r), *r);
  }
  auto estimate = [&](int i) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    const double rate = m.rate.value_or(bestRate.value_or(0));
    const double transfer = rate > 0 ? static_cast<double>(bytes) * 1e9 / rate : 0;
    return *m.ttfbNs + transfer;
  };
  double best = std::numeric_limits<double>::infinity();
  for (int i : usable) {
    if (mirrors_[static_cast<size_t>(i)].ttfbNs) best = std::min(best, estimate(i));
  }
  // Mirrors about as quick share the work: the one with the least in flight, and of those
  // they take turns.
  std::vector<int> quick;
  int least = std::numeric_limits<int>::max();
  for (int i : usable) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    if (!m.ttfbNs || estimate(i) > best * 1.25 + 5e6) continue;
    if (m.inFlight < least) {
      least = m.inFlight;
      quick.clear();
    }
    if (m.inFlight == least) quick.push_back(i);
  }
  return quick[turn_++ % quick.size()];
}

bool MirrorTable::EveryMirrorFailed() const {
  std::lock_guard lock(mu_);
  return Len() > 1 && std::all_of(mirrors_.begin(), mirrors_.end(),
                                  [](const mirror& m) { return m.failures > 0; });
}

std::vector<MirrorStatus> MirrorTable::Snapshot() const {
  std::lock_guard lock(mu_);
  const auto at = now();
  std::vector<MirrorStatus> out;
  for (int i = 0; i < Len(); ++i) {
    const auto& m = mirrors_[static_cast<size_t>(i)];
    MirrorStatus s;
    s.url = bases_[static_cast<size_t>(i)];
    s.state = benchedLocked(i, at) ? "benched" : m.ttfbNs ? "ok" : "unknown";
    s.speed = m.rate.value_or(0);
    s.served = m.served;
    s.failures = m.failures;
    if (m.lastFault) s.lastFailure = std::string(describe(*m.lastFault));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> MirrorTable::Summary() const {
  std::vector<MirrorStatus> all = Snapshot();
  // Where the work went: the mirror that served the most.
  const MirrorStatus* busiest = nullptr;
  for (const auto& s : all) {
    if (s.failures == 0 && (busiest == nullptr || s.served > busiest->served)) busiest = &s;
  }
  std::vector<std::string> lines;
  for (const auto& s : all) {
    if (s.failures == 0) continue;
    if (busiest != nullptr) {
      lines.push_back(fmt::format("зеркало {} {}, работа перенесена на {}", s.url, s.lastFailure,
                                  busiest->url));
    } else {
      lines.push_back(fmt::format("зеркало {} {}", s.url, s.lastFailure));
    }
  }
  return lines;
}

}  // namespace updater
