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
  std::filesystem::path Client;  // the game client as players should have it
  std::filesystem::path Host;    // the update host's root (what the web server serves)
  std::string Name;              // the manifest's path below Host, e.g. "manifest-sd.json"
  std::string FilesRoot;  // the folder of the release folders below Host; "files/" when empty
  std::string Build;      // build label shown with the launcher's states
  std::vector<std::string> Delete;  // paths players' folders must lose
  std::vector<std::string> Once;    // client paths installed only when missing
  // The launcher build published with the manifest, when given.
  struct Launcher {
    std::filesystem::path File;
    std::string Version;
    std::string Path;  // below the release folder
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
  std::string Root;                // the release folder the manifest now points at
};

// Checks every path first (the launcher's path rule, names Windows cannot hold, the delete
// list), then hashes the client in parallel, then fills a new release folder
// Host/FilesRoot/rNAME/ (see host_layout.h) with the contents and the launcher build: an
// unchanged file is hard-linked from the folder of the manifest replaced, anything else
// copied (or, with HardLink, linked from the client), each checked against its hash. The
// block map of every file of updater::blockMapMinSize or more goes to Host/blockmaps/ (made
// in the same read as the file's hash; a valid map already there stays). Once all that has
// reached the disk, Host/Name is written through the rename of a flushed file and, with a
// key, Host/Name.sig the same way (see WriteSignedManifest). Its `generated` is later than
// the replaced manifest's whatever the clock says. No byte a manifest on the host names is
// ever changed or removed, so at every moment, and after an interruption or a power cut at
// any moment, each manifest describes what the host serves. A files root of the older layout
// (contents right under FilesRoot) is read the same way and left as it is.
base::Result<PublishReport> RunPublish(const base::Context& ctx, const PublishJob& job);

// The manifest's text: one file entry per line, files in the given order.
std::string ManifestText(const updater::Manifest& m, const std::string& generated);

}  // namespace tools
