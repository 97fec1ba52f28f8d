#pragma once

// The HTTP side of the downloader, open for its tests. Nothing outside the updater includes
// this.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/downloader.h"

namespace updater {

// What requests for the first byte of a file tell about the mirrors.
struct probed {
  // Some mirror answered 206, or none answered at all: then nothing is known, and the part
  // files and resume records of large files stay as they are. False only when mirrors
  // answered and none of them honours ranges.
  bool ranges = false;
  bool multiplexed = false;  // a mirror answered over HTTP/2: requests share a connection
};

// Asks every mirror at once for the first byte of a file; each answer tells the mirror table
// whether that mirror honours ranges and how soon it answers. A mirror that does not answer
// never holds the download back: wait returns as soon as one mirror has answered 206 (or all
// have answered or failed), and the rest go on in the background until the object goes.
class rangeProbe {
 public:
  rangeProbe(const Downloader& d, const base::Context& ctx, std::string remotePath);
  ~rangeProbe();  // cancels what is still asked, then joins
  rangeProbe(const rangeProbe&) = delete;
  rangeProbe& operator=(const rangeProbe&) = delete;

  probed wait();

 private:
  void ask(int mirror);

  const Downloader& d_;
  const std::string path_;
  base::Derived derived_;
  std::mutex mu_;  // guards the counts below
  std::condition_variable cv_;
  int pending_ = 0;
  int answered_ = 0;
  bool ranges_ = false;
  bool multiplexed_ = false;
  std::vector<std::jthread> asking_;  // started last, joined first
};

// The probe of every mirror, waited for.
probed probeRange(const Downloader& d, const base::Context& ctx, std::string_view remotePath);

// Up to d.Opt.Retries attempts at one task. Each goes to the mirror the table expects to
// finish it soonest (MirrorTable::Choose), asking only for the bytes the part file still
// lacks; a retry waits d.Pause first unless it moves to another mirror that is not benched.
// What a failed attempt counted but did not keep is taken back from bytesDone. Fails with
// "<path>: <last attempt's error>", or with ctx's error unwrapped once ctx ends.
base::Error runTask(const Downloader& d, const base::Context& ctx, const task& t,
                    std::string_view defaultRoot, worker& w, std::atomic<int64_t>& bytesDone);

// One attempt at a task from url on mirror, from the first byte the part file lacks, watched
// by the mirror table (silence, stall, speed), with the speed limit, and the status, range,
// length and (for a whole file) checksum tests; a failure that is the mirror's is reported to
// the table. A whole file resumed with a range starts over when the host answers 200. `got`
// is always what the attempt added to bytesDone; `kept` is the part of it that stays in the
// part file.
fetchResult fetch(const Downloader& d, const base::Context& ctx, int mirror, const std::string& url,
                  const task& t, worker& w, std::atomic<int64_t>& bytesDone);

// Whether a 206 answer's "Content-Range" ("bytes FIRST-LAST/TOTAL", TOTAL may be "*") names
// exactly the bytes asked for of a file of `total` bytes.
bool contentRangeIs(std::string_view header, int64_t first, int64_t last, int64_t total);

// No mirror left that honours ranges, for a chunk of a ranged file.
extern const base::Error errNoRanges;

}  // namespace updater
