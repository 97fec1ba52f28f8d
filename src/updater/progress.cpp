/*
 * Turns a progress record into the JSON object the page receives, with the phase written as a
 * word.
 */
#include "updater/progress.h"

namespace updater {

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kScan: return "scan";
    case Phase::kDownload: return "download";
    case Phase::kDone: return "done";
  }
  // Reached only by a value outside the enumerators, which then reads as finished.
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
  if (!p.Mirrors.is_null()) j["mirrors"] = p.Mirrors;
  return j;
}

}  // namespace updater
