#pragma once

// The downloader's own records, shared by downloader.cpp and range_requests.cpp and open
// to their tests. Nothing outside the updater includes this.

#include <atomic>
#include <cstdint>
#include <filesystem>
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
#include "updater/manifest.h"
#include "updater/stall_watch.h"

namespace updater {

// The one error of an attempt that got no data for the stall time-out.
extern const base::Error errStall;  // "соединение зависло (нет данных)"

// The resume record of a ranged download, kept beside its part file as ".part.json".
struct partMeta {
  int64_t Size = 0;
  std::string SHA256;
  int64_t Chunk = 0;
  std::vector<bool> Done;  // one flag per chunk, in chunk order
};

base::Json toJson(const partMeta& pm);
// Nothing unless every key present has the right type.
std::optional<partMeta> parsePartMeta(std::string_view text);

// One file of a download.
struct job {
  FileEntry e;
  std::filesystem::path dest;  // SafeJoin(destination folder, e.Path)
  std::filesystem::path part;  // dest + ".part": the data before it replaces dest
  std::filesystem::path meta;  // dest + ".part.json": the resume record
  bool ranged = false;
  int chunks = 1;

  std::mutex mu;  // guards f and pm; no other lock is taken while it is held
  // The part file of a ranged job, open from prepareRanged until finalize or the end of
  // the download. Shared so that a writer that took it keeps the descriptor valid even if
  // the job closes it meanwhile: a closed and reused descriptor number must never be written.
  std::shared_ptr<const platform::File> f;
  partMeta pm;

  std::atomic<int32_t> remaining{0};  // tasks not yet completed

  struct prepared {
    int64_t onDisk = 0;        // bytes of the chunks already in the part file
    std::vector<int> missing;  // chunk indexes still to fetch, ascending
    base::Error err;
  };
  // Resumes from the record when it still describes this entry and chunk size, otherwise
  // starts a fresh part file of full length (claiming the space now). Leaves f open.
  prepared prepareRanged(int64_t chunkSize);
  // Marks chunk idx done (a ranged job rewrites its record); true for the last task.
  bool complete(int idx);
  // Verifies a ranged job's part file, then renames the part file over dest.
  base::Error finalize(const base::Context& ctx);
  // Idempotent.
  void closeFile();
  // The open part file, or null once closed.
  std::shared_ptr<const platform::File> file();
};

// One unit of work: a chunk of a ranged job, a whole file (idx 0), or nothing left to fetch
// of a ranged job whose chunks are all on disk (idx -1).
struct task {
  std::shared_ptr<job> j;
  int idx = 0;
  int64_t off = 0;
  int64_t n = 0;
};

// What one connection owns for the whole download: the buffer that gathers received pieces
// into large positional writes, and its stall timer (the watch holds the stall time-out).
struct worker {
  static constexpr size_t bufferSize = 256 * 1024;
  worker(stallWatch& watch) : buf(new char[bufferSize]), stall(watch.newTimer()) {}
  std::unique_ptr<char[]> buf;
  stallWatch::timer& stall;
};

// The result of one attempt: the bytes it added to bytes-done (also on failure, so that
// they can be taken back) and its error.
struct fetchResult {
  int64_t got = 0;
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
