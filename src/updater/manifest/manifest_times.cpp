#include "updater/manifest/manifest_times.h"

#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Every update of the file in this process: load, raise and save in one step.
std::mutex saveMu;

}  // namespace

fs::path manifestTimesPath(const fs::path& gameDir) {
  return gameDir / ".launcher" / "manifest-times.json";
}

ManifestTimes loadManifestTimes(const fs::path& path) {
  ManifestTimes out;
  auto data = platform::ReadFile(path, 1 << 20);
  if (!data.ok()) return out;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const auto& [name, v] : doc->items()) {
    // [seconds since 0001-01-01, nanoseconds]
    if (!v.is_array() || v.size() != 2) continue;
    auto sec = base::AsInt64(v[0]);
    auto nsec = base::AsInt64(v[1]);
    // No manifest is dated before the year 1: such an entry was not written by us.
    if (!sec || !nsec || *sec < 0 || *nsec < 0 || *nsec > 999'999'999) continue;
    out[name] = base::Time{*sec, static_cast<int32_t>(*nsec)};
  }
  return out;
}

base::Error rememberManifestTime(const fs::path& path, const std::string& name, base::Time t) {
  std::lock_guard lock(saveMu);
  ManifestTimes times = loadManifestTimes(path);
  auto [it, fresh] = times.emplace(name, t);
  if (!fresh) {
    if (!(it->second < t)) return base::Error();
    it->second = t;
  }
  base::Json doc = base::Json::object();
  for (const auto& [n, time] : times) doc[n] = base::Json::array({time.sec, time.nsec});
  if (base::Error err = platform::MakeDirs(path.parent_path()); !err.ok()) return err;
  // Flushed, not only renamed: a power cut that emptied the file would let a replayed older
  // manifest in.
  return platform::WriteFileDurable(path, base::EncodeJson(doc));
}

bool IsOutdated(base::Time generated, base::Time newest) {
  if (newest.IsZero()) return false;
  return generated.IsZero() || generated < newest;
}

void HeldTimes::Hold(const std::string& name, base::Time t) {
  if (t.IsZero()) return;
  std::lock_guard lock(mu_);
  auto [it, fresh] = held_.emplace(name, t);
  if (!fresh && it->second < t) it->second = t;
}

base::Error HeldTimes::WriteTo(const fs::path& path) {
  std::lock_guard lock(mu_);
  while (!held_.empty()) {
    auto it = held_.begin();
    if (base::Error err = rememberManifestTime(path, it->first, it->second); !err.ok()) return err;
    held_.erase(it);
  }
  return base::Error();
}

}  // namespace updater
