#pragma once

#include <filesystem>
#include <functional>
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

// Called once a file is verified and in place, from any of the downloader's threads.
using InstalledFunc = std::function<void(const FileEntry&, const std::filesystem::path&)>;

// Brings a list of manifest entries into a destination folder over several connections:
// large files in byte ranges into a pre-sized part file with a resume record, the others
// whole; every file verified against its SHA-256 before a rename puts it in place.
struct Downloader {
  net::Client& Client;
  const updater::Mirrors& Mirrors;  // the rotation counter is atomic, so sharing is fine
  RateLimiter* Limiter;       // may be null: no limit
  Options Opt;
  PauseFunc Pause = retryPause;  // pauses between attempts; tests shorten them

  // Fetches entries (in this order) into dest, requesting each at entry.remote(defaultRoot)
  // below the mirrors. Returns ok when every file is in place, the first error otherwise,
  // or ctx's error when cancelled; part files stay for the next call to resume.
  base::Error Download(const base::Context& ctx, const std::filesystem::path& dest,
                       std::string_view defaultRoot, const ProgressFunc& progress,
                       const InstalledFunc& installed, const std::vector<FileEntry>& entries);
};

}  // namespace updater
