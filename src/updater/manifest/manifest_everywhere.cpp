// With several mirrors, a manifest is asked of all of them at once. A mirror that is silent,
// blocked, broken or behind then costs nothing: the first good answer is in about one round
// trip of the quickest mirror, and the newest of those that answer soon after it wins, so a
// mirror that fell behind the others cannot hand an old build to a fresh install.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "updater/manifest/fetch_limits.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/manifest_times.h"
#include "updater/transfer/mirrors.h"
#include "updater/updater.h"

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

// After the first good answer the others get this long, and at least four times what the
// first one took: a mirror that is far away but current still counts, one that does not
// answer holds nothing back for long.
constexpr auto graceLeast = std::chrono::milliseconds(250);
constexpr int graceTimesFirst = 4;

}  // namespace

std::optional<Manifest> Updater::fetchFromEveryMirror(const base::Context& ctx,
                                                      const std::string& name, base::Time newest) {
  const int n = mirrors_.Len();
  struct answer {
    std::optional<base::Result<Manifest>> got;
  };
  std::mutex mu;  // guards answers, pending and firstGood
  std::condition_variable cv;
  std::vector<answer> answers(static_cast<size_t>(n));
  int pending = n;
  std::optional<Clock::time_point> firstGood;
  const auto start = Clock::now();

  auto [askCtx, cancel] = base::WithCancel(ctx);
  auto ask = [&, askCtx = askCtx](int m) {
    SmallFetch once;
    once.pause = waits_.fetchPause;
    once.start = m;
    once.attempts = 1;
    once.exactly = true;
    // The signature goes out beside the manifest: the pair costs one round trip.
    std::optional<base::Result<std::string>> sig;
    std::jthread sigThread;
    if (SignatureEnabled()) {
      sigThread = std::jthread([&] {
        sig = FetchSmall(askCtx, *client_, mirrors_, name + ".sig", signatureLimit, once);
      });
    }
    auto data = FetchSmall(askCtx, *client_, mirrors_, name, manifestLimit, once);
    if (sigThread.joinable()) sigThread.join();
    auto parsed = [&]() -> base::Result<Manifest> {
      if (!data.ok()) return data.error();
      if (sig && !sig->ok()) return sig->error();
      auto man = ParseManifest(*data, sig ? **sig : std::string(), pub_);
      if (!man.ok() && askCtx.Err().ok()) {
        base::Logf("{}: зеркало {} раздаёт негодный манифест: {}", name,
                   mirrors_.bases()[static_cast<size_t>(m)], man.error().text());
        mirrors_.table().Failed(m, MirrorFault::kSignature, man.error());
      }
      return man;
    }();
    std::lock_guard lock(mu);
    const bool good = parsed.ok() && !IsOutdated(parsed->Generated, newest);
    if (good && !firstGood) firstGood = Clock::now();
    answers[static_cast<size_t>(m)].got = std::move(parsed);
    --pending;
    cv.notify_all();
  };
  {
    std::vector<std::jthread> asking;
    for (int m = 0; m < n; ++m) asking.emplace_back(ask, m);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0 || firstGood.has_value(); });
    if (pending > 0) {
      const auto grace =
          std::max<Clock::duration>(graceLeast, graceTimesFirst * (*firstGood - start));
      cv.wait_until(lock, *firstGood + grace, [&] { return pending == 0; });
    }
    lock.unlock();
    cancel();
  }  // every asking thread is joined here

  // The newest good answer; of equals, the mirror listed first.
  int chosen = -1;
  for (int m = 0; m < n; ++m) {
    const auto& got = answers[static_cast<size_t>(m)].got;
    if (!got || !got->ok()) continue;
    const Manifest& man = **got;
    if (IsOutdated(man.Generated, newest)) {
      base::Logf("{}: зеркало {} раздаёт манифест старше уже полученного", name,
                 mirrors_.bases()[static_cast<size_t>(m)]);
      mirrors_.table().Failed(m, MirrorFault::kOutdated, ErrOutdatedManifest);
      continue;
    }
    if (chosen < 0 || (**answers[static_cast<size_t>(chosen)].got).Generated < man.Generated) {
      chosen = m;
    }
  }
  if (chosen < 0) return std::nullopt;
  const base::Time best = (**answers[static_cast<size_t>(chosen)].got).Generated;
  for (int m = 0; m < n; ++m) {
    const auto& got = answers[static_cast<size_t>(m)].got;
    if (m == chosen || !got || !got->ok() || !((*got)->Generated < best)) continue;
    // Behind the others: its files may be of the older build as well.
    base::Logf("{}: зеркало {} отстаёт: его манифест старше, чем у {}", name,
               mirrors_.bases()[static_cast<size_t>(m)],
               mirrors_.bases()[static_cast<size_t>(chosen)]);
    mirrors_.table().Failed(m, MirrorFault::kOutdated, ErrOutdatedManifest);
  }
  return std::move(**answers[static_cast<size_t>(chosen)].got);
}

}  // namespace updater
