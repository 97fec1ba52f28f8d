#include "tools/clean.h"

#include <fmt/format.h>

#include <algorithm>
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
  std::error_code ec;
  fs::recursive_directory_iterator it(host, fs::directory_options::none, ec);
  if (ec) return base::PathError("open", host, ec);
  std::error_code stepEc;
  for (; it != fs::recursive_directory_iterator(); it.increment(stepEc)) {
    if (!ctx.Err().ok()) return ctx.Err();
    const std::string rel = hostPath(host, it->path());
    if (it->is_directory(ec)) {
      std::string folder = rel + "/";
      bool skipped =
          std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return folder == s; });
      std::string name = it->path().filename().string();
      if (skipped || IsReleaseName(name)) it.disable_recursion_pending();
      continue;
    }
    if (!rel.ends_with(".json") || !it->is_regular_file(ec)) continue;
    auto data = platform::ReadFile(it->path(), 64 << 20);
    if (!data.ok() || !looksLikeManifest(*data)) continue;
    auto m = updater::ParseManifest(*data, "", "");
    if (!m.ok()) {
      return base::Errorf(
          "манифест {} не читается ({}): неизвестно, какие файлы он называет — "
          "ничего не удалено",
          rel, m.error().text());
    }
    out.push_back({rel, std::move(*m), modTime(it->path())});
  }
  if (stepEc) return base::PathError("read", host, stepEc);
  return out;
}

// The content folder of a files root: the release folders' parent, or the root itself.
std::string areaOf(const std::string& root) {
  std::string base = RootBase(root);
  return base.empty() ? root : base;
}

}  // namespace

base::Result<CleanReport> RunClean(const base::Context& ctx, const CleanJob& job) {
  std::error_code ec;
  if (!fs::is_directory(job.Host, ec)) {
    return base::Errorf("папка хостинга {} не найдена", base::PathToUtf8(job.Host));
  }
  const fs::path host = fs::weakly_canonical(job.Host, ec);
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
    if (!fs::is_directory(dir, ec)) continue;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return base::PathError("open", dir, ec);
    std::error_code stepEc;
    for (; it != fs::recursive_directory_iterator(); it.increment(stepEc)) {
      if (!ctx.Err().ok()) return ctx.Err();
      const std::string rel = hostPath(host, it->path());
      // Another area inside this one is looked through on its own.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        if (areas.count(rel + "/") && rel + "/" != area) {
          it.disable_recursion_pending();
          continue;
        }
      }
      std::optional<std::string> release;
      if (area != mapsFolder) {
        std::string_view after = std::string_view(rel).substr(area.size());
        std::string_view first = after.substr(0, after.find('/'));
        if (IsReleaseName(first)) release = area + std::string(first) + "/";
      }
      if (release) {
        auto& r = releases[*release];
        r.newest = std::max(r.newest, modTime(it->path()));
      }
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const bool isNamed = named.count(updater::foldPath(rel)) > 0;
      const int64_t size = static_cast<int64_t>(it->is_regular_file(ec) ? it->file_size(ec) : 0);
      if (release) {
        auto& r = releases[*release];
        if (isNamed) {
          r.anyNamed = true;
        } else {
          r.unnamed.push_back(it->path());
          r.bytes += size;
        }
        continue;
      }
      if (isNamed) continue;
      if (area == mapsFolder) {
        // A map just written by a publication under way is newer than anything else.
        if (graceOver(std::max(anyChange, modTime(it->path())))) {
          loose.emplace_back(it->path(), mapsFolder);
        } else {
          report.Waiting++;
        }
        continue;
      }
      if (graceOver(quietSince(area))) {
        loose.emplace_back(it->path(), area);
      } else {
        report.Waiting++;
      }
    }
    if (stepEc) return base::PathError("read", dir, stepEc);
  }

  std::vector<std::string> goneRoots;
  auto remove = [&](const fs::path& p, bool whole) -> base::Error {
    if (job.DryRun) return base::Error();
    if (whole) {
      fs::remove_all(p, ec);
    } else {
      fs::remove(p, ec);
    }
    if (ec) return base::PathError("remove", p, ec);
    return base::Error();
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
    const auto size = fs::file_size(p, ec);
    if (auto err = remove(p, false); !err.ok()) return err;
    report.Removed.push_back(hostPath(host, p));
    if (!ec) report.Bytes += static_cast<int64_t>(size);
  }

  if (!job.DryRun) {
    // Folders emptied above, deepest first; the content folders themselves stay.
    for (const auto& area : areas) {
      const fs::path dir = host / base::PathFromUtf8(area.substr(0, area.size() - 1));
      if (!fs::is_directory(dir, ec)) continue;
      std::vector<fs::path> folders;
      for (auto it = fs::recursive_directory_iterator(dir, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
      }
      std::sort(folders.begin(), folders.end(), std::greater<>());
      for (const auto& f : folders) {
        if (fs::is_empty(f, ec)) fs::remove(f, ec);
      }
    }
  }
  std::sort(report.Removed.begin(), report.Removed.end());
  return report;
}

}  // namespace tools
