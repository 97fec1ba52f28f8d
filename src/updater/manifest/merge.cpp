#include "updater/manifest/merge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <unordered_map>

#include "updater/manifest/versions.h"

namespace updater {

Manifest MergeManifests(const std::vector<Manifest>& list) {
  Manifest out;
  out.Format = 1;
  std::unordered_map<std::string, size_t> index;  // folded path -> position in out.Files
  std::vector<std::string> builds;

  for (const Manifest& m : list) {
    if (!m.Build.empty()) builds.push_back(m.Build);
    if (m.Generated > out.Generated) out.Generated = m.Generated;
    if (out.FilesRoot.empty()) out.FilesRoot = m.FilesRoot;
    if (m.Launcher &&
        (!out.Launcher || CompareVersions(m.Launcher->Version, out.Launcher->Version) > 0)) {
      out.Launcher = m.Launcher;
    }
    for (const FileEntry& e : m.Files) {
      auto [it, added] = index.try_emplace(foldPath(e.Path), out.Files.size());
      if (added) {
        out.Files.push_back(e);
      } else {
        out.Files[it->second] = e;
      }
    }
    out.Delete.insert(out.Delete.end(), m.Delete.begin(), m.Delete.end());
  }

  std::erase_if(out.Delete, [&](const std::string& d) { return index.count(foldPath(d)) > 0; });
  out.Build = fmt::format("{}", fmt::join(builds, " + "));
  return out;
}

}  // namespace updater
