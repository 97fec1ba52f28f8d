#include "updater/progress.h"

namespace updater {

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
