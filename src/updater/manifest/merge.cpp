/*
 * Combines parsed manifests into one, later inputs overriding earlier ones on paths with equal
 * foldPath keys. MergeChecked calls MergeManifests, then works out again which input won each
 * path, so that a clash with the downloader's own names is reported with the manifests behind it.
 * The inputs stay unchanged.
 */
#include "updater/manifest/merge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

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
    // Strictly greater, so of equal versions the earlier manifest's record stays.
    if (m.Launcher &&
        (!out.Launcher || CompareVersions(m.Launcher->Version, out.Launcher->Version) > 0)) {
      out.Launcher = m.Launcher;
    }
    for (const FileEntry& e : m.Files) {
      // If A.pak is followed by a.pak from a later manifest, the later entry takes over the first
      // one's slot, so positions in index stay valid.
      auto [it, added] = index.try_emplace(foldPath(e.Path), out.Files.size());
      if (added) {
        out.Files.push_back(e);
      } else {
        out.Files[it->second] = e;
      }
    }
    out.Delete.insert(out.Delete.end(), m.Delete.begin(), m.Delete.end());
  }

  // Needs the full index: a file listed by any input survives another's deletion, whatever their
  // order.
  std::erase_if(out.Delete, [&](const std::string& d) { return index.count(foldPath(d)) > 0; });
  out.Build = fmt::format("{}", fmt::join(builds, " + "));
  return out;
}

base::Result<Manifest> MergeChecked(const std::vector<Manifest>& list,
                                    const std::vector<std::string>& names) {
  Manifest out = MergeManifests(list);
  // Which manifest's entry won each path.
  std::unordered_map<std::string, size_t> from;
  for (size_t i = 0; i < list.size(); ++i) {
    // The last manifest wins, as in MergeManifests; the two rules must change together.
    for (const FileEntry& e : list[i].Files) from[foldPath(e.Path)] = i;
  }
  std::unordered_set<std::string> listed;
  for (const auto& [key, i] : from) listed.insert(key);
  auto nameOf = [&](const std::string& key) -> std::string {
    auto it = from.find(key);
    if (it == from.end() || it->second >= names.size()) return "?";
    return names[it->second];
  };
  for (const FileEntry& e : out.Files) {
    base::Error err = CheckOwnName(e.Path, listed);
    if (err.ok()) continue;
    const std::string key = foldPath(e.Path);
    std::string owner = key;
    // For a.pak.part beside a.pak, owner becomes a.pak; with no listed partner it stays key, and
    // the error names one manifest twice.
    for (std::string_view suffix : {std::string_view(".part.json"), std::string_view(".part")}) {
      if (key.ends_with(suffix) && listed.contains(key.substr(0, key.size() - suffix.size()))) {
        owner = key.substr(0, key.size() - suffix.size());
        break;
      }
    }
    return base::Wrapf(err, "{} и {}: {}", nameOf(owner), nameOf(key), err);
  }
  return out;
}

}  // namespace updater
