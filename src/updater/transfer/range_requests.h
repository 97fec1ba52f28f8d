#pragma once

// The HTTP side of the downloader, open for its tests. Nothing outside the updater includes
// this.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/downloader.h"

namespace updater {

// What one request for the first byte of a file on the first mirror tells about the host.
struct probed {
  bool ranges = false;       // it answered 206
  bool multiplexed = false;  // it answered over HTTP/2: requests in flight share a connection
};
probed probeRange(const Downloader& d, const base::Context& ctx, std::string_view remotePath);

// Up to d.Opt.Retries attempts at one task, over the mirrors from a rotating start with
// d.Pause between them. Every attempt asks only for the bytes the part file still lacks;
// what a failed attempt counted but did not keep is taken back from bytesDone. Fails with
// "<path>: <last attempt's error>", or with ctx's error unwrapped once ctx ends.
base::Error runTask(const Downloader& d, const base::Context& ctx, const task& t,
                    std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone);

// One attempt at a task from url, from the first byte the part file lacks, with stall
// detection, the speed limit, and the status, length and (for a whole file) checksum tests.
// A whole file resumed with a range starts over when the host answers 200. `got` is always
// what the attempt added to bytesDone; `kept` is the part of it that stays in the part file.
fetchResult fetch(const Downloader& d, const base::Context& ctx, const std::string& url,
                  const task& t, worker& w, std::atomic<int64_t>& bytesDone);

}  // namespace updater
