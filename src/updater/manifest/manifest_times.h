#pragma once

#include <filesystem>
#include <map>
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

}  // namespace updater
