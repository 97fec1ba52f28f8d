#include "tools/clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file.h"
#include "tools/host_layout.h"
#include "updater/delta/block_map.h"
#include "updater/manifest/manifest.h"

namespace tools {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A path below the host as manifests write it.
std::string hostPath(const fs::path& host, const fs::path& p) {
  std::u8string u = p.lexically_relative(host).generic_u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

Clock::time_point modTime(const fs::path& p) {
  auto info = platform::Stat(p);
  if (!info.ok()) return Clock::time_point{};
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(info->modTimeNs)));
}

// A JSON file that holds an object with a "files" list (any letter case): what the
// launcher would read as a manifest with contents.
bool looksLikeManifest(const std::string& data) {
  auto doc = base::ParseJson(data);
  if (!doc.ok() || !doc->is_object()) return false;
  for (const auto& [k, v] : doc->items()) {
    if (base::EqualFoldAscii(k, "files") && v.is_array()) return true;
  }
  return false;
}

bool isFolder(const fs::path& p) {
  auto info = platform::Stat(p);
  return info.ok() && info->isDir;
}

// One entry met by walkHost: a real folder is one that is not a link.
struct hostEntry {
  fs::path path;
  bool realFolder = false;
};

// Visits every entry below dir, each folder before what it holds, through the platform layer
// (which takes long paths on Windows); visit returns false for a folder to keep out of. Links
// are never followed. A folder that cannot be listed ends the walk with its error: what is
// listed decides what is removed.
base::Error walkHost(const base::Context& ctx, const fs::path& dir,
                     const std::function<bool(const hostEntry&)>& visit) {
  auto entries = platform::ListFolder(dir);
  if (!entries.ok()) return entries.error();
  for (const auto& e : *entries) {
    if (!ctx.Err().ok()) return ctx.Err();
    hostEntry he{dir / e.name, e.isDir && !e.isLink};
    if (visit(he) && he.realFolder) {
      if (base::Error err = walkHost(ctx, he.path, visit); !err.ok()) return err;
    }
  }
  return base::Error();
}

struct manifestOnHost {
  std::string path;  // below the host
  updater::Manifest m;
  Clock::time_point written;
};

// Every manifest outside the given folders. Fails on one that looks like a manifest but does
// not parse.
base::Result<std::vector<manifestOnHost>> findManifests(const base::Context& ctx,
                                                        const fs::path& host,
                                                        const std::set<std::string>& skip) {
  std::vector<manifestOnHost> out;
  base::Error bad;
  base::Error err = walkHost(ctx, host, [&](const hostEntry& e) {
    if (!bad.ok()) return false;
    const std::string rel = hostPath(host, e.path);
    auto info = platform::Stat(e.path);
    if (e.realFolder || (info.ok() && info->isDir)) {
      const bool skipped = skip.count(rel + "/") > 0;
      return !skipped && !IsReleaseName(base::PathToUtf8(e.path.filename()));
    }
    if (!rel.ends_with(".json") || !info.ok() || !info->isRegular) return false;
    auto data = platform::ReadFile(e.path, 64 << 20);
    if (!data.ok() || !looksLikeManifest(*data)) return false;
    auto m = updater::ParseManifest(*data, "", "");
    if (!m.ok()) {
      bad = base::Errorf(
          "манифест {} не читается ({}): неизвестно, какие файлы он называет — "
          "ничего не удалено",
          rel, m.error().text());
      return false;
    }
    out.push_back({rel, std::move(*m), modTime(e.path)});
    return false;
  });
  if (!err.ok()) return err;
  if (!bad.ok()) return bad;
  return out;
}

// The content folder of a files root: the release folders' parent, or the root itself.
std::string areaOf(const std::string& root) {
  std::string base = RootBase(root);
  return base.empty() ? root : base;
}

}  // namespace

