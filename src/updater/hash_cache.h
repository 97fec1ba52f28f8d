#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"

namespace updater {

// One remembered hash: the file's size and modification time when it was verified.
struct cacheEntry {
  int64_t Size = 0;
  int64_t ModTime = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
  std::string SHA256;
};

// The remembered entries by manifest path, in ascending byte order of the paths (the order
// of the cache file). Looked up by string_view without building a string.
using CacheFiles = std::map<std::string, cacheEntry, std::less<>>;

// The hashes of a game folder's files as the updater last verified or installed them,
// kept in ".launcher/cache.json". A remembered hash is trusted only while the file's size
// and modification time are exactly as they were. Keys are manifest paths compared byte
// for byte. Entries are never removed. All methods are safe to call from several threads.
class HashCache {
 public:
  // A cache that Save writes out at least once.
  HashCache(std::filesystem::path path, CacheFiles files)
      : path_(std::move(path)), files_(std::move(files)) {}
  HashCache(HashCache&& other) noexcept;
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // Writes the cache as compact JSON to path + ".tmp" and renames it over the cache file,
  // so the previous file stays whole until the new one is complete. Errors are unwrapped.
  // Writes nothing when the file already says exactly this: loaded from it (in the form
  // Save writes) or saved since, with no Remember that changed an entry in between.
  base::Error Save();
  // Whether a Remember changed an entry since the last successful Save: only then does the
  // next save vouch for content that is not yet in the cache file.
  bool RememberedSinceSave() const;

  // The remembered hash of key when size and modification time both equal info's.
  std::pair<std::string, bool> lookup(std::string_view key, const platform::FileInfo& info);

  // lookup's answer compared with want, without copying the hash: nullopt on a miss, else
  // whether the remembered hash equals want byte for byte.
  std::optional<bool> Matches(std::string_view key, const platform::FileInfo& info,
                              std::string_view want);

  // Records hash for key with the current size and time of the file at full. The caller
  // vouches that hash is the verified digest of that content. A file that cannot be
  // examined is not recorded (it will simply be hashed again next time).
  void Remember(std::string_view key, const std::filesystem::path& full, std::string hash);
  // The same with a size and time the caller took when it vouched for the content: a file
  // changed since then no longer matches its entry and is hashed again.
  void Remember(std::string_view key, const platform::FileInfo& info, std::string hash);

  const std::filesystem::path& path() const { return path_; }

  // A copy of the entries, for inspection.
  CacheFiles Snapshot() const;

 private:
  friend HashCache LoadCache(const std::filesystem::path& gameDir);

  std::filesystem::path path_;  // constant after construction
  mutable std::mutex mu_;       // guards files_, changes_ and savedChanges_
  CacheFiles files_;            // the file's "files" object
  // Remember calls that changed an entry, and how many of them the cache file holds (-1:
  // the file may say something else, so the next Save writes).
  int64_t changes_ = 0;
  int64_t savedChanges_ = -1;
  // Two saves (periodic and final) may overlap; they share one temporary name, and the
  // later copy must land last.
  std::mutex saveMu_;
};

// Loads gameDir/.launcher/cache.json. Never fails: a missing, unreadable or broken file
// gives an empty cache.
HashCache LoadCache(const std::filesystem::path& gameDir);

// Streams the file's SHA-256 in 1 MiB reads, returning 64 lowercase hex characters.
// onRead, when given, gets each read's byte count. Checks ctx before every read and then
// returns its error. Open and read errors come back unwrapped with an empty hash.
// Shares nothing: any number of calls may run at once.
base::Result<std::string> HashFile(const base::Context& ctx, const std::filesystem::path& path,
                                   const std::function<void(int64_t)>& onRead);

// The read buffer of one hashing thread, reused from file to file: a folder of many small
// files would otherwise pay for a 1 MiB allocation (and its page faults) per file.
class HashBuffer {
 public:
  HashBuffer();
  char* data() const { return buf_.get(); }
  int64_t size() const;

 private:
  std::unique_ptr<char[]> buf_;
};

// HashFile reading through the caller's buffer, which no other call may use meanwhile.
base::Result<std::string> HashFile(const base::Context& ctx, const std::filesystem::path& path,
                                   const std::function<void(int64_t)>& onRead, HashBuffer& buf);

}  // namespace updater
