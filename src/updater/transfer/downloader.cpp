#include "updater/transfer/downloader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "platform/file.h"
#include "updater/delta/delta_fetch.h"
#include "updater/hash_cache.h"
#include "updater/tick.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/range_requests.h"
#include "updater/transfer/task_queue.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A record of 100 GiB in 1 MiB chunks is about half a megabyte.
constexpr std::uintmax_t partMetaLimit = 16 << 20;

// Requests in flight at once when the host multiplexes them over one connection (HTTP/2):
// small files then cost a round trip per this many rather than per worker. The most is
// below the streams one connection carries by default (100), so one connection per mirror
// does. Near the host (a round trip of a few milliseconds) a few requests fill the link
// already, and each more costs a thread and a stream for nothing: there the processor, not
// the round trip, bounds the transfer.
constexpr size_t multiplexedRequestsMost = 96;
constexpr size_t multiplexedRequestsLeast = 16;
constexpr size_t multiplexedRequestsPerMs = 4;

// Requests in flight for a host whose answers take firstByteAfter to begin; unknown: the most.
size_t multiplexedRequests(std::optional<std::chrono::microseconds> firstByteAfter) {
  if (!firstByteAfter) return multiplexedRequestsMost;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*firstByteAfter).count();
  const auto wanted =
      multiplexedRequestsLeast +
      multiplexedRequestsPerMs * static_cast<size_t>(std::clamp<int64_t>(ms, 0, 1000));
  return std::min(wanted, multiplexedRequestsMost);
}

// Ranged files hashed at once at most: a resume that finds many complete part files must
// not read them all at the same time, and transfers go on beside these.
constexpr size_t hashers = 2;

int64_t addCapped(int64_t a, int64_t b) {
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

// Chunks of `chunk` bytes in a file of `size` bytes.
int64_t chunkCount(int64_t size, int64_t chunk) {
  return size / chunk + (size % chunk != 0 ? 1 : 0);
}

// Bytes of chunk i of a file of `size` bytes in chunks of `chunk`.
int64_t chunkLength(int64_t size, int64_t chunk, int64_t i) {
  return std::min(chunk, size - i * chunk);
}

}  // namespace

void Options::normalize() {
  if (Connections < 1) Connections = 8;
  if (Connections > 64) Connections = 64;
  // A chunk below the minimum is replaced by the default, not raised to the minimum:
  // tiny ranges would cost a request per few kilobytes.
  if (ChunkSize < 1 << 20) ChunkSize = int64_t{8} << 20;
  if (Retries < 1) Retries = 6;
  if (StallTimeout <= std::chrono::nanoseconds::zero()) StallTimeout = std::chrono::seconds(30);
}

fs::path partPath(const fs::path& dest) {
  fs::path p = dest;
  p += ".part";
  return p;
}

fs::path recordPath(const fs::path& dest) {
  fs::path p = dest;
  p += ".part.json";
  return p;
}

const base::Error errHashMismatch =
    base::Error::New("контрольная сумма не совпала — файл на хостинге не соответствует манифесту");

const base::Error ErrNoSpace = base::Error::New("недостаточно места на диске");

std::string formatBytes(int64_t bytes) {
  static constexpr const char* units[] = {"КБ", "МБ", "ГБ"};
  if (bytes < 1024) return fmt::format("{} Б", bytes);
  double v = static_cast<double>(bytes);
  int u = -1;
  while (u < 2 && v >= 1024) {
    v /= 1024;
    ++u;
  }
  // Tenths rounded half up, written with a comma as Russian text does.
  const auto tenths = static_cast<int64_t>(std::floor(v * 10 + 0.5));
  return fmt::format("{},{} {}", tenths / 10, tenths % 10, units[u]);
}

base::Json toJson(const partMeta& pm) {
  base::Json done = base::Json::array();
  for (bool d : pm.Done) done.push_back(d);
  base::Json j = base::Json::object();
  j["size"] = pm.Size;
  j["sha256"] = pm.SHA256;
  j["chunk"] = pm.Chunk;
  j["done"] = std::move(done);
  if (!pm.Have.empty()) {
    base::Json have = base::Json::object();
    for (const auto& [idx, n] : pm.Have) have[std::to_string(idx)] = n;
    j["have"] = std::move(have);
  }
  return j;
}

