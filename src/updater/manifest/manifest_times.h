#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace updater {

// The newest `generated` time of each signed manifest accepted for a game folder, by manifest
// name, kept in ".launcher/manifest-times.json". A mirror that was broken into could otherwise
// serve an older manifest with a valid signature and roll players back to a build with a
// known hole.
using ManifestTimes = std::map<std::string, base::Time>;

// The file of a game folder.
std::filesystem::path manifestTimesPath(const std::filesystem::path& gameDir);

// Never fails: a missing or broken file, and entries that are not times, are left out.
ManifestTimes loadManifestTimes(const std::filesystem::path& path);

// Raises the kept time of name to t (a later time only) and writes the file durably
// (platform::WriteFileDurable).
// Calls from one process are serialised, so two runs never undo each other's entries.
base::Error rememberManifestTime(const std::filesystem::path& path, const std::string& name,
                                 base::Time t);

// True when a signed manifest dated generated must be refused under a name whose newest
// accepted time is newest: it is earlier, or it names no time while one is kept (dropping
// `generated` would otherwise sidestep the check). Nothing is refused while none is kept.
bool IsOutdated(base::Time generated, base::Time newest);

// Accepted times that could not be kept yet because the game folder did not exist (a check
// must not create it). A fresh install writes them once it has made the folder, so a replay
// is refused from the first run on. Safe for concurrent use.
class HeldTimes {
 public:
  // Holds t for name unless a later time is held.
  void Hold(const std::string& name, base::Time t);
  // Raises the file's times to the held ones; what was written is no longer held.
  base::Error WriteTo(const std::filesystem::path& path);

 private:
  std::mutex mu_;  // guards held_
  ManifestTimes held_;
};

}  // namespace updater
