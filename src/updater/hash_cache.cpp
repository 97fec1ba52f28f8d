#include "updater/hash_cache.h"

#include <cstdint>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "updater/sha256.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr int64_t hashBufferSize = 1 << 20;

// Reads what can be read: entries that are not objects are skipped, fields of the wrong
// type keep their zero value (and then never match a real file). A game folder has tens of
// thousands of files, so the document is read into a sorted map rather than the
// order-keeping kind, whose key lookups would make loading quadratic.
std::map<std::string, cacheEntry> decodeFiles(std::string_view data) {
  std::map<std::string, cacheEntry> files;
  auto doc = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return files;
  auto obj = doc.find("files");
  if (obj == doc.end() || !obj->is_object()) return files;
  auto int64At = [](const nlohmann::json& v, const char* key) -> int64_t {
    auto it = v.find(key);
    if (it == v.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      return static_cast<int64_t>(it->get<uint64_t>());
    }
    return 0;
  };
  for (auto& [key, v] : obj->items()) {
    if (!v.is_object()) continue;
    cacheEntry e;
    e.Size = int64At(v, "s");
    e.ModTime = int64At(v, "m");
    if (auto h = v.find("h"); h != v.end() && h->is_string()) e.SHA256 = h->get<std::string>();
    files.emplace(key, std::move(e));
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
  // Held from the copy to the rename, so overlapping saves land in the order they copied.
  std::lock_guard saving(saveMu_);
  std::map<std::string, cacheEntry> files;
  {
    std::lock_guard lock(mu_);  // only for the copy: scans and installs go on meanwhile
    files = files_;
  }
  // Written entry by entry (in ascending byte order of the keys): one JSON object of tens
  // of thousands of keys would be built with a key lookup per insertion.
  std::string data = "{\"files\":{";
  bool first = true;
  for (const auto& [key, e] : files) {
    if (!first) data += ',';
    first = false;
    data += base::EncodeJson(Json(key));
    data += ':';
    data += base::EncodeJson(Json{{"s", e.Size}, {"m", e.ModTime}, {"h", e.SHA256}});
  }
  data += "}}";
  if (Error err = base::MakeDirs(path_.parent_path()); !err.ok()) return err;
  // Trusted without a second look at the files, so it must survive a power cut whole.
  return platform::WriteFileDurable(path_, data);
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
