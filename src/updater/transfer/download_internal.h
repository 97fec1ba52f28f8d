#pragma once

// The downloader's own records, shared by downloader.cpp and range_requests.cpp and open
// to their tests. Nothing outside the updater includes this.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/file.h"
#include "updater/hash_cache.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace updater {

// A running file's record is written when this much time has passed since its last write
// (or since its first data), and by the download's reporter every recordEvery: a killed run
// then loses only a fraction of a second of transfer per connection. Not more often on a
// fast link: a file arriving at 60 MB/s would write its record hundreds of times a second,
// which costs the transfer more CPU than the megabytes it would save after a kill.
// A file of at most recordBytes fetched whole gets none: fetching it again costs less than
// keeping its record while it is in flight.
inline constexpr std::chrono::milliseconds recordEvery{50};
inline constexpr int64_t recordBytes = 256 * 1024;

// Wrapped by finalize's error when a ranged file's content is not the entry's.
extern const base::Error errHashMismatch;

struct deltaPlan;  // delta_plan.h

// The resume record of a part file, kept beside it as ".part.json". A ranged file has one
// chunk per Chunk bytes; a file fetched whole is one chunk of its own size.
struct partMeta {
  int64_t Size = 0;
  std::string SHA256;
  int64_t Chunk = 0;
  std::vector<bool> Done;  // one flag per chunk, in chunk order
  // Bytes from the start of an unfinished chunk that are in the part file ("have": {"3":
  // 524288}); only chunks with some bytes and no Done flag. A reader that knows only the
  // keys above still reads the record right, just resumes those chunks from their start.
  std::map<int64_t, int64_t> Have = {};
};

base::Json toJson(const partMeta& pm);
// Nothing unless every key present has the right type. Entries of "have" that cannot be
// true of the record (a chunk out of range or done, a count outside the chunk) are dropped.
std::optional<partMeta> parsePartMeta(std::string_view text);

// One file of a download.
struct job {
  FileEntry e;
  std::filesystem::path dest;  // SafeJoin(destination folder, e.Path)
  bool ranged = false;
  int chunks = 1;
  int64_t chunkSize = 0;  // bytes per chunk; the file's size when it is fetched whole

  std::mutex mu;  // guards f, pm, dirty, recorded and finished; no other lock is taken while held
  // The part file, open from the first write (a ranged job: from prepareRanged) until the
  // job is finished or the download ends. Shared so that a writer that took it keeps the
  // descriptor valid even if the job closes it meanwhile: a closed and reused descriptor
  // number must never be written.
  std::shared_ptr<const platform::File> f;
  partMeta pm;
  bool dirty = false;     // pm changed since the record was last written
  bool recorded = false;  // a record may be on disk (found at the start, or written since)
  bool finished = false;  // installed or given up: the record is never written again
  // inspect kept a record from an earlier run. Set before the job's tasks are handed out.
  bool resumedFromRecord = false;
  std::chrono::steady_clock::time_point savedAt{};  // last record write (or first data)

  std::atomic<int32_t> remaining{0};  // tasks not yet completed
  // Where the bytes come from when an older version is copied from (delta_fetch.h); null
  // for a plain download. Set before the job's tasks are handed out, read-only afterwards.
  std::shared_ptr<const deltaPlan> delta;

  // A ranged job's SHA-256 of its first chunks. The hashers extend it as the chunks after it
  // complete, which over one connection they mostly do in order, so that the check after
  // the last chunk reads only what came last rather than the whole file.
  struct prefixHash {
    std::mutex mu;  // guards the rest; held while job::mu is taken, never inside it
    Sha256 sum;
    int chunks = 0;  // chunks in sum; -1: a read failed, the whole file is hashed at the end
  };
  // Made for a ranged job before its tasks are handed out; null for the many files fetched
  // whole, which are hashed as they stream.
  std::unique_ptr<prefixHash> prefix;

  // The running SHA-256 of a whole file's first `summed` bytes. Only the worker that runs
  // the job's one task touches these. Empty when the part file was resumed from an earlier
  // run: then the file is hashed from disk once it is complete.
  std::optional<Sha256> sum;
  int64_t summed = 0;

