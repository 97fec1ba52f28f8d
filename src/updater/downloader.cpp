/*
 * Downloads a list of files over several connections, resumes large ones chunk by chunk and moves
 * each into place after its last task. Download turns the entries into jobs and tasks on the
 * calling thread; a feeder then hands the tasks to the workers, and whichever worker completes a
 * job's last task starts a thread that finalizes it. The resume state is job::pm, saved after each
 * completed chunk and read back by prepareRanged. The first error recorded cancels the context all
 * these threads share, and they are joined before the result is read.
 */
#include "updater/downloader.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/handoff.h"
#include "base/scope_exit.h"
#include "updater/download_internal.h"
#include "updater/hash_cache.h"
#include "updater/tick.h"

namespace updater {

namespace {

// A record of 100 GiB in 1 MiB chunks is about half a megabyte.
constexpr std::uintmax_t partMetaLimit = 16 << 20;

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  // Appends to the file name without a separator: data.bin becomes data.bin.part in the same
  // folder.
  out += suffix;
  return out;
}

}  // namespace

// The keys must stay those parsePartMeta reads, or saved progress is lost.
base::Json toJson(const partMeta& pm) {
  base::Json done = base::Json::array();
  for (bool d : pm.Done) done.push_back(d);
  base::Json j = base::Json::object();
  j["size"] = pm.Size;
  j["sha256"] = pm.SHA256;
  j["chunk"] = pm.Chunk;
  j["done"] = std::move(done);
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
  // A missing or null list passes with Done empty; prepareRanged then rejects the record, because
  // its length is not the chunk count.
  if (const base::Json* done = base::FindKey(*doc, "done"); done != nullptr && !done->is_null()) {
    if (!done->is_array()) return std::nullopt;
    for (const auto& v : *done) {
      auto b = base::AsBool(v);
      if (!b) return std::nullopt;
      pm.Done.push_back(*b);
    }
  }
  return pm;
}

job::prepared job::prepareRanged(int64_t chunkSize) {
  prepared out;
  // Rounds up: 10 bytes in chunks of 4 give 13 / 4 = 3 chunks, the last of 2 bytes.
  chunks = static_cast<int>((e.Size + chunkSize - 1) / chunkSize);

  bool resumed = false;
  if (auto raw = base::ReadFile(meta, partMetaLimit); raw.ok()) {
    // A flag stands for a byte range only under the same chunk size, and for the right bytes only
    // under the same hash, so any difference starts the file over.
    if (auto rec = parsePartMeta(*raw); rec && rec->Size == e.Size && rec->SHA256 == e.SHA256 &&
                                        rec->Chunk == chunkSize &&
                                        rec->Done.size() == static_cast<size_t>(chunks)) {
      if (auto info = platform::Stat(part); info.ok() && !info->isDir && info->size == e.Size) {
        pm = std::move(*rec);
        resumed = true;
      }
    }
  }
  if (!resumed) {
    pm = partMeta{e.Size, e.SHA256, chunkSize, std::vector<bool>(static_cast<size_t>(chunks))};
    // Gone before the part file is emptied, so a crash in between cannot leave a record
    // vouching for chunks that are no longer there.
    (void)base::RemoveFile(meta);
  }

  auto opened = platform::File::Open(
      part, resumed ? platform::File::Mode::kReadWrite : platform::File::Mode::kCreateTruncate);
  if (!opened.ok()) {
    out.err = base::Wrapf(opened.error(), "не удалось открыть {}: {}", base::PathToUtf8(part),
                          opened.error());
    return out;
  }
  if (!resumed) {
    // f is still null here, so a failure leaves the job nothing to close later.
    if (base::Error err = opened->Allocate(e.Size); !err.ok()) {
      (void)opened->Close();
      out.err = base::Wrapf(err, "недостаточно места для {}: {}", e.Path, err);
      return out;
    }
  }
  {
    std::lock_guard lock(mu);
    f = std::make_shared<const platform::File>(std::move(*opened));
  }

  // Size 10, chunk 4 and flags {1, 0, 1} give onDisk = 4 + 2 = 6 and missing = {1}. pm is read
  // without mu because no worker has the job yet.
  for (int i = 0; i < chunks; ++i) {
    if (pm.Done[static_cast<size_t>(i)]) {
      out.onDisk += std::min(chunkSize, e.Size - int64_t{i} * chunkSize);
    } else {
      out.missing.push_back(i);
    }
  }
  return out;
}

