#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/signing.h"
#include "updater/manifest/manifest.h"

namespace tools {

// What to publish: a client folder as one manifest of an update host folder.
struct PublishJob {
  std::filesystem::path Client;     // the game client as players should have it
  std::filesystem::path Host;       // the update host's root (what the web server serves)
  std::string Name;                 // the manifest's path below Host, e.g. "manifest-sd.json"
  std::string FilesRoot;            // where the contents lie below Host; "files/" when empty
  std::string Build;                // build label shown with the launcher's states
  std::vector<std::string> Delete;  // paths players' folders must lose
  std::vector<std::string> Once;    // client paths installed only when missing
  // The launcher build published with the manifest, when given.
  struct Launcher {
    std::filesystem::path File;
    std::string Version;
    std::string Path;  // below Host
  };
  std::optional<Launcher> LauncherBuild;
  const SigningKey* Key = nullptr;  // null: no signature
  // Without a key: publish even where the host has a signature of this manifest (which stays,
  // no longer matching). Otherwise such a publication is refused.
  bool Unsigned = false;
  bool HardLink = false;  // link contents instead of copying when the file system allows
  // Without block maps: players then fetch every changed large file whole.
  bool NoMaps = false;
};

// What a publish did.
struct PublishReport {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Placed = 0;              // contents copied or linked
  int64_t Reused = 0;              // contents already on the host, left as they were
  int64_t Maps = 0;                // block maps written
  int64_t MapsReused = 0;          // block maps already on the host, left as they were
  std::vector<std::string> Notes;  // lines for the operator
};

// Checks every path first, then hashes the client in parallel, then puts the contents under
// Host/FilesRoot (leaving in place what is already there with the right content) and the
// block map of every file of updater::blockMapMinSize or more under Host/blockmaps/ (made in
// the same read as the file's hash; a valid map already there stays), then writes Host/Name
// and, with a key, Host/Name.sig. Neither the files root nor the manifest may lie in the
// maps' folder. Any error before the contents are placed leaves
// the host untouched; the manifest is written last, so players never see a manifest whose
// contents are missing. Contents are replaced by a rename, never rewritten in place, and
// nothing is ever removed from the host (other manifests may share its files).
base::Result<PublishReport> RunPublish(const base::Context& ctx, const PublishJob& job);

// The manifest's text: one file entry per line, files in the given order.
std::string ManifestText(const updater::Manifest& m, const std::string& generated);

// The current time in RFC 3339 form, UTC, whole seconds ("2025-03-01T12:00:00Z").
std::string NowRFC3339();

}  // namespace tools
