#include "updater/progress.h"

namespace updater {

void Options::normalize() {
  using namespace std::chrono_literals;
  if (Connections < 1) Connections = 8;
  if (Connections > 64) Connections = 64;
  // A value below the minimum is replaced by the default, not raised to the minimum.
  if (ChunkSize < 1048576) ChunkSize = 8388608;
  if (Retries < 1) Retries = 6;
  if (StallTimeout <= 0ns) StallTimeout = 30s;
}

base::Json toJson(const Progress& p) {
  base::Json j = base::Json::object();
  j["phase"] = p.Phase;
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
