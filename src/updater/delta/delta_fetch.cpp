#include "updater/delta/delta_fetch.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/parallel.h"
#include "platform/file.h"
#include "updater/delta/block_map.h"
#include "updater/delta/delta_plan.h"
#include "updater/transfer/mirrors.h"
#include "updater/transfer/range_requests.h"

namespace updater {

namespace {

// Files searched at once: each search reads its old file through and keeps a core busy.
constexpr size_t searchers = 2;
constexpr int64_t copyPiece = 1 << 20;

// The plan of one job, or null when the job goes the plain way.
base::Result<std::shared_ptr<const deltaPlan>> planOne(const Downloader& d,
                                                       const base::Context& ctx, const job& j) {
  SmallFetch how;
  how.pause = d.Pause;
  how.missingIsFinal = true;
  how.cacheable = true;
  // A map only saves bytes: it must not hold the file back by more than one round trip,
  // so one attempt, on the mirror that answers soonest.
  how.attempts = 1;
  how.start = std::max(d.Mirrors.table().Choose(0, false), 0);
  how.stall = d.Opt.StallTimeout;
  auto raw =
      FetchSmall(ctx, d.Client, d.Mirrors, BlockMapPath(j.e.SHA256), BlockMapLimit(j.e.Size), how);
  if (!raw.ok()) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    if (!base::Is(raw.error(), ErrNotOnHost)) {
      base::Logf("{}: карта блоков не получена, файл скачивается целиком: {}", j.e.Path,
                 raw.error().text());
    }
    return std::shared_ptr<const deltaPlan>();
  }
  auto map = ParseBlockMap(*raw);
  if (!map.ok() || map->FileSize != j.e.Size || map->SHA256 != j.e.SHA256) {
    base::Logf("{}: карта блоков не подходит к файлу, файл скачивается целиком", j.e.Path);
    return std::shared_ptr<const deltaPlan>();
  }
  auto found = findBlocks(ctx, *map, j.dest);
  if (!found.ok()) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    base::Logf("{}: старая версия не прочитана, файл скачивается целиком: {}", j.e.Path,
               found.error().text());
    return std::shared_ptr<const deltaPlan>();
  }
  auto plan = std::make_shared<deltaPlan>(planSegments(*map, *found, deltaMergeGap));
  if (plan->reused == 0) return std::shared_ptr<const deltaPlan>();
  plan->old = j.dest;
  return std::shared_ptr<const deltaPlan>(std::move(plan));
}

// Bytes of [lo, hi) that segments copy.
int64_t copiedIn(const deltaPlan& p, int64_t lo, int64_t hi) {
  int64_t n = 0;
  for (const auto& s : p.segments) {
    if (s.from < 0) continue;
    n += std::max<int64_t>(0, std::min(hi, s.off + s.len) - std::max(lo, s.off));
  }
  return n;
}

}  // namespace

base::Result<int64_t> planDeltas(const Downloader& d, const base::Context& ctx,
                                 std::string_view /*defaultRoot*/,
                                 const std::vector<std::shared_ptr<job>>& jobs) {
  std::vector<std::shared_ptr<job>> todo;
  for (const auto& j : jobs) {
    if (!j->ranged) continue;
    if (std::all_of(j->pm.Done.begin(), j->pm.Done.end(), [](bool b) { return b; })) continue;
    auto info = platform::Stat(j->dest);
    if (info.ok() && !info->isDir && info->size > 0) todo.push_back(j);
  }
  if (base::Error err = base::ParallelFor(ctx, todo.size(), searchers,
                                          [&](const base::Context& c, size_t i) {
                                            auto plan = planOne(d, c, *todo[i]);
                                            if (!plan.ok()) return plan.error();
                                            todo[i]->delta = std::move(*plan);
                                            return base::Error();
                                          });
      !err.ok()) {
    return err;
  }
  // What the copies will bring beyond what the part files hold already.
  int64_t ahead = 0;
  for (const auto& j : todo) {
    if (!j->delta) continue;
    for (int i = 0; i < j->chunks; ++i) {
      if (j->pm.Done[static_cast<size_t>(i)]) continue;
      const int64_t c0 = int64_t{i} * j->chunkSize;
      const int64_t c1 = std::min(c0 + j->chunkSize, j->e.Size);
      ahead += copiedIn(*j->delta, c0 + j->have(i), c1);
    }
  }
  return ahead;
}

base::Error runDeltaTask(const Downloader& d, const base::Context& ctx, const task& t,
                         std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone) {
  job& j = *t.j;
  const deltaPlan& plan = *j.delta;
  const int64_t c0 = t.off, c1 = t.off + t.n;
  // Unreadable now: every copy of this chunk is fetched instead.
  auto old = platform::File::Open(plan.old, platform::File::Mode::kRead);
  std::string buf;
  // A handle of this task's own, as the ranged fetches take one: Windows runs writes through
  // one handle one after another, and other chunks are written at the same time.
  std::optional<platform::File> part;

  // Copies [lo, hi) of the new file from `from` in the old one; returns the bytes copied.
  auto copy = [&](int64_t lo, int64_t hi, int64_t from) -> base::Result<int64_t> {
    if (!part) {
      auto shared = j.file();
      if (!shared) return base::ErrCanceled;
      auto own = shared->Reopen();
      if (!own.ok()) {
        return base::Wrapf(own.error(), "{}: ошибка записи на диск: {}", j.e.Path, own.error());
      }
      part.emplace(std::move(*own));
    }
    if (buf.empty()) buf.resize(static_cast<size_t>(copyPiece));
    int64_t at = lo;
    while (at < hi) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      const int64_t want = std::min(copyPiece, hi - at);
      auto n = old->ReadAt(buf.data(), want, from + (at - lo));
      if (!n.ok() || *n != want) break;
      if (base::Error err =
              part->WriteAt(std::string_view(buf.data(), static_cast<size_t>(want)), at);
          !err.ok()) {
        return base::Wrapf(err, "{}: ошибка записи на диск: {}", j.e.Path, err);
      }
      at += want;
      j.wrote(t.idx, at - c0);
    }
    return at - lo;
  };

  for (const auto& s : plan.segments) {
    int64_t lo = std::max(s.off, c0);
    const int64_t hi = std::min(s.off + s.len, c1);
    lo = std::max(lo, c0 + j.have(t.idx));
    if (hi <= lo) continue;
    if (s.from >= 0) {
      int64_t copied = 0;
      if (old.ok()) {
        auto n = copy(lo, hi, s.from + (lo - s.off));
        if (!n.ok()) return n.error();
        copied = *n;
      }
      if (copied == hi - lo) continue;
      // Counted as done when the plan was made; the host brings them now and counts them.
      bytesDone.fetch_sub(hi - lo - copied, std::memory_order_relaxed);
    }
    // The fetch asks for the bytes after the chunk's part already on disk, which ends at lo.
    const task sub{t.j, t.idx, c0, hi - c0};
    if (base::Error err = runTask(d, ctx, sub, defaultRoot, w, bytesDone); !err.ok()) return err;
  }
  return base::Error();
}

}  // namespace updater
