#pragma once

// The game folder's synchronisation. Updater::Sync and Updater::Pending, declared with the
// Updater (updater.h), live in sync.cpp; so does the record below, which only they use.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace updater {

// The installed-files list ("installed.json" in the game folder's ".launcher"): the manifest
// paths the launcher has placed, so that files dropped by later manifests can be removed.
// loadList never fails: a missing or broken file, or entries that break the path rule, are
// left out. saveList keeps the first spelling of paths equal but for letter case, writes
// `null` for an empty list, and replaces the file by a rename.
std::vector<std::string> loadList(const std::filesystem::path& path);
base::Error saveList(const std::filesystem::path& path, const std::vector<std::string>& list);

}  // namespace updater
