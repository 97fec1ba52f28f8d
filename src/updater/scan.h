#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updater/hash_cache.h"
#include "updater/manifest/manifest.h"
#include "updater/tick.h"

namespace updater {

// Called with the bytes hashed so far and the bytes to hash in all.
using ScanProgress = std::function<void(int64_t done, int64_t total)>;

// Decides which manifest entries the game folder lacks or holds wrongly and returns them:
// first those settled by size or by the cache (in manifest order), then those found wrong
// by hashing (in the order hashing finished). A missing file, a folder in a file's place,
// or a wrong size is never read. Once-files that exist are skipped whatever they hold.
// Without force, a file whose size and time match the cache is judged by the cached hash;
// with force every present file of the right size is hashed. Files that hash right are
// remembered in the cache (the caller saves it) with the size and time taken before they
// were read, and only when a second query after the read finds the same: a file written
// meanwhile is listed instead. Up to four files are hashed at once.
//
// progress, when given, is called with (0, total) before hashing, then every
// progressPeriod from another thread, then once more at the end; never when nothing
// needed hashing. A path that leaves gameDir fails the whole scan before anything is read;
// a file that cannot be read is not an error, it is listed. On cancellation during
// hashing the context's error comes back and no list.
base::Result<std::vector<FileEntry>> Scan(const base::Context& ctx,
                                          const std::filesystem::path& gameDir,
                                          const std::vector<FileEntry>& entries, HashCache& cache,
                                          bool force, const ScanProgress& progress,
                                          std::chrono::nanoseconds progressPeriod = tickPeriod);

}  // namespace updater
