#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "updater/manifest.h"
#include "updater/mirrors.h"
#include "updater/progress.h"
#include "updater/rate_limiter.h"

namespace updater {

struct task;
struct worker;
struct fetchResult;

// Called once a file is verified and in place, from any of the downloader's threads.
using InstalledFunc = std::function<void(const FileEntry&, const std::filesystem::path&)>;

// Brings a list of manifest entries into a destination folder over several connections:
// large files in byte ranges into a pre-sized part file with a resume record, the others
// whole; every file verified against its SHA-256 before a rename puts it in place.
struct Downloader {
  net::Client& Client;
  updater::Mirrors& Mirrors;  // Start() steps its atomic rotation, so not const; sharing is fine
  RateLimiter* Limiter;       // may be null: no limit
  Options Opt;
  PauseFunc Pause = retryPause;  // pauses between attempts; tests shorten them

  // Fetches entries (in this order) into dest, requesting each at entry.remote(defaultRoot)
  // below the mirrors. Returns ok when every file is in place, the first error otherwise,
  // or ctx's error when cancelled; part files stay for the next call to resume.
  base::Error Download(const base::Context& ctx, const std::filesystem::path& dest,
                       std::string_view defaultRoot, const ProgressFunc& progress,
                       const InstalledFunc& installed, const std::vector<FileEntry>& entries);

  // The steps of a download, open for tests (their records are in download_internal.h).

  // One request for the first byte of remotePath on the first mirror: true only for a 206.
  bool probeRange(const base::Context& ctx, std::string_view remotePath) const;
  // Up to Opt.Retries attempts at one task, over the mirrors from a rotating start with
  // Pause between them. Takes back from bytesDone what a failed attempt counted. Fails
  // with "<path>: <last attempt's error>", or with ctx's error unwrapped once ctx ends.
  base::Error runTask(const base::Context& ctx, const task& t, std::string_view defaultRoot,
                      worker& w, std::atomic<int64_t>& bytesDone) const;
  // One attempt at a task from url, with stall detection, the speed limit, and the status,
  // length and (for a whole file) checksum tests. `got` is always what the attempt added
  // to bytesDone.
  fetchResult fetch(const base::Context& ctx, const std::string& url, const task& t, worker& w,
                    std::atomic<int64_t>& bytesDone) const;
};

}  // namespace updater