std::optional<partMeta> parsePartMeta(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  partMeta pm;
  if (!base::ReadField(*doc, "size", pm.Size) || !base::ReadField(*doc, "sha256", pm.SHA256) ||
      !base::ReadField(*doc, "chunk", pm.Chunk)) {
    return std::nullopt;
  }
  if (const base::Json* done = base::FindKey(*doc, "done"); done != nullptr && !done->is_null()) {
    if (!done->is_array()) return std::nullopt;
    for (const auto& v : *done) {
      auto b = base::AsBool(v);
      if (!b) return std::nullopt;
      pm.Done.push_back(*b);
    }
  }
  const base::Json* have = base::FindKey(*doc, "have");
  if (have == nullptr || !have->is_object() || pm.Chunk <= 0 || pm.Size < 0) return pm;
  for (const auto& [key, value] : have->items()) {
    int64_t idx = -1, n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), idx);
    if (ec != std::errc() || end != key.data() + key.size() || !value.is_number_integer()) continue;
    n = value.get<int64_t>();
    if (idx < 0 || idx >= static_cast<int64_t>(pm.Done.size()) || pm.Done[idx]) continue;
    if (n <= 0 || n >= chunkLength(pm.Size, pm.Chunk, idx)) continue;
    pm.Have[idx] = n;
  }
  return pm;
}

fs::path job::part() const { return partPath(dest); }
fs::path job::meta() const { return recordPath(dest); }

void job::removeRecord() const {
  (void)platform::RemoveFile(meta());
  // Only jobs that ever write records can have left one half-way: small files fetched whole
  // never do, and a download of thousands of them pays no second removal each.
  if (!ranged && e.Size <= recordBytes) return;
  (void)platform::RemoveFile(platform::StagingPath(meta()));
}

std::optional<partMeta> job::matchingRecord(int64_t c, bool asRanged, bool* found) const {
  const int64_t count = chunkCount(e.Size, c);
  auto raw = platform::ReadFile(meta(), partMetaLimit);
  if (found != nullptr) *found = raw.ok();
  if (!raw.ok()) return std::nullopt;
  auto rec = parsePartMeta(*raw);
  if (!rec || rec->Size != e.Size || rec->SHA256 != e.SHA256 || rec->Chunk != c ||
      rec->Done.size() != static_cast<size_t>(count)) {
    return std::nullopt;
  }
  // A ranged part file has its full length from the start; a whole one grows as it is
  // written and must hold at least what the record claims.
  const auto first = rec->Have.find(0);
  const int64_t claimed = rec->Done[0] ? e.Size : first == rec->Have.end() ? 0 : first->second;
  auto info = platform::Stat(part());
  if (!info.ok() || info->isDir) return std::nullopt;
  if (asRanged ? info->size != e.Size : info->size < claimed || claimed > e.Size) {
    return std::nullopt;
  }
  return rec;
}

base::Result<int64_t> job::inspect(int64_t c) {
  chunkSize = c;
  const int64_t count = chunkCount(e.Size, c);
  // Far beyond any disk; refused before a flag per chunk is allocated.
  if (count > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("недостаточно места для {}: файл слишком велик", e.Path);
  }
  chunks = static_cast<int>(count);

  bool found = false;
  std::optional<partMeta> rec = matchingRecord(c, ranged, &found);
  std::lock_guard lock(mu);
  recorded = rec.has_value();
  resumedFromRecord = rec.has_value();
  if (rec) {
    pm = std::move(*rec);
  } else {
    pm = partMeta{e.Size, e.SHA256, c, std::vector<bool>(static_cast<size_t>(chunks)), {}};
    // Gone before the part file is emptied, so a crash in between cannot leave a record
    // vouching for chunks that are no longer there.
    if (found) (void)platform::RemoveFile(meta());
  }
  int64_t onDisk = 0;
  for (int i = 0; i < chunks; ++i) {
    if (pm.Done[static_cast<size_t>(i)]) onDisk += chunkLength(e.Size, c, i);
  }
  for (const auto& [idx, n] : pm.Have) onDisk += n;
  return onDisk;
}

base::Error job::openRanged() {
  bool resumed;
  {
    std::lock_guard lock(mu);
    resumed = recorded;
  }
  auto opened = platform::File::Open(
      part(), resumed ? platform::File::Mode::kReadWrite : platform::File::Mode::kCreateTruncate);
  if (!opened.ok()) {
    return base::Wrapf(opened.error(), "не удалось открыть {}: {}", base::PathToUtf8(part()),
                       opened.error());
  }
  if (!resumed) {
    if (base::Error err = opened->Allocate(e.Size); !err.ok()) {
      (void)opened->Close();
      return base::Wrapf(err, "недостаточно места для {}: {}", e.Path, err);
    }
  }
  std::lock_guard lock(mu);
  f = std::make_shared<const platform::File>(std::move(*opened));
  return base::Error();
}

job::prepared job::prepareRanged(int64_t c) {
  prepared out;
  auto onDisk = inspect(c);
  if (!onDisk.ok()) {
    out.err = onDisk.error();
    return out;
  }
  out.onDisk = *onDisk;
  if (out.err = openRanged(); !out.err.ok()) return out;
  std::lock_guard lock(mu);
  for (int i = 0; i < chunks; ++i) {
    if (!pm.Done[static_cast<size_t>(i)]) out.missing.push_back(i);
  }
  return out;
}

