#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace updater {

// What a progress report is about: the folder check, the downloads, or the end of both.
enum class Phase { kScan, kDownload, kDone };

// "scan", "download", "done": the spelling of the JSON record, used only where one is written.
std::string_view PhaseName(Phase p);

// The updater's progress record, also the payload the page receives.
struct Progress {
  updater::Phase Phase = updater::Phase::kScan;
  std::string File;  // the file a worker most recently took up; empty outside "download"
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  double Speed = 0;  // bytes per second, smoothed
  double ETA = 0;    // seconds; -1 when there is no estimate
  // During downloads: each mirror's state, speed per connection and bytes served, as
  // toJson(MirrorStatus) writes them; null otherwise.
  base::Json Mirrors = nullptr;
};

// {"phase","file","done","total","filesDone","filesTotal","speed","eta"} in that order, then
// "mirrors" when there are any.
base::Json toJson(const Progress& p);

// Progress callbacks may be called from any of the updater's threads.
using ProgressFunc = std::function<void(const Progress&)>;

}  // namespace updater
