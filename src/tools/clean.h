#pragma once

// The clean-up of an update host folder: what no manifest names any more goes, once the
// launchers that fetched an older manifest have had time to finish with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tools {

struct CleanJob {
  std::filesystem::path Host;
  // How long a content stays after the publication that stopped naming it: a player who
  // fetched the manifest just before needs it until the sync ends.
  std::chrono::seconds Grace{0};
  bool DryRun = false;                          // report only
  std::chrono::system_clock::time_point Now{};  // the time the grace is measured at
};

struct CleanReport {
  std::vector<std::string> Manifests;  // found on the host, by path below it
  std::vector<std::string> Removed;    // release folders (ending in "/") and files, host paths
  int64_t Bytes = 0;                   // in what was removed
  int64_t Waiting = 0;                 // unnamed files still within their grace period
};

// Finds every manifest on the host (a JSON object with a "files" list, outside the content
// folders), then looks through the content folders their files roots belong to (the
// release folders' parent, and the root itself for the older layout), the folders of roots
// the ledger names, "files/" and "blockmaps/". A file there that no manifest names (as
// content, launcher build, block map, manifest or signature) is removed when its files root
// was last retired at least Grace before Now, by the ledger, or, without an entry, by the
// newest manifest on the host; a release folder still being written (anything in it newer
// than that) waits too. A release folder left with nothing named goes whole. A manifest that
// cannot be read stops the clean-up before anything is removed: what it names is unknown.
base::Result<CleanReport> RunClean(const base::Context& ctx, const CleanJob& job);

}  // namespace tools