int64_t job::have(int idx) {
  std::lock_guard lock(mu);
  if (pm.Done.size() > static_cast<size_t>(idx) && pm.Done[static_cast<size_t>(idx)]) {
    return chunkLength(e.Size, chunkSize, idx);
  }
  auto it = pm.Have.find(idx);
  return it == pm.Have.end() ? 0 : it->second;
}

void job::wrote(int idx, int64_t have) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  pm.Have[idx] = have;
  dirty = true;
  if (savedAt == std::chrono::steady_clock::time_point{}) savedAt = now;
  if (now - savedAt >= recordEvery) saveRecordLocked();
}

bool job::complete(int idx) {
  if (ranged) {
    std::shared_ptr<const platform::File> open;
    {
      std::lock_guard lock(mu);
      pm.Done[static_cast<size_t>(idx)] = true;
      pm.Have.erase(idx);
      // A record that fails to be written only costs a second fetch of its chunks.
      (void)platform::WriteFileAtomic(meta(), base::EncodeJson(toJson(pm)));
      recorded = true;
      dirty = false;
      open = f;
    }
    // The disk takes the chunk now, while the rest still arrives, rather than all of the
    // file at its flush.
    if (open) open->StartWriteback();
  }
  return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void job::saveRecord() {
  std::lock_guard lock(mu);
  saveRecordLocked();
}

void job::saveRecordLocked() {
  // A job that inspect never saw has no record to keep; nor has a small file fetched whole
  // (see recordBytes): over HTTP/2 many are in flight at once, each for longer than
  // recordEvery on a distant host.
  if (!dirty || finished || pm.Done.empty()) return;
  if (!ranged && e.Size <= recordBytes) return;
  dirty = false;
  savedAt = std::chrono::steady_clock::now();
  // A chunk whose every byte is written counts as done: killed before its attempt ended,
  // it needs no request in the next run (the final hash judges it with the rest).
  partMeta out = pm;
  for (auto it = out.Have.begin(); it != out.Have.end();) {
    if (it->second < chunkLength(e.Size, chunkSize, it->first)) {
      ++it;
      continue;
    }
    out.Done[static_cast<size_t>(it->first)] = true;
    it = out.Have.erase(it);
  }
  const bool any =
      !out.Have.empty() || std::find(out.Done.begin(), out.Done.end(), true) != out.Done.end();
  if (!any) {
    if (recorded) (void)platform::RemoveFile(meta());
    recorded = false;
    return;
  }
  // Through ".tmp" and a rename: a reader never sees half a record. Not flushed: a record
  // that runs ahead of the disk only costs a failed final hash and a fresh download.
  (void)platform::WriteFileAtomic(meta(), base::EncodeJson(toJson(out)));
  recorded = true;
}

base::Error job::restart() {
  sum.reset();
  summed = 0;
  std::lock_guard lock(mu);
  pm.Have.clear();
  pm.Done.assign(pm.Done.size(), false);
  dirty = true;
  if (f) return f->Truncate(0);
  return base::Error();
}

std::shared_ptr<const platform::File> job::file() {
  std::lock_guard lock(mu);
  return f;
}

base::Result<std::shared_ptr<const platform::File>> job::openFile() {
  std::lock_guard lock(mu);
  if (f) return f;
  // Bytes found by the record are kept; otherwise whatever an earlier attempt left goes.
  const bool keep = !pm.Have.empty() || (!pm.Done.empty() && pm.Done[0]);
  auto opened = platform::File::Open(
      part(), keep ? platform::File::Mode::kReadWrite : platform::File::Mode::kCreateTruncate);
  if (!opened.ok()) return opened.error();
  f = std::make_shared<const platform::File>(std::move(*opened));
  return f;
}

void job::closeFile() {
  std::shared_ptr<const platform::File> last;
  {
    std::lock_guard lock(mu);
    last = std::move(f);
    f.reset();
  }
  // Closed here, outside the lock, unless a writer still holds it.
}

void job::extendPrefix(const base::Context& ctx, HashBuffer& buf) {
  if (!prefix) return;
  prefixHash& p = *prefix;
  std::lock_guard hashing(p.mu);
  while (p.chunks >= 0 && p.chunks < chunks && ctx.Err().ok()) {
    std::shared_ptr<const platform::File> open;
    {
      std::lock_guard lock(mu);
      if (!pm.Done[static_cast<size_t>(p.chunks)]) return;
      open = f;
    }
    if (!open) return;
    const int64_t from = int64_t{p.chunks} * chunkSize;
    const int64_t to = from + chunkLength(e.Size, chunkSize, p.chunks);
    for (int64_t at = from; at < to;) {
      auto n = open->ReadAt(buf.data(), std::min(buf.size(), to - at), at);
      if (!n.ok() || *n <= 0) {
        p.chunks = -1;
        return;
      }
      p.sum.Update(buf.data(), static_cast<size_t>(*n));
      at += *n;
    }
    ++p.chunks;
  }
}

base::Error job::finalize(const base::Context& ctx, bool flush, HashBuffer* buf) {
  if (ranged) extendPrefix(ctx, *buf);
  if (auto open = file(); open) {
    if (flush) {
      if (base::Error err = open->SyncData(); !err.ok()) {
        return base::Wrapf(err, "{}: ошибка записи на диск: {}", e.Path, err);
      }
    } else {
      // Made durable by the sync at the end of the download, which then waits less.
      open->StartWriteback();
    }
  }
  closeFile();
  if (ranged) {
    std::optional<std::string> hashed;  // by the hashers, as the chunks completed
    if (prefix) {
      std::lock_guard hashing(prefix->mu);
      if (prefix->chunks == chunks) hashed = prefix->sum.HexDigest();
    }
    auto digest = hashed ? base::Result<std::string>(std::move(*hashed))
                         : HashFile(ctx, part(), nullptr, *buf);
    // The part file and the record stay: the next run only hashes again.
    if (!digest.ok()) return digest.error();
    if (*digest != e.SHA256) {
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      (void)platform::RemoveFile(part());
      removeRecord();
      return base::Wrapf(errHashMismatch, "{}: {}", e.Path, errHashMismatch);
    }
  }
  // No record is written from here on: one written after the rename below would describe
  // a part file that is gone, and a power cut during it would leave its temporary behind
  // beside a finished file.
  bool hadRecord;
  {
    std::lock_guard lock(mu);
    finished = true;
    hadRecord = recorded;
  }
  // One attempt: a file the game holds open will not come free while we wait.
  if (base::Error err = platform::RenameOver(part(), dest); !err.ok()) {
    return base::Wrapf(err, "не удалось заменить {} (игра запущена?): {}", e.Path, err);
  }
  if (hadRecord || ranged || e.Size > recordBytes) removeRecord();
  return base::Error();
}

base::Error installEmpty(job& j) {
  if (j.e.SHA256 != emptySHA256) {
    return base::Errorf("{}: в манифесте пустой файл с ненулевым хэшем", j.e.Path);
  }
  (void)platform::ClearReadOnly(j.dest);
  return platform::WriteFile(j.dest, "");
}

namespace {

// One call of Downloader::Download: plan builds the jobs and tasks, the workers take the
// tasks in order and finish whole files themselves, a small set of hashers hashes ranged
// files as their chunks complete and finishes them, and the reporter sends progress and
// keeps the records of running files current.
// On a connection already known to multiplex, the large files are planned by planLate
// while the small ones are in transfer (see plan).
class download {
 public:
  download(const Downloader& d, const base::Context& ctx, const fs::path& dest,
           std::string_view root, const ProgressFunc& progress, const InstalledFunc& installed,
           bool delta)
      : d_(d),
        opt_(d.Opt),
        dest_(dest),
        root_(root),
        progress_(progress),
        installed_(installed),
        derived_(base::WithCancel(ctx)),
        ctx_(derived_.ctx),
        delta_(delta) {}

  base::Error run(const std::vector<FileEntry>& entries);
  // Files whose copies from an older version did not add up to the entry: to be fetched
  // whole by a download of their own. The run's final report is left to that one.
  std::vector<FileEntry> again() const {
    std::lock_guard lock(errMu_);
    return again_;
  }

 private:
  base::Error plan(const std::vector<FileEntry>& entries);
  // The probe and the large files' jobs and tasks, while the workers already run.
  base::Error planLate();
  struct inspected {
    int64_t onDisk = 0;  // bytes of the file already in its part file
    int64_t need = 0;    // bytes it still takes on the disk
  };
  // Decides whether a job is ranged and reads what its part file holds (job::inspect).
  base::Result<inspected> inspect(job& j, bool ranges);
  // Plans copies from older versions, claims ranged part files and hands the jobs' tasks to
  // the workers. Returns the bytes the copies will bring.
  base::Result<int64_t> addTasks(const std::vector<std::shared_ptr<job>>& jobs, bool ranges);
  base::Error checkSpace(int64_t need) const;
  // Every mirror is https and the client offers HTTP/2 there.
  bool allHTTPS() const;
  void work(worker& w, size_t slot);
  // Finishes a job whose tasks are all complete; buf (null for a job fetched whole) is the
  // calling hasher's.
  void finish(job& j, HashBuffer* buf);
  // The longest first-byte wait of the mirrors; empty while one has not answered yet.
  std::optional<std::chrono::microseconds> longestRoundTrip() const;
  void hash();
  void report(std::stop_token stop);
  // One progress report, four times a second; the arguments carry the speed estimate.
  void progress(std::string file, std::chrono::steady_clock::time_point& lastAt, int64_t& lastBytes,
                double& speed);
  void record(const base::Error& err);

  // Constant after construction.
  const Downloader& d_;
  const Options& opt_;  // normalised
  const fs::path& dest_;
  const std::string_view root_;
  const ProgressFunc& progress_;
  const InstalledFunc& installed_;
  base::Derived derived_;     // cancelled by the first error and on the way out
  const base::Context& ctx_;  // derived_.ctx
  // Where one file-system sync is cheap, small files skip their own flush (see downloader.h).
  const bool flushSmall_ = !platform::kCanSyncFileSystem;
  const bool delta_;  // files with an older version at their destination may copy from it

  // Written by plan before any other thread starts; read-only afterwards. The jobs of late_
  // are planned further by planLate, which hands them to the workers only then.
  std::vector<std::shared_ptr<job>> jobs_;
  std::vector<std::shared_ptr<job>> late_;  // large files waiting for the probe
  std::string probePath_;                   // what planLate probes with
  // The range probes, whose slower mirrors may still answer while the download runs.
  std::unique_ptr<rangeProbe> probe_;      // plan's
  std::unique_ptr<rangeProbe> lateProbe_;  // planLate's
  size_t maxTasks_ = 0;                    // tasks the download can have at most
  int64_t total_ = 0;
  int64_t filesTotal_ = 0;
  bool anyRanged_ = false;    // some file is ranged, or may be once the probe answers
  bool multiplexed_ = false;  // every mirror https, and the first answers over HTTP/2

  taskQueue tasks_;

  // Counters shared by workers, hashers and the reporter. Relaxed ordering is enough: they
  // publish no other data, and the final report reads them after every thread was joined.
  std::atomic<int64_t> bytesDone_{0};
  std::atomic<int64_t> filesDone_{0};
  // Bytes in bytesDone_ that did not arrive in this run but were found on disk (or copied
  // from an older version) after the reporter began: they are no speed.
  std::atomic<int64_t> foundLate_{0};

  mutable std::mutex errMu_;
  base::Error first_;             // guarded by errMu_
  std::vector<FileEntry> again_;  // guarded by errMu_

  std::mutex activeMu_;
  std::vector<std::shared_ptr<job>> active_;  // guarded by activeMu_: each worker's job
  std::shared_ptr<job> latest_;               // guarded by activeMu_: the job last taken up

  std::mutex hashMu_;
  std::condition_variable hashCv_;
  // A chunk of a ranged job is complete; last: the job's last one.
  struct chunkDone {
    std::shared_ptr<job> j;
    bool last = false;
  };
  std::deque<chunkDone> toHash_;  // guarded by hashMu_
  bool hashClosed_ = false;       // guarded by hashMu_
};

void download::record(const base::Error& err) {
  std::lock_guard lock(errMu_);
  if (!first_.ok()) return;
  first_ = err;
  derived_.cancel();
}

bool download::allHTTPS() const {
  if (!d_.Client.OffersHTTP2()) return false;
  for (int i = 0; i < d_.Mirrors.Len(); ++i) {
    if (!base::HasPrefix(d_.Mirrors.URL(0, i, ""), "https://")) return false;
  }
  return true;
}

base::Error download::checkSpace(int64_t need) const {
  if (need <= 0) return base::Error();
  auto free = d_.FreeSpace ? d_.FreeSpace(dest_) : platform::FreeSpace(dest_);
  // A figure the system will not give never blocks a download: a full disk then shows up
  // when a part file claims its space or at the first write.
  if (!free.ok() || need <= *free) return base::Error();
  return base::Wrapf(ErrNoSpace, "недостаточно места на диске: нужно {}, свободно {}",
                     formatBytes(need), formatBytes(*free));
}

base::Error download::plan(const std::vector<FileEntry>& entries) {
  // The probe tells whether ranges are honoured (asked only when a file is large enough to
  // use them) and whether requests share a connection (only an https host can say yes, and
  // its connection serves the transfers after it). A host the client already speaks HTTP/2
  // with (it has just sent the manifest) needs no probe to say the latter: its probe then
  // travels beside the first small files instead of a round trip before them, and only the
  // large files wait for its answer.
  const bool https = allHTTPS();
  const bool knownMultiplexed = https && d_.Client.Multiplexes(d_.Mirrors.URL(0, 0, ""));
  auto large = std::find_if(entries.begin(), entries.end(),
                            [&](const FileEntry& e) { return e.Size > opt_.ChunkSize; });
  const bool deferred = knownMultiplexed && large != entries.end();
  probed host;
  if (deferred) {
    probePath_ = large->remote(root_);
  } else if (large != entries.end()) {
    probe_ = std::make_unique<rangeProbe>(d_, ctx_, large->remote(root_));
    host = probe_->wait();
  } else if (!entries.empty() && https && !knownMultiplexed) {
    probe_ = std::make_unique<rangeProbe>(d_, ctx_, entries.front().remote(root_));
    host = probe_->wait();
    host.ranges = false;
  }
  // A plain http mirror in the rotation would take its share of the many requests as one
  // connection each.
  multiplexed_ = knownMultiplexed || (host.multiplexed && https);

  int64_t need = 0;  // bytes still to fetch, less what claimed part files hold already
  fs::path madeDir;
  std::vector<std::shared_ptr<job>> now;  // the jobs planned here; the others are late_
  jobs_.reserve(entries.size());
  for (const FileEntry& e : entries) {
    auto to = SafeJoin(dest_, e.Path);
    if (!to.ok()) return to.error();
    // Entries come folder by folder; one creation per folder is enough.
    if (fs::path dir = to->parent_path(); dir != madeDir) {
      if (base::Error err = platform::MakeDirs(dir); !err.ok()) {
        return base::Wrapf(err, "не удалось создать папку для {}: {}", e.Path, err);
      }
      madeDir = std::move(dir);
    }
    auto j = std::make_shared<job>();
    j->e = e;
    j->dest = std::move(*to);
    if (e.Size == 0) {
      if (base::Error err = installEmpty(*j); !err.ok()) return err;
      filesDone_.fetch_add(1, std::memory_order_relaxed);
      if (installed_) installed_(j->e, j->dest);
      continue;
    }
    total_ = addCapped(total_, e.Size);
    if (deferred && e.Size > opt_.ChunkSize) {
      // Counted as the ranged file it nearly always becomes (hosts that multiplex honour
      // ranges), without touching its record before the probe has answered. Should the
      // host refuse ranges after all, a short disk shows up at the first writes.
      need = addCapped(need, j->matchingRecord(opt_.ChunkSize, true) ? 0 : e.Size);
      maxTasks_ += static_cast<size_t>(std::min<int64_t>(chunkCount(e.Size, opt_.ChunkSize),
                                                         std::numeric_limits<int32_t>::max()));
      anyRanged_ = true;
      late_.push_back(j);
    } else {
      auto found = inspect(*j, host.ranges);
      if (!found.ok()) return found.error();
      bytesDone_.fetch_add(found->onDisk, std::memory_order_relaxed);
      need = addCapped(need, found->need);
      maxTasks_ += static_cast<size_t>(j->chunks);
      anyRanged_ = anyRanged_ || j->ranged;
      now.push_back(j);
    }
    jobs_.push_back(std::move(j));
  }
  filesTotal_ = static_cast<int64_t>(entries.size());

  if (base::Error err = checkSpace(need); !err.ok()) return err;
  auto copied = addTasks(now, host.ranges);
  if (!copied.ok()) return copied.error();
  bytesDone_.fetch_add(*copied, std::memory_order_relaxed);
  return base::Error();
}

base::Error download::planLate() {
  lateProbe_ = std::make_unique<rangeProbe>(d_, ctx_, probePath_);
  const probed host = lateProbe_->wait();
  int64_t found = 0;
  for (const auto& j : late_) {
    auto got = inspect(*j, host.ranges);
    if (!got.ok()) return got.error();
    found += got->onDisk;
  }
  auto copied = addTasks(late_, host.ranges);
  if (!copied.ok()) return copied.error();
  found += *copied;
  foundLate_.fetch_add(found, std::memory_order_relaxed);
  bytesDone_.fetch_add(found, std::memory_order_relaxed);
  return base::Error();
}

base::Result<download::inspected> download::inspect(job& j, bool ranges) {
  j.ranged = ranges && j.e.Size > opt_.ChunkSize;
  auto onDisk = j.inspect(j.ranged ? opt_.ChunkSize : j.e.Size);
  if (!onDisk.ok()) return onDisk.error();
  // A resumed ranged part file claimed its full length when it was started.
  return inspected{*onDisk, j.ranged && j.recorded ? 0 : j.e.Size - *onDisk};
}

base::Result<int64_t> download::addTasks(const std::vector<std::shared_ptr<job>>& jobs,
                                         bool ranges) {
  int64_t copied = 0;
  if (ranges && delta_) {
    auto reused = planDeltas(d_, ctx_, root_, jobs);
    if (!reused.ok()) return reused.error();
    copied = *reused;
  }

  std::vector<task> tasks;
  for (const auto& j : jobs) {
    if (!j->ranged) {
      j->remaining = 1;
      tasks.push_back({j, 0, 0, j->e.Size});
      continue;
    }
    if (base::Error err = j->openRanged(); !err.ok()) return err;
    j->prefix = std::make_unique<job::prefixHash>();
    int32_t missing = 0;
    for (int i = 0; i < j->chunks; ++i) {
      if (j->pm.Done[static_cast<size_t>(i)]) continue;
      const int64_t off = int64_t{i} * opt_.ChunkSize;
      tasks.push_back({j, i, off, chunkLength(j->e.Size, opt_.ChunkSize, i)});
      ++missing;
    }
    j->remaining = missing == 0 ? 1 : missing;
    if (missing == 0) tasks.push_back({j, -1, 0, 0});
  }
  // Over a multiplexed connection the large files go first, also ahead of small files not
  // yet taken: their streams fill the link while the small files, a round trip each, come
  // beside them. Behind the small files they would start only once most of those are in.
  if (multiplexed_) {
    std::stable_partition(tasks.begin(), tasks.end(), [](const task& t) { return t.j->ranged; });
  }
  tasks_.add(std::move(tasks), multiplexed_);
  return copied;
}

void download::work(worker& w, size_t slot) {
  while (std::optional<task> next = tasks_.take()) {
    if (!ctx_.Err().ok()) break;
    const task& t = *next;
    {
      std::lock_guard lock(activeMu_);
      active_[slot] = t.j;
      latest_ = t.j;
    }
    if (t.idx >= 0) {
      const auto run = t.j->delta ? runDeltaTask : runTask;
      if (base::Error err = run(d_, ctx_, t, root_, w, bytesDone_); !err.ok()) {
        record(err);
        continue;
      }
    }
    const bool last = t.j->complete(std::max(t.idx, 0));
    if (t.j->ranged) {
      // Hashing hundreds of megabytes here would idle this connection meanwhile. Every
      // chunk goes to the hashers, which hash what follows the file's prefix.
      std::lock_guard lock(hashMu_);
      toHash_.push_back({t.j, last});
      hashCv_.notify_one();
    } else if (last) {
      finish(*t.j, nullptr);  // hashed while it streamed: only a flush and a rename are left
    }
  }
  std::lock_guard lock(activeMu_);
  active_[slot].reset();
}

void download::finish(job& j, HashBuffer* buf) {
  const bool flush = j.ranged || flushSmall_ || j.e.Size >= flushEachFrom;
  if (base::Error err = j.finalize(ctx_, flush, buf); !err.ok()) {
    // A file assembled from an older version, or resumed from a record that may have run
    // ahead of its data (a power cut keeps the record and loses the bytes), is fetched whole
    // once before the host is blamed.
    if ((j.delta || j.resumedFromRecord) && base::Is(err, errHashMismatch)) {
      if (j.delta) {
        base::Logf("{}: собранный из старой версии файл не совпал, он скачивается целиком",
                   j.e.Path);
      } else {
        base::Logf("{}: докачанный файл не совпал, он скачивается целиком", j.e.Path);
      }
      std::lock_guard lock(errMu_);
      again_.push_back(j.e);
      return;
    }
    record(err);
    return;
  }
  filesDone_.fetch_add(1, std::memory_order_relaxed);
  if (installed_) installed_(j.e, j.dest);
}

void download::hash() {
  HashBuffer buf;
  for (;;) {
    chunkDone done;
    {
      std::unique_lock lock(hashMu_);
      hashCv_.wait(lock, [&] { return !toHash_.empty() || hashClosed_; });
      if (toHash_.empty()) return;
      done = std::move(toHash_.front());
      toHash_.pop_front();
    }
    if (!ctx_.Err().ok()) continue;
    if (done.last) {
      finish(*done.j, &buf);
    } else {
      done.j->extendPrefix(ctx_, buf);
    }
  }
}

void download::report(std::stop_token stop) {
  // Bytes already on disk are not speed.
  auto lastAt = std::chrono::steady_clock::now();
  int64_t lastBytes =
      bytesDone_.load(std::memory_order_relaxed) - foundLate_.load(std::memory_order_relaxed);
  double speed = 0;
  std::vector<std::shared_ptr<job>> running;
  const auto every = static_cast<int>(tickPeriod / recordEvery);
  int ticks = 0;
  tick(
      stop,
      [&] {
        std::string file;
        {
          std::lock_guard lock(activeMu_);
          running = active_;
          if (latest_) file = latest_->e.Path;
        }
        // The records of files in transfer follow their data also when it stops coming,
        // so that even a killed run loses at most a moment of transfer per connection.
        for (auto& j : running) {
          if (j) j->saveRecord();
        }
        running.assign(running.size(), nullptr);
        if (++ticks % every == 0) progress(file, lastAt, lastBytes, speed);
      },
      recordEvery);
}

void download::progress(std::string file, std::chrono::steady_clock::time_point& lastAt,
                        int64_t& lastBytes, double& speed) {
  const auto now = std::chrono::steady_clock::now();
  const double dt = std::chrono::duration<double>(now - lastAt).count();
  if (dt <= 0) return;
  const int64_t doneNow = bytesDone_.load(std::memory_order_relaxed);
  const int64_t arrived = doneNow - foundLate_.load(std::memory_order_relaxed);
  const double instant = static_cast<double>(arrived - lastBytes) / dt;
  speed = speed == 0 ? instant : 0.8 * speed + 0.2 * instant;
  lastAt = now;
  lastBytes = arrived;
  if (!progress_) return;
  Progress p;
  p.Phase = Phase::kDownload;
  p.File = std::move(file);
  p.Done = doneNow;
  p.Total = total_;
  p.FilesDone = filesDone_.load(std::memory_order_relaxed);
  p.FilesTotal = filesTotal_;
  p.Speed = speed;
  p.ETA = speed > 1 ? static_cast<double>(total_ - doneNow) / speed : -1;
  p.Mirrors = base::Json::array();
  for (const auto& m : d_.Mirrors.table().Snapshot()) p.Mirrors.push_back(toJson(m));
  progress_(p);
}

std::optional<std::chrono::microseconds> download::longestRoundTrip() const {
  // The first mirror has just answered the manifest's request or the range probe, on a
  // connection with nothing else to carry, so its answer began about a round trip after the
  // request. A mirror not asked yet may be the far one.
  std::optional<std::chrono::microseconds> longest;
  for (int m = 0; m < d_.Mirrors.Len(); ++m) {
    auto took = d_.Client.FirstByteAfter(d_.Mirrors.URL(m, 0, ""));
    if (!took) return std::nullopt;
    longest = std::max(longest.value_or(*took), *took);
  }
  return longest;
}

base::Error download::run(const std::vector<FileEntry>& entries) {
  base::ScopeExit release([&] {
    for (auto& j : jobs_) j->closeFile();
    derived_.cancel();
    probe_.reset();
    lateProbe_.reset();
  });
  // When the build ends with an error, no transfer has started.
  if (base::Error err = plan(entries); !err.ok()) return err;

  // Over HTTP/1.1 a worker is a connection; over HTTP/2 a worker is a request in flight,
  // and all of them to a mirror share one connection.
  // Under a speed limit the host keeps sending into every stream's window while the limit
  // holds its reader back, and that data waits in memory: as many streams as HTTP/1.1 has
  // connections then, since the limit, not the round trip, bounds the transfer.
  const bool limited = d_.Limiter != nullptr && d_.Limiter->Rate() > 0;
  const size_t workers =
      multiplexed_ && !limited
          ? std::max(multiplexedRequests(longestRoundTrip()), size_t(opt_.Connections))
          : static_cast<size_t>(opt_.Connections);
  const size_t connections = std::min(workers, maxTasks_);
  active_.resize(connections);
  {
    std::jthread reporter([this](std::stop_token stop) { report(stop); });
    std::jthread hashing;
    if (anyRanged_) {
      hashing = std::jthread([this] {
        (void)base::ParallelFor(ctx_, hashers, hashers, [this](const base::Context&, size_t) {
          hash();
          return base::Error();
        });
      });
    }
    // Ends only once the queue is closed: the workers wait for its tasks until then.
    std::jthread planner;
    if (late_.empty()) {
      tasks_.close();
    } else {
      planner = std::jthread([this] {
        base::ScopeExit closed([this] { tasks_.close(); });
        if (base::Error err = planLate(); !err.ok()) record(err);
      });
    }
    // Errors are recorded by the workers themselves, so the pool's own result says nothing
    // new.
    (void)base::ParallelFor(ctx_, connections, connections, [&](const base::Context&, size_t slot) {
      worker w{multiplexed_ && limited};
      work(w, slot);
      return base::Error();
    });
    if (planner.joinable()) planner.join();
    {
      std::lock_guard lock(hashMu_);
      hashClosed_ = true;
    }
    hashCv_.notify_all();
    if (hashing.joinable()) hashing.join();
    reporter.request_stop();
  }
  // Every way out keeps what arrived for the next run.
  for (auto& j : jobs_) j->saveRecord();

  {
    std::lock_guard lock(errMu_);
    if (!first_.ok()) return first_;
  }
  if (base::Error err = ctx_.Err(); !err.ok()) return err;
  if (progress_ && again().empty()) {
    Progress p;
    p.Phase = Phase::kDone;
    p.Done = p.Total = total_;
    p.FilesDone = p.FilesTotal = filesTotal_;
    p.Speed = 0;
    p.ETA = 0;
    progress_(p);
  }
  return base::Error();
}

}  // namespace

base::Error Downloader::Download(const base::Context& ctx, const fs::path& dest,
                                 std::string_view defaultRoot, const ProgressFunc& progress,
                                 const InstalledFunc& installed,
                                 const std::vector<FileEntry>& entries) {
  Opt.normalize();
  download first(*this, ctx, dest, defaultRoot, progress, installed, true);
  base::Error err = first.run(entries);
  std::vector<FileEntry> again = first.again();
  if (!err.ok() || again.empty()) return err;
  // Once, without copies: the second run's figures continue the first's.
  int64_t bytesBefore = 0, filesBefore = static_cast<int64_t>(entries.size() - again.size());
  for (const auto& e : entries) bytesBefore += e.Size;
  for (const auto& e : again) bytesBefore -= e.Size;
  ProgressFunc onward;
  if (progress) {
    onward = [&](Progress p) {
      p.Done += bytesBefore;
      p.Total += bytesBefore;
      p.FilesDone += filesBefore;
      p.FilesTotal += filesBefore;
      progress(p);
    };
  }
  download second(*this, ctx, dest, defaultRoot, onward, installed, false);
  return second.run(again);
}

}  // namespace updater
