#pragma once

// The downloader's delta path: a ranged file whose older version is at its destination is
// assembled in its part file from the old file's blocks and, for the rest, ranges of the
// host. Nothing changes on disk but the part file and its resume record, which stay what the
// plain ranged path writes: a chunk is marked done only when all of its bytes are in place,
// from either source, so an interrupted run resumes either way. The old file stays untouched
// until the verified part file replaces it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/downloader.h"

namespace updater {

// Gives each ranged job with chunks still to fetch and an older file at its destination a
// plan (job::delta), when the host has a map that matches its entry and some blocks are
// found. A missing map (404) means no plan at once; a map that cannot be fetched or does not
// match the entry is logged and ignored. Up to two files are searched at once. Returns the
// bytes the plans will copy, which count as done before any transfer; fails only with ctx's
// error, unwrapped.
base::Result<int64_t> planDeltas(const Downloader& d, const base::Context& ctx,
                                 std::string_view defaultRoot,
                                 const std::vector<std::shared_ptr<job>>& jobs);

// One chunk of a job with a plan, in order from the first byte its part file lacks: copies
// from the old file, and fetches (runTask, with its retries, speed limit and stall watch)
// for the rest. Bytes that were to be copied but could not be read (the old file changed)
// are fetched instead. Errors as runTask's.
base::Error runDeltaTask(const Downloader& d, const base::Context& ctx, const task& t,
                         std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone);

}  // namespace updater