  std::filesystem::path part() const;  // where the data is written before it replaces dest
  std::filesystem::path meta() const;  // the resume record
  // Removes the resume record, and for a job that writes records (ranged, or large) the
  // temporary file a write of one leaves behind when the power goes before its rename.
  void removeRecord() const;

  // The resume record on disk when it still describes this entry, chunk size c and its part
  // file, which asRanged says how to judge; found (may be null) tells whether any record
  // was read. Only reads; c must be positive.
  std::optional<partMeta> matchingRecord(int64_t c, bool asRanged, bool* found = nullptr) const;
  // Reads the resume record and keeps it (in pm) when it still describes this entry and
  // chunk size and its part file (see matchingRecord); otherwise starts an empty one and
  // deletes the stale record. Sets chunks. Returns the bytes already in the part file.
  // Opens nothing. Fails only for a chunk count beyond 32 bits, a size no disk holds.
  base::Result<int64_t> inspect(int64_t chunkSize);
  // For a ranged job after inspect: opens the part file, or starts it afresh at full length
  // (claiming the space now) when nothing was resumed.
  base::Error openRanged();
  struct prepared {
    int64_t onDisk = 0;        // bytes of the chunks already in the part file
    std::vector<int> missing;  // chunk indexes still to fetch, ascending
    base::Error err;
  };
  // inspect and openRanged together, with the list of chunks still to fetch.
  prepared prepareRanged(int64_t chunkSize);

  // Bytes of chunk idx already in the part file.
  int64_t have(int idx);
  // Records that chunk idx now has `have` bytes from its start in the part file, written
  // by the caller. Writes the record when it is due (see recordEvery).
  void wrote(int idx, int64_t have);
  // Marks chunk idx done (a ranged job rewrites its record); true for the last task.
  bool complete(int idx);
  // Writes the record when it changed since the last write and the job is not finished.
  void saveRecord();
  // saveRecord with mu held.
  void saveRecordLocked();
  // Forgets a whole file's part data so that it starts again from its first byte.
  base::Error restart();
  // Adds the complete chunks that follow the prefix to it, read from the open part file
  // through buf. Does nothing once the file is closed.
  void extendPrefix(const base::Context& ctx, HashBuffer& buf);
  // Verifies a ranged job's part file (reading through buf what the prefix lacks), flushes
  // it when asked, then renames it over dest. buf may be null for a job fetched whole.
  base::Error finalize(const base::Context& ctx, bool flush, HashBuffer* buf);
  // Idempotent.
  void closeFile();
  // The open part file, or null once closed.
  std::shared_ptr<const platform::File> file();
  // The part file, opened (created when missing) on first use.
  base::Result<std::shared_ptr<const platform::File>> openFile();
};

// One unit of work: a chunk of a ranged job, a whole file (idx 0), or nothing left to fetch
// of a ranged job whose chunks are all on disk (idx -1).
struct task {
  std::shared_ptr<job> j;
  int idx = 0;
  int64_t off = 0;
  int64_t n = 0;
};

// What one connection (over HTTP/2: one request in flight) of a download keeps between its
// tasks; the mirror table watches each attempt.
struct worker {
  // Its requests go over HTTP/1.1 even to a host that multiplexes (net::Request::http1): the
  // download started under a speed limit.
  bool http1 = false;
};

// The result of one attempt: the bytes it added to bytes-done (also on failure, so that
// they can be taken back), how many of them are kept in the part file for the next attempt,
// and its error.
struct fetchResult {
  int64_t got = 0;
  int64_t kept = 0;
  base::Error err;
};

// Positional writes into a file that several writers share.
struct offsetWriter {
  const platform::File* f = nullptr;
  int64_t off = 0;
  struct written {
    int64_t n = 0;
    base::Error err;
  };
  written Write(std::string_view data);
};

// Writes the empty file of a zero-length entry straight to its destination.
base::Error installEmpty(job& j);

}  // namespace updater