base::Result<CleanReport> RunClean(const base::Context& ctx, const CleanJob& job) {
  if (!isFolder(job.Host)) {
    return base::Errorf("папка хостинга {} не найдена", base::PathToUtf8(job.Host));
  }
  const fs::path host = platform::ResolvedPath(job.Host);
  const auto retired = LoadRetired(host);
  const std::string mapsFolder = std::string(updater::blockMapFolder) + "/";

  std::set<std::string> areas{"files/"};
  for (const auto& [root, when] : retired) areas.insert(areaOf(root));
  std::set<std::string> skip = areas;
  skip.insert(mapsFolder);
  auto manifests = findManifests(ctx, host, skip);
  if (!manifests.ok()) return manifests.error();

  CleanReport report;
  std::set<std::string> named;  // folded host paths
  auto name = [&](const std::string& p) { named.insert(updater::foldPath(p)); };
  name(std::string(rootsLedger));
  std::map<std::string, Clock::time_point> lastChange;  // files root -> newest known change
  Clock::time_point newestManifest{};
  for (const auto& mh : *manifests) {
    report.Manifests.push_back(mh.path);
    name(mh.path);
    name(mh.path + ".sig");
    const auto& m = mh.m;
    for (const auto& e : m.Files) {
      name(e.remote(m.FilesRoot));
      name(updater::BlockMapPath(e.SHA256));
    }
    if (m.Launcher) name(m.Launcher->Path);
    areas.insert(areaOf(m.FilesRoot));
    auto& t = lastChange[m.FilesRoot];
    t = std::max(t, mh.written);
    newestManifest = std::max(newestManifest, mh.written);
  }
  for (const auto& [root, when] : retired) {
    auto& t = lastChange[root];
    t = std::max(t, ToSystem(when));
  }
  // Maps are shared by every release: the newest change anywhere counts for them.
  Clock::time_point anyChange = newestManifest;
  for (const auto& [root, t] : lastChange) anyChange = std::max(anyChange, t);

  auto quietSince = [&](const std::string& root) {
    auto it = lastChange.find(root);
    if (it == lastChange.end()) return newestManifest;
    return it->second;
  };
  auto graceOver = [&](Clock::time_point since) { return job.Now - since >= job.Grace; };

  // One pass over each content folder: what is named, what is not, and how new each
  // release folder's entries are.
  struct releaseFolder {
    bool anyNamed = false;
    Clock::time_point newest{};
    std::vector<fs::path> unnamed;
    int64_t bytes = 0;
  };
  std::map<std::string, releaseFolder> releases;        // release root -> its state
  std::vector<std::pair<fs::path, std::string>> loose;  // unnamed file, its files root
  areas.insert(mapsFolder);
  for (const auto& area : areas) {
    const fs::path dir = host / base::PathFromUtf8(area.substr(0, area.size() - 1));
    if (!isFolder(dir)) continue;
    base::Error err = walkHost(ctx, dir, [&](const hostEntry& e) {
      const std::string rel = hostPath(host, e.path);
      // Another area inside this one is looked through on its own.
      if (e.realFolder && areas.count(rel + "/") && rel + "/" != area) return false;
      std::optional<std::string> release;
      if (area != mapsFolder) {
        std::string_view after = std::string_view(rel).substr(area.size());
        std::string_view first = after.substr(0, after.find('/'));
        if (IsReleaseName(first)) release = area + std::string(first) + "/";
      }
      if (release) {
        auto& r = releases[*release];
        r.newest = std::max(r.newest, modTime(e.path));
      }
      if (e.realFolder) return true;
      const bool isNamed = named.count(updater::foldPath(rel)) > 0;
      auto info = platform::Stat(e.path);
      const int64_t size = info.ok() && info->isRegular ? info->size : 0;
      if (release) {
        auto& r = releases[*release];
        if (isNamed) {
          r.anyNamed = true;
        } else {
          r.unnamed.push_back(e.path);
          r.bytes += size;
        }
        return false;
      }
      if (isNamed) return false;
      if (area == mapsFolder) {
        // A map just written by a publication under way is newer than anything else.
        if (graceOver(std::max(anyChange, modTime(e.path)))) {
          loose.emplace_back(e.path, mapsFolder);
        } else {
          report.Waiting++;
        }
        return false;
      }
      if (graceOver(quietSince(area))) {
        loose.emplace_back(e.path, area);
      } else {
        report.Waiting++;
      }
      return false;
    });
    if (!err.ok()) return err;
  }

  std::vector<std::string> goneRoots;
  auto remove = [&](const fs::path& p, bool whole) -> base::Error {
    if (job.DryRun) return base::Error();
    if (!whole) return platform::RemoveEntry(p);
    auto failed = platform::RemoveTree(p);
    return failed.empty() ? base::Error() : failed.front();
  };
  for (auto& [root, r] : releases) {
    const bool quiet = graceOver(std::max(quietSince(root), r.newest));
    if (!quiet) {
      report.Waiting += static_cast<int64_t>(r.unnamed.size());
      continue;
    }
    if (!r.anyNamed) {
      const fs::path dir = host / base::PathFromUtf8(root.substr(0, root.size() - 1));
      if (auto err = remove(dir, true); !err.ok()) return err;
      report.Removed.push_back(root);
      report.Bytes += r.bytes;
      goneRoots.push_back(root);
      continue;
    }
    for (const auto& p : r.unnamed) {
      if (auto err = remove(p, false); !err.ok()) return err;
      report.Removed.push_back(hostPath(host, p));
    }
    report.Bytes += r.bytes;
  }
  for (const auto& [p, area] : loose) {
    const auto info = platform::Stat(p);
    if (auto err = remove(p, false); !err.ok()) return err;
    report.Removed.push_back(hostPath(host, p));
    if (info.ok()) report.Bytes += info->size;
  }

  if (!job.DryRun) {
    // Folders emptied above, deepest first; the content folders themselves stay.
    for (const auto& area : areas) {
      const fs::path dir = host / base::PathFromUtf8(area.substr(0, area.size() - 1));
      if (!isFolder(dir)) continue;
      std::vector<fs::path> folders;
      (void)walkHost(ctx, dir, [&](const hostEntry& e) {
        if (e.realFolder) folders.push_back(e.path);
        return true;
      });
      std::sort(folders.begin(), folders.end(), std::greater<>());
      for (const auto& f : folders) {
        if (auto left = platform::ListFolder(f); left.ok() && left->empty())
          (void)platform::RemoveEntry(f);
      }
    }
  }
  std::sort(report.Removed.begin(), report.Removed.end());
  return report;
}

}  // namespace tools
