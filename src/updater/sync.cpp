#include "updater/sync.h"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "updater/hash_cache.h"
#include "updater/scan.h"
#include "updater/tick.h"
#include "updater/transfer/downloader.h"
#include "updater/updater.h"
#include "updater/windows_names.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path stateDir(const fs::path& gameDir) { return gameDir / ".launcher"; }
fs::path listPath(const fs::path& gameDir) { return stateDir(gameDir) / "installed.json"; }
fs::path lockPath(const fs::path& gameDir) { return stateDir(gameDir) / "sync.lock"; }

// The game folder's lock, so that two syncs (the launcher and the command-line tool, or two
// launchers with different configuration folders) never replace and delete the same files
// at once. Another holder is waited for a little: it may be just finishing.
base::Result<platform::FileLock> lockFolder(const base::Context& ctx, const fs::path& gameDir,
                                            std::chrono::nanoseconds wait) {
  if (base::Error err = platform::MakeDirs(stateDir(gameDir)); !err.ok()) {
    return base::Wrapf(err, "нет доступа к папке игры: {}", err);
  }
  constexpr std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = platform::FileLock::TryLock(lockPath(gameDir));
    if (lock.ok()) return lock;
    if (!base::Is(lock.error(), platform::ErrLocked)) {
      return base::Wrapf(lock.error(), "нет доступа к папке игры: {}", lock.error());
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return base::Wrapf(lock.error(), "папку игры уже обновляет другой процесс");
    }
    if (base::Error err = ctx.WaitFor(std::min<std::chrono::nanoseconds>(left, poll)); !err.ok()) {
      return err;
    }
  }
}

// Removes a file (or an empty folder) after clearing its read-only mark. A file that is
// already gone, or whose parent is no longer a folder, is not an error: either way it is
// not there. A folder that cannot go reports its own reason, not the file call's.
base::Error removeGone(const fs::path& p) { return platform::RemoveEntry(p); }

// Saves the hash cache so that it never vouches for data that a power cut could still
// take: files installed since the last save enter the cache only after one file-system sync
// that began after they were written (the downloader does not flush small files one by
// one). Failures are logged once per run; they cost the next run a fresh hash, not data.
class cacheSaver {
 public:
  cacheSaver(HashCache& cache, fs::path gameDir) : cache_(cache), gameDir_(std::move(gameDir)) {}

  // A file the downloader has just put in place; any thread.
  // Its size and time are taken now, right after the verified content was put in place: a
  // file that another program changes before the next save must not be vouched for.
  void installed(const FileEntry& e, const fs::path& full) {
    auto info = platform::Stat(full);
    if (!info.ok()) return;  // hashed again next time
    std::lock_guard lock(mu_);
    pending_.push_back({e.Path, *info, e.SHA256});
  }
  // The periodic save: only when something was installed since the last one.
  void saveIfChanged() {
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
    }
    save();
  }
  // Called by one thread at a time (the periodic saver stops before the last save).
  void save() {
    std::vector<installedFile> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
    }
    // Nothing new to vouch for (a first install's scan hashes nothing): the cache file is
    // written without a sync, which on a busy disk can take seconds.
    const bool vouches = !batch.empty() || cache_.RememberedSinceSave();
    base::Error err;
    if (vouches && platform::kCanSyncFileSystem) err = platform::SyncFileSystem(gameDir_);
    if (!err.ok()) {
      // Not vouched for without the sync: kept for the next save.
      std::lock_guard lock(mu_);
      pending_.insert(pending_.end(), batch.begin(), batch.end());
    } else {
      for (const auto& f : batch) cache_.Remember(f.key, f.info, f.sha);
      err = cache_.Save();
    }
    if (!err.ok() && !logged_) {
      logged_ = true;
      base::Logf(
          "не удалось сохранить кэш контрольных сумм ({}); при следующем обновлении "
          "файлы будут проверены заново",
          err.text());
    }
  }

 private:
  struct installedFile {
    std::string key;
    platform::FileInfo info;
    std::string sha;
  };
  HashCache& cache_;
  const fs::path gameDir_;
  bool logged_ = false;  // only save() touches it, one thread at a time
  std::mutex mu_;        // guards pending_
  std::vector<installedFile> pending_;
};

// The installed list decides what later runs delete; a list that failed to be written
// leaves the previous one, so files dropped meanwhile may stay in the folder.
void saveListLogged(const fs::path& path, const std::vector<std::string>& list) {
  if (base::Error err = saveList(path, list); !err.ok()) {
    base::Logf(
        "не удалось сохранить список установленных файлов ({}); устаревшие файлы "
        "могут остаться в папке игры до следующего обновления",
        err.text());
  }
}

std::vector<std::string> manifestPaths(const Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Files.size());
  for (const auto& e : m.Files) out.push_back(e.Path);
  return out;
}

}  // namespace

std::vector<std::string> loadList(const fs::path& path) {
  std::vector<std::string> out;
  auto data = platform::ReadFile(path);
  if (!data.ok()) return out;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    auto s = base::AsString(v);
    // The list decides what gets deleted, so anything that could point outside the
    // game folder is dropped here rather than trusted later.
    if (s && ValidatePath(*s).ok()) out.push_back(std::move(*s));
  }
  return out;
}

base::Error saveList(const fs::path& path, const std::vector<std::string>& list) {
  std::set<std::string> seen;
  base::Json arr = base::Json::array();
  for (const auto& p : list) {
    if (seen.insert(foldPath(p)).second) arr.push_back(p);
  }
  if (base::Error err = platform::MakeDirs(path.parent_path()); !err.ok()) return err;
  return platform::WriteFileDurable(path, arr.empty() ? "null" : base::EncodeJson(arr));
}

