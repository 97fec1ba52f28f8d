#pragma once

// What lives where (src/updater/transfer/):
//   downloader.h / .cpp      Options, Downloader::Download (plan, workers, finishing files,
//                            progress), the part-file and record names, the space check,
//                            the resume record and the job methods
//   range_requests.h / .cpp  the HTTP side: the probe of every mirror, one attempt (fetch)
//                            and the retry loop that asks the mirror table where to go (runTask)
//   mirror_table.h / .cpp    what the run knows about each mirror and the choice of a mirror
//                            for each task; mirror_watch.cpp the watch of every request in
//                            flight; mirror_figures.cpp the figures kept for the next run
//   mirrors.h / .cpp         the mirror list and the small-file fetch
//   download_internal.h      the records the others share: job, task, worker, partMeta
//   task_queue.h             the tasks in the order workers take them, open to late additions

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/rate_limiter.h"
#include "updater/transfer/mirrors.h"

namespace updater {

// Download settings; zero values mean the defaults (see normalize).
struct Options {
  int Connections = 0;                       // parallel workers
  int64_t ChunkSize = 0;                     // bytes per range; larger files are ranged
  int Retries = 0;                           // attempts per task
  std::chrono::nanoseconds StallTimeout{0};  // longest silence of a connection

  // Connections < 1 -> 8, > 64 -> 64; ChunkSize < 1 MiB -> 8 MiB; Retries < 1 -> 6;
  // StallTimeout <= 0 -> 30 s.
  void normalize();
};

// Called once a file is verified and in place, from any of the downloader's threads.
using InstalledFunc = std::function<void(const FileEntry&, const std::filesystem::path&)>;
// Free bytes on the file system that holds a folder (platform::FreeSpace; tests inject).
using FreeSpaceFunc = std::function<base::Result<int64_t>(const std::filesystem::path&)>;

// Where a file's data waits before it replaces dest, and its resume record.
std::filesystem::path partPath(const std::filesystem::path& dest);
std::filesystem::path recordPath(const std::filesystem::path& dest);

// The cause of a download refused up front for want of space ("недостаточно места на
// диске"); the error's own text names both figures.
extern const base::Error ErrNoSpace;
// A byte count in the page's units (Б, КБ, МБ, ГБ of 1024), one decimal with a comma:
// "12,3 ГБ".
std::string formatBytes(int64_t bytes);

// Files smaller than this are made durable together by one platform::SyncFileSystem where
// the platform has it, instead of one flush each (see Download).
inline constexpr int64_t flushEachFrom = 1 << 20;

// Brings a list of manifest entries into a destination folder over several connections:
// large files in byte ranges into a pre-sized part file, the others whole; every file
// verified against its SHA-256 before a rename puts it in place. A resume record beside each
// unfinished part file says which bytes it holds, so that a cancelled, failed or killed run
// and every retry continue from the first missing byte.
//
// Over HTTP/1.1 each of Opt.Connections workers is a connection with one request at a time.
// When every mirror is https and the first answers over HTTP/2, many more requests are kept
// in flight, all to a mirror as streams of its one connection, and the large files' chunks
// are asked for first. When the client already knows the first mirror answers over HTTP/2
// (it brought the manifest), the range probe goes out beside the small files and only the
// large files wait for its answer.
//
// Durability: a file of flushEachFrom bytes or more (and every file where
// platform::kCanSyncFileSystem is false) is flushed to disk before its rename. Smaller files
// are not; a caller that saves state vouching for installed files calls
// platform::SyncFileSystem on the destination first.
struct Downloader {
  net::Client& Client;
  updater::Mirrors& Mirrors;  // Start() steps its atomic rotation, so not const; sharing is fine
  RateLimiter* Limiter;       // may be null: no limit
  Options Opt;
  PauseFunc Pause = retryPause;       // pauses between attempts; tests shorten them
  FreeSpaceFunc FreeSpace = nullptr;  // empty: platform::FreeSpace

  // Fetches entries (in this order) into dest, requesting each at entry.remote(defaultRoot)
  // below the mirrors. Fails with ErrNoSpace (wrapped) before any transfer when the bytes
  // still missing exceed the free space of dest's file system. Returns ok when every file
  // is in place, the first error otherwise, or ctx's error when cancelled; part files and
  // their records stay for the next call to resume.
  base::Error Download(const base::Context& ctx, const std::filesystem::path& dest,
                       std::string_view defaultRoot, const ProgressFunc& progress,
                       const InstalledFunc& installed, const std::vector<FileEntry>& entries);
};

}  // namespace updater