bool job::complete(int idx) {
  if (ranged) {
    std::lock_guard lock(mu);
    // Call only once the chunk's bytes are in the part file. The record is written under the same
    // lock, so two workers cannot write it at once or save an older state over a newer one.
    pm.Done[static_cast<size_t>(idx)] = true;
    // A record that fails to be written only costs a second fetch of its chunks.
    (void)base::WriteFile(meta, base::EncodeJson(toJson(pm)));
  }
  // fetch_sub returns the count before the subtraction, so when several workers finish together
  // exactly one sees 1 and the job is finalized once.
  return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

std::shared_ptr<const platform::File> job::file() {
  std::lock_guard lock(mu);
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

base::Error job::finalize(const base::Context& ctx) {
  if (ranged) {
    closeFile();
    auto sum = HashFile(ctx, part, nullptr);
    // The part file and the record stay: the next run only hashes again.
    if (!sum.ok()) return sum.error();
    // Both files must go: the record marks every chunk done, so the next run would fetch nothing
    // and fail on the same bytes again.
    if (*sum != e.SHA256) {
      (void)base::RemoveFile(part);
      (void)base::RemoveFile(meta);
      return base::Errorf(
          "{}: контрольная сумма не совпала — файл на хостинге не соответствует манифесту", e.Path);
    }
  }
  // One attempt: a file the game holds open will not come free while we wait.
  if (base::Error err = base::RenameOver(part, dest); !err.ok()) {
    // A ranged job keeps its part file and record here, so the next run has only to hash and
    // rename.
    return base::Wrapf(err, "не удалось заменить {} (игра запущена?): {}", e.Path, err);
  }
  (void)base::RemoveFile(meta);
  return base::Error();
}

base::Error installEmpty(job& j) {
  if (j.e.SHA256 != emptySHA256) {
    return base::Errorf("{}: в манифесте пустой файл с ненулевым хэшем", j.e.Path);
  }
  (void)base::ClearReadOnly(j.dest);
  return base::WriteFile(j.dest, "");
}

// Blocks until its threads have ended. installed may run on several finaliser threads at once, and
// on the calling thread for empty files, so it must allow concurrent calls.
base::Error Downloader::Download(const base::Context& ctx, const std::filesystem::path& dest,
                                 std::string_view defaultRoot, const ProgressFunc& progress,
                                 const InstalledFunc& installed,
                                 const std::vector<FileEntry>& entries) {
  Opt.normalize();
  const Options opt = Opt;

  auto [ictx, cancel] = base::WithCancel(ctx);
  std::mutex errMu;
  base::Error first;  // guarded by errMu
  auto record = [&](const base::Error& err) {
    std::lock_guard lock(errMu);
    if (!first.ok()) return;
    // Stored before cancel(), so that the errors the cancellation causes in other threads cannot
    // take the place of the real one.
    first = err;
    cancel();
  };
  std::atomic<int64_t> bytesDone{0};
  std::atomic<int32_t> filesDone{0};
  std::mutex nameMu;
  std::string current;  // guarded by nameMu
  std::vector<std::shared_ptr<job>> jobs;
  int64_t total = 0;
  // Also covers the early returns below, which would otherwise leave prepared part files open.
  base::ScopeExit release([&] {
    for (auto& j : jobs) j->closeFile();
    cancel();
  });

  bool ranges = false;
  auto large = std::find_if(entries.begin(), entries.end(),
                            [&](const FileEntry& e) { return e.Size > opt.ChunkSize; });
  // One probe, on the first entry larger than a chunk, decides for all entries.
  if (large != entries.end()) ranges = probeRange(ictx, large->remote(defaultRoot));

  std::vector<task> tasks;
  for (const FileEntry& e : entries) {
    auto to = SafeJoin(dest, e.Path);
    if (!to.ok()) return to.error();
    if (base::Error err = base::MakeDirs(to->parent_path()); !err.ok()) {
      return base::Wrapf(err, "не удалось создать папку для {}: {}", e.Path, err);
    }
    auto j = std::make_shared<job>();
    j->e = e;
    j->dest = *to;
    j->part = withSuffix(*to, ".part");
    j->meta = withSuffix(*to, ".part.json");
    if (e.Size == 0) {
      if (base::Error err = installEmpty(*j); !err.ok()) return err;
      filesDone.fetch_add(1);
      if (installed) installed(j->e, j->dest);
    } else if (ranges && e.Size > opt.ChunkSize) {
      j->ranged = true;
      jobs.push_back(j);  // its part file is open from here on
      job::prepared p = j->prepareRanged(opt.ChunkSize);
      if (!p.err.ok()) return p.err;
      bytesDone.fetch_add(p.onDisk);
      for (int i : p.missing) {
        const int64_t off = int64_t{i} * opt.ChunkSize;
        tasks.push_back({j, i, off, std::min(opt.ChunkSize, e.Size - off)});
      }
      // With nothing missing, the job still gets one count and one empty task, so that it passes
      // through complete() and is hashed and installed like the others.
      j->remaining = p.missing.empty() ? 1 : static_cast<int32_t>(p.missing.size());
      if (p.missing.empty()) tasks.push_back({j, -1, 0, 0});
    } else {
      j->chunks = 1;
      j->remaining = 1;
      tasks.push_back({j, 0, 0, e.Size});
      jobs.push_back(j);
    }
    total += e.Size;
  }

  const auto filesTotal = static_cast<int64_t>(entries.size());

  // Progress four times a second. Bytes already on disk are not speed.
  std::jthread reporter([&, start = bytesDone.load()](std::stop_token stop) {
    auto lastAt = std::chrono::steady_clock::now();
    int64_t lastBytes = start;
    double speed = 0;
    tick(stop, [&] {
      const auto now = std::chrono::steady_clock::now();
      const double dt = std::chrono::duration<double>(now - lastAt).count();
      if (dt <= 0) return;
      const int64_t doneNow = bytesDone.load();
      const double instant = static_cast<double>(doneNow - lastBytes) / dt;
      // Smooths the rate: 10 followed by a sample of 5 gives 8 + 1 = 9. From zero the sample is
      // taken as it is.
      speed = speed == 0 ? instant : 0.8 * speed + 0.2 * instant;
      lastAt = now;
      lastBytes = doneNow;
      if (!progress) return;
      Progress p;
      p.Phase = Phase::kDownload;
      {
        std::lock_guard lock(nameMu);
        p.File = current;
      }
      p.Done = doneNow;
      p.Total = total;
      p.FilesDone = filesDone.load();
      p.FilesTotal = filesTotal;
      p.Speed = speed;
      // Seconds left: total 100, done 40 and speed 20 give 3. At one byte per second or less it is
      // -1, for unknown.
      p.ETA = speed > 1 ? static_cast<double>(total - doneNow) / speed : -1;
      progress(p);
    });
  });

  // Declared before the workers, which keep references to its timers and so must end first.
  stallWatch watch(opt.StallTimeout);

  // One thread per finished file, so that a new task never waits for a hash. Finished
  // threads are joined as new ones start, so thousands of small files leave no pile-up.
  struct finaliser {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex finMu;
  std::list<finaliser> finalisers;  // guarded by finMu
  auto startFinaliser = [&](std::shared_ptr<job> j) {
    std::lock_guard lock(finMu);
    // Erasing an element joins its thread. The flag is the thread's last step, so the join is
    // short, and the thread never takes finMu itself.
    finalisers.remove_if([](finaliser& f) { return f.over->load(); });
    finaliser& f = finalisers.emplace_back();
    f.thread = std::jthread([&, j = std::move(j), over = f.over] {
      if (base::Error err = j->finalize(ictx); !err.ok()) {
        record(err);
      } else {
        filesDone.fetch_add(1);
        if (installed) installed(j->e, j->dest);
      }
      over->store(true);
    });
  };

  base::Handoff<task> handoff;
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(opt.Connections));
  for (int i = 0; i < opt.Connections; ++i) {
    workers.emplace_back([&] {
      worker w(watch);
      while (std::optional<task> t = handoff.Receive()) {
        // Taken and dropped, so that the feeder is never stuck after an error.
        if (!ictx.Err().ok()) continue;
        {
          std::lock_guard lock(nameMu);
          current = t->j->e.Path;
        }
        if (t->idx >= 0) {
          if (base::Error err = runTask(ictx, *t, defaultRoot, w, bytesDone); !err.ok()) {
            record(err);
            // Skipping complete() keeps the job's count above zero, so a file with a failed task
            // is never installed.
            continue;
          }
        }
        // Index -1 becomes 0, a chunk already marked done, so the flags do not change.
        if (t->j->complete(std::max(t->idx, 0))) startFinaliser(t->j);
      }
    });
  }
  std::jthread feeder([&] {
    for (task& t : tasks) {
      if (!handoff.Send(ictx, std::move(t))) break;
    }
    // Needed after a broken-off loop too: the workers leave theirs only when Receive returns
    // nothing.
    handoff.Close();
  });

  feeder.join();
  for (auto& w : workers) w.join();
  {
    // No worker is left to start another finaliser.
    std::lock_guard lock(finMu);
    for (auto& f : finalisers) f.thread.join();
  }
  // Stopped before the final report below, so no kDownload report can follow kDone.
  reporter.request_stop();
  reporter.join();

  {
    std::lock_guard lock(errMu);
    // Checked before ictx, which record() has cancelled: the caller gets the cause, not the
    // cancellation.
    if (!first.ok()) return first;
  }
  // The caller's own cancellation may leave no recorded error, only dropped tasks, and must not
  // pass for success.
  if (base::Error err = ictx.Err(); !err.ok()) return err;
  if (progress) {
    Progress p;
    p.Phase = Phase::kDone;
    p.Done = p.Total = total;
    p.FilesDone = p.FilesTotal = filesTotal;
    p.Speed = 0;
    p.ETA = 0;
    progress(p);
  }
  return base::Error();
}

}  // namespace updater
