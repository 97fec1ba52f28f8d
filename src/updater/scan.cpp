#include "updater/scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/parallel.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;

namespace {

constexpr int maxHashWorkers = 4;

struct item {
  const FileEntry* e;
  fs::path full;
  platform::FileInfo before;  // taken before the file was read
};

// Whether nothing wrote to the file between the two queries: a write after the last read
// but before the second query would otherwise be remembered as verified.
bool unchanged(const platform::FileInfo& before, const base::Result<platform::FileInfo>& after) {
  return after.ok() && !after->isDir && after->size == before.size &&
         after->modTimeNs == before.modTimeNs;
}

}  // namespace

base::Result<std::vector<FileEntry>> Scan(const base::Context& ctx, const fs::path& gameDir,
                                          const std::vector<FileEntry>& entries, HashCache& cache,
                                          bool force, const ScanProgress& progress,
                                          std::chrono::nanoseconds progressPeriod) {
  std::vector<FileEntry> result;
  std::vector<item> queue;
  int64_t total = 0;
  const SafeJoiner joiner(gameDir);

  // Most entries are settled here by one file-information query each.
  for (const FileEntry& e : entries) {
    auto full = joiner.Join(e.Path);
    if (!full.ok()) return full.error();
    auto info = platform::Stat(*full);
    if (e.Once && info.ok() && !info->isDir) continue;
    if (!info.ok() || info->isDir || info->size != e.Size) {
      result.push_back(e);
      continue;
    }
    if (!force) {
      if (auto same = cache.Matches(e.Path, *info, e.SHA256)) {
        if (!*same) result.push_back(e);
        continue;
      }
    }
    queue.push_back(item{&e, std::move(*full), *info});
    total += e.Size;
  }
  if (queue.empty()) return result;

  std::atomic<int64_t> hashed{0};
  std::mutex mu;  // guards result; taken before the cache's own lock
  Error err;
  {
    std::jthread ticker;
    if (progress) {
      progress(0, total);
      ticker = std::jthread([&](std::stop_token stop) {
        tick(
            stop, [&] { progress(hashed.load(std::memory_order_relaxed), total); }, progressPeriod);
      });
    }
    // Read buffers, one per worker at most, handed from file to file.
    std::mutex buffersMu;  // guards buffers
    std::vector<std::unique_ptr<HashBuffer>> buffers;
    auto hashOne = [&](const base::Context& wctx, size_t i) -> Error {
      std::unique_ptr<HashBuffer> buf;
      {
        std::lock_guard lock(buffersMu);
        if (!buffers.empty()) {
          buf = std::move(buffers.back());
          buffers.pop_back();
        }
      }
      if (!buf) buf = std::make_unique<HashBuffer>();
      const item& job = queue[i];
      auto hash = HashFile(
          wctx, job.full, [&](int64_t n) { hashed.fetch_add(n, std::memory_order_relaxed); }, *buf);
      {
        std::lock_guard lock(buffersMu);
        buffers.push_back(std::move(buf));
      }
      if (!hash.ok() && !wctx.Err().ok()) return wctx.Err();
      const bool right =
          hash.ok() && *hash == job.e->SHA256 && unchanged(job.before, platform::Stat(job.full));
      std::lock_guard lock(mu);
      if (right) {
        cache.Remember(job.e->Path, job.before, std::move(*hash));
      } else {
        // Wrong content, unreadable (locked by another program, a read error), or written
        // while it was read: downloading it again either fixes it or reports a clear error.
        result.push_back(*job.e);
      }
      return Error();
    };
    const int workers = std::clamp(platform::CpuCount(), 1, maxHashWorkers);
    err = base::ParallelFor(ctx, queue.size(), static_cast<size_t>(workers), hashOne);
  }  // the ticker stops here, before the last report

  if (progress) progress(hashed.load(std::memory_order_relaxed), total);
  if (!err.ok()) return err;
  if (Error cerr = ctx.Err(); !cerr.ok()) return cerr;
  return result;
}

}  // namespace updater
