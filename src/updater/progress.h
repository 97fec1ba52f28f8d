#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"

namespace updater {

// The updater's progress record, also the payload the page receives.
struct Progress {
  std::string Phase;  // "scan", "download" or "done"
  std::string File;   // the file a worker most recently took up; empty outside "download"
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  double Speed = 0;  // bytes per second, smoothed
  double ETA = 0;    // seconds; -1 when there is no estimate
};

// {"phase","file","done","total","filesDone","filesTotal","speed","eta"} in that order.
base::Json toJson(const Progress& p);

// Progress callbacks may be called from any of the updater's threads.
using ProgressFunc = std::function<void(const Progress&)>;

}  // namespace updater
