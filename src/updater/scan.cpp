#include "updater/scan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/handoff.h"
#include "base/scope_exit.h"
#include "platform/platform.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;

namespace {

constexpr int maxHashWorkers = 4;

struct item {
  const FileEntry* e;
  fs::path full;
};

}  // namespace

base::Result<std::vector<FileEntry>> Scan(const base::Context& ctx, const fs::path& gameDir,
                                          const std::vector<FileEntry>& entries, HashCache& cache,
                                          bool force, const ScanProgress& progress,
                                          std::chrono::nanoseconds progressPeriod) {
  std::vector<FileEntry> result;
  std::vector<item> queue;
  int64_t total = 0;

  // Most entries are settled here by one file-information query each.
  for (const FileEntry& e : entries) {
    auto full = SafeJoin(gameDir, e.Path);
    if (!full.ok()) return full.error();
    auto info = platform::Stat(*full);
    if (e.Once && info.ok() && !info->isDir) continue;
    if (!info.ok() || info->isDir || info->size != e.Size) {
      result.push_back(e);
      continue;
    }
    if (!force) {
      if (auto [hash, hit] = cache.lookup(e.Path, *info); hit) {
        if (hash != e.SHA256) result.push_back(e);
        continue;
      }
    }
    queue.push_back(item{&e, std::move(*full)});
    total += e.Size;
  }
  if (queue.empty()) return result;

  std::atomic<int64_t> hashed{0};
  std::mutex mu;  // guards result and firstErr; taken before the cache's own lock
  Error firstErr;

  {
    std::jthread ticker;
    if (progress) {
      progress(0, total);
      ticker = std::jthread([&](std::stop_token stop) {
        tick(
            stop, [&] { progress(hashed.load(std::memory_order_relaxed), total); }, progressPeriod);
      });
    }

    base::Handoff<const item*> handoff;
    const int workerCount = std::clamp(platform::CpuCount(), 1, maxHashWorkers);
    std::vector<std::jthread> workers;
    // Declared after the workers, so it runs first on every way out and lets them finish.
    base::ScopeExit closeFirst([&] { handoff.Close(); });
    for (int i = 0; i < workerCount && i < static_cast<int>(queue.size()); ++i) {
      workers.emplace_back([&] {
        while (auto it = handoff.Receive()) {
          const item& job = **it;
          auto hash = HashFile(ctx, job.full,
                               [&](int64_t n) { hashed.fetch_add(n, std::memory_order_relaxed); });
          std::lock_guard lock(mu);
          if (!hash.ok() && !ctx.Err().ok()) {
            if (firstErr.ok()) firstErr = ctx.Err();
          } else if (hash.ok() && *hash == job.e->SHA256) {
            cache.Remember(job.e->Path, job.full, std::move(*hash));
          } else {
            // Wrong content, or unreadable (locked by another program, a read error):
            // downloading it again either fixes it or reports a clear error.
            result.push_back(*job.e);
          }
        }
      });
    }
    for (const item& it : queue) {
      if (!handoff.Send(ctx, &it) || !ctx.Err().ok()) break;
    }
    handoff.Close();
    for (auto& w : workers) w.join();
  }  // the ticker stops here, before the last report

  if (progress) progress(hashed.load(std::memory_order_relaxed), total);
  if (!firstErr.ok()) return firstErr;
  if (Error err = ctx.Err(); !err.ok()) return err;
  return result;
}

}  // namespace updater
