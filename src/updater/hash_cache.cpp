#include "updater/hash_cache.h"

#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "updater/sha256.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr int64_t hashBufferSize = 1 << 20;

// Reads what can be read: entries that are not objects are skipped, fields of the wrong
// type keep their zero value (and then never match a real file).
std::map<std::string, cacheEntry> decodeFiles(std::string_view data) {
  std::map<std::string, cacheEntry> files;
  auto doc = base::ParseJson(data);
  if (!doc.ok()) return files;
  const Json* obj = base::FindKey(*doc, "files");
  if (obj == nullptr || !obj->is_object()) return files;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (!it.value().is_object()) continue;
    cacheEntry e;
    (void)base::ReadField(it.value(), "s", e.Size);
    (void)base::ReadField(it.value(), "m", e.ModTime);
    (void)base::ReadField(it.value(), "h", e.SHA256);
    files[it.key()] = std::move(e);
  }
  return files;
}

}  // namespace

HashCache::HashCache(HashCache&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lock(other.mu_);
  files_ = std::move(other.files_);
}

HashCache LoadCache(const fs::path& gameDir) {
  fs::path path = gameDir / ".launcher" / "cache.json";
  auto data = base::ReadFile(path);
  return HashCache(path, data.ok() ? decodeFiles(*data) : std::map<std::string, cacheEntry>{});
}

Error HashCache::Save() {
  std::string data;
  {
    std::lock_guard lock(mu_);
    Json files = Json::object();
    for (const auto& [key, e] : files_) {  // std::map: ascending byte order
      files[key] = Json{{"s", e.Size}, {"m", e.ModTime}, {"h", e.SHA256}};
    }
    data = base::EncodeJson(Json{{"files", std::move(files)}});
  }
  std::lock_guard saving(saveMu_);
  if (Error err = base::MakeDirs(path_.parent_path()); !err.ok()) return err;
  return base::WriteFileAtomic(path_, data);
}

std::pair<std::string, bool> HashCache::lookup(std::string_view key,
                                               const platform::FileInfo& info) {
  std::lock_guard lock(mu_);
  auto it = files_.find(std::string(key));
  if (it == files_.end() || it->second.Size != info.size || it->second.ModTime != info.modTimeNs) {
    return {std::string(), false};
  }
  return {it->second.SHA256, true};
}

void HashCache::Remember(std::string_view key, const fs::path& full, std::string hash) {
  auto info = platform::Stat(full);
  if (!info.ok()) return;
  std::lock_guard lock(mu_);
  files_[std::string(key)] = cacheEntry{info->size, info->modTimeNs, std::move(hash)};
}

std::map<std::string, cacheEntry> HashCache::Snapshot() const {
  std::lock_guard lock(mu_);
  return files_;
}

base::Result<std::string> HashFile(const base::Context& ctx, const fs::path& path,
                                   const std::function<void(int64_t)>& onRead) {
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) return file.error();
  auto buf = std::make_unique_for_overwrite<char[]>(hashBufferSize);
  Sha256 sum;
  for (int64_t offset = 0;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    auto n = file->ReadAt(buf.get(), hashBufferSize, offset);
    if (!n.ok()) return n.error();
    if (*n == 0) return sum.HexDigest();
    sum.Update(buf.get(), static_cast<size_t>(*n));
    offset += *n;
    if (onRead) onRead(*n);
  }
}

}  // namespace updater
