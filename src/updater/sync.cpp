#include "updater/sync.h"

#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "updater/downloader.h"
#include "updater/hash_cache.h"
#include "updater/scan.h"
#include "updater/tick.h"
#include "updater/updater.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path stateDir(const fs::path& gameDir) { return gameDir / ".launcher"; }
fs::path listPath(const fs::path& gameDir) { return stateDir(gameDir) / "installed.json"; }

// Removes a file after clearing its read-only mark. A file that is already gone, or whose
// parent is no longer a folder, is not an error: either way it is not there.
base::Error removeGone(const fs::path& p) {
  (void)base::ClearReadOnly(p);
  std::error_code ec;
  fs::remove(p, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return base::Error();
  }
  return base::PathError("remove", p, ec);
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
  auto data = base::ReadFile(path);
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
  if (base::Error err = base::MakeDirs(path.parent_path()); !err.ok()) return err;
  return base::WriteFileAtomic(path, arr.empty() ? "null" : base::EncodeJson(arr));
}

Updater::SyncResult Updater::Sync(const base::Context& ctx, const Manifest& m, bool force,
                                  const ProgressFunc& progress) {
  if (cfg_.GameDir.empty()) return {0, base::Errorf("не выбрана папка игры")};
  const fs::path gameDir = base::PathFromUtf8(cfg_.GameDir);
  if (base::Error err = base::MakeDirs(gameDir); !err.ok()) {
    return {0, base::Wrapf(err, "нет доступа к папке игры: {}", err)};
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
    fs::path part = *full, meta = *full;
    part += ".part";
    meta += ".part.json";
    (void)removeGone(part);
    (void)removeGone(meta);
  }

  // Until the download below finishes, the folder may hold files of both manifests; the
  // record lists both so that an interrupted run still cleans up after either.
  std::vector<std::string> both = previous;
  for (const auto& e : m.Files) both.push_back(e.Path);
  (void)saveList(list, both);

  HashCache cache = LoadCache(gameDir);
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
  (void)cache.Save();
  if (!missing.ok()) return {0, missing.error()};

  if (missing->empty()) {
    (void)saveList(list, manifestPaths(m));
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
    std::jthread saver([&cache, period = waits_.cacheSavePeriod](std::stop_token stop) {
      tick(
          stop, [&cache] { (void)cache.Save(); }, period);
    });
    Downloader d{*client_, mirrors_, &limiter_, cfg_.Options, waits_.downloadPause};
    err = d.Download(
        ctx, gameDir, m.FilesRoot, report,
        [&cache](const FileEntry& e, const fs::path& full) {
          cache.Remember(e.Path, full, e.SHA256);
        },
        *missing);
  }  // the saver stops and is joined here, before the last save
  (void)cache.Save();
  if (err.ok()) (void)saveList(list, manifestPaths(m));
  return {static_cast<int64_t>(missing->size()), err};
}

base::Result<Updater::PendingCount> Updater::Pending(const base::Context& ctx, const Manifest& m) {
  // An empty folder setting would make the scan look at, and the cache land in, the
  // working folder.
  if (cfg_.GameDir.empty()) return base::Errorf("не выбрана папка игры");
  const fs::path gameDir = base::PathFromUtf8(cfg_.GameDir);
  HashCache cache = LoadCache(gameDir);
  auto missing = Scan(ctx, gameDir, m.Files, cache, false, nullptr);
  // Saving creates the state folder, which must not bring a missing game folder into being.
  std::error_code ec;
  if (fs::is_directory(gameDir, ec)) (void)cache.Save();
  if (!missing.ok()) return missing.error();
  PendingCount out;
  out.files = static_cast<int64_t>(missing->size());
  for (const auto& e : *missing) out.bytes += e.Size;
  return out;
}

}  // namespace updater