Updater::SyncResult Updater::Sync(const base::Context& ctx, const Manifest& m, bool force,
                                  const ProgressFunc& progress) {
  if (cfg_.GameDir.empty()) return {0, base::Errorf("не выбрана папка игры")};
  const fs::path gameDir = base::PathFromUtf8(cfg_.GameDir);
  if (base::Error err = platform::MakeDirs(gameDir); !err.ok()) {
    return {0, base::Wrapf(err, "нет доступа к папке игры: {}", err)};
  }
  auto lock = lockFolder(ctx, gameDir, waits_.folderLockWait);
  if (!lock.ok()) return {0, lock.error()};
  if (base::Error err = heldTimes_.WriteTo(manifestTimesPath(gameDir)); !err.ok()) {
    base::Logf("время манифеста не сохранено: {}", err.text());
  }
  if (platform::kWindowsFileNames) {
    // Before anything is deleted: such a manifest can never be installed here.
    for (const auto& e : m.Files) {
      if (base::Error err = CheckWindowsName(e.Path); !err.ok()) {
        return {0, base::Wrapf(err, "обновление невозможно: {}", err)};
      }
    }
  }
  const ProgressFunc report = progress ? progress : [](const Progress&) {};

  std::set<std::string> current;
  for (const auto& e : m.Files) current.insert(foldPath(e.Path));

  for (const auto& text : m.Delete) {
    // A manifest that both lists and retires a path would have the file deleted and fetched
    // again on every run; the listing wins.
    if (current.count(foldPath(text))) continue;
    auto full = SafeJoin(gameDir, text);
    if (!full.ok()) continue;
    if (base::Error err = removeGone(*full); !err.ok()) {
      return {0, base::Wrapf(err, "не удалось удалить устаревший файл {} (игра запущена?): {}",
                             text, err)};
    }
  }

  const fs::path list = listPath(gameDir);
  const std::vector<std::string> previous = loadList(list);
  for (const auto& path : previous) {
    if (current.count(foldPath(path))) continue;
    auto full = SafeJoin(gameDir, path);
    if (!full.ok()) continue;
    if (base::Error err = removeGone(*full); !err.ok()) {
      return {0, base::Wrapf(err, "не удалось удалить {} (игра запущена?): {}", path, err)};
    }
    // Leftovers of an interrupted download of a file that is no longer wanted.
    (void)removeGone(partPath(*full));
    (void)removeGone(recordPath(*full));
    (void)removeGone(platform::StagingPath(recordPath(*full)));
  }

  // Until the download below finishes, the folder may hold files of both manifests; the
  // record lists both so that an interrupted run still cleans up after either.
  std::vector<std::string> both = previous;
  for (const auto& e : m.Files) both.push_back(e.Path);
  saveListLogged(list, both);

  HashCache cache = LoadCache(gameDir);
  cacheSaver saver(cache, gameDir);
  const auto filesTotal = static_cast<int64_t>(m.Files.size());
  auto missing = Scan(ctx, gameDir, m.Files, cache, force, [&](int64_t done, int64_t total) {
    Progress p;
    p.Phase = Phase::kScan;
    p.Done = done;
    p.Total = total;
    p.FilesTotal = filesTotal;
    p.ETA = -1;
    report(p);
  });
  saver.save();
  if (!missing.ok()) return {0, missing.error()};

  if (missing->empty()) {
    saveListLogged(list, manifestPaths(m));
    Progress p;
    p.Phase = Phase::kDone;
    p.FilesDone = filesTotal;
    p.FilesTotal = filesTotal;
    report(p);
    return {0, base::Error()};
  }

  base::Error err;
  {
    // Files installed so far survive a crash or kill in the cache too, so the next run
    // does not hash them again.
    std::jthread periodic([&saver, period = waits_.cacheSavePeriod](std::stop_token stop) {
      tick(
          stop, [&saver] { saver.saveIfChanged(); }, period);
    });
    Downloader d{*client_, mirrors_, &limiter_, cfg_.Options, waits_.downloadPause};
    err = d.Download(
        ctx, gameDir, m.FilesRoot, report,
        [&saver](const FileEntry& e, const fs::path& full) { saver.installed(e, full); }, *missing);
  }  // the periodic saver stops and is joined here, before the last save
  saver.save();
  if (err.ok()) saveListLogged(list, manifestPaths(m));
  // Figures only: a lost or stale file costs the next run a trial of each mirror, no more.
  if (base::Error saved = mirrors_.table().Save(mirrorFiguresPath(gameDir)); !saved.ok()) {
    base::Logf("сведения о зеркалах не сохранены: {}", saved.text());
  }
  return {static_cast<int64_t>(missing->size()), err};
}

base::Result<Updater::PendingCount> Updater::Pending(const base::Context& ctx, const Manifest& m) {
  // An empty folder setting would make the scan look at, and the cache land in, the
  // working folder.
  if (cfg_.GameDir.empty()) return base::Errorf("не выбрана папка игры");
  const fs::path gameDir = base::PathFromUtf8(cfg_.GameDir);
  HashCache cache = LoadCache(gameDir);
  auto missing = Scan(ctx, gameDir, m.Files, cache, false, nullptr);
  // Saving creates the state folder, which must not bring a missing game folder into being;
  // nor does a count save over the cache of a sync running meanwhile.
  auto dirInfo = platform::Stat(gameDir);
  if (dirInfo.ok() && dirInfo->isDir && lockFolder(ctx, gameDir, {}).ok()) {
    cacheSaver(cache, gameDir).save();
  }
  if (!missing.ok()) return missing.error();
  PendingCount out;
  out.files = static_cast<int64_t>(missing->size());
  for (const auto& e : *missing) out.bytes += e.Size;
  return out;
}

}  // namespace updater
