#include "updater/progress.h"

namespace updater {

void Options::normalize() {
  if (Connections < 1) Connections = 8;
  if (Connections > 64) Connections = 64;
  // A chunk below the minimum is replaced by the default, not raised to the minimum:
  // tiny ranges would cost a request per few kilobytes.
  if (ChunkSize < 1 << 20) ChunkSize = int64_t{8} << 20;
  if (Retries < 1) Retries = 6;
  if (StallTimeout <= std::chrono::nanoseconds::zero()) StallTimeout = std::chrono::seconds(30);
}

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kScan: return "scan";
    case Phase::kDownload: return "download";
    case Phase::kDone: return "done";
  }
  return "done";
}

base::Json toJson(const Progress& p) {
  base::Json j = base::Json::object();
  j["phase"] = PhaseName(p.Phase);
  j["file"] = p.File;
  j["done"] = p.Done;
  j["total"] = p.Total;
  j["filesDone"] = p.FilesDone;
  j["filesTotal"] = p.FilesTotal;
  j["speed"] = p.Speed;
  j["eta"] = p.ETA;
  return j;
}

}  // namespace updater
