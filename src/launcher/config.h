#pragma once

#include <map>
#include <string>
#include <vector>

namespace launcher {

// Process-wide values. They are fixed in the executable or set once during start-up,
// before the window opens; afterwards they are only read, so they need no lock.

extern const std::string launcherVersion;
extern const std::string launcherBuild;
// Ed25519 public key of the manifests in standard Base64; empty turns signatures off.
extern const std::string manifestPublicKey;
// Host written into the client's realmlist.wtf.
extern const std::string realmHost;
// The project site's root address, ending in "/".
extern const std::string siteRoot;
// The project site's news page.
extern const std::string newsURL;

// The update hosts' base addresses: the compiled-in default, or the override read at
// start-up. Written only before the window opens.
std::vector<std::string>& mirrorList();

struct Edition {
  std::string ID;
  std::string Name;
  std::string Hint;
  std::vector<std::string> Manifests;  // fetched and merged in this order
};

// Never empty; its first edition is the fallback for an unknown id.
const std::vector<Edition>& editions();
// The edition with that id, or the first one.
const Edition& editionFor(const std::string& id);

// Key -> address opened in the browser; an empty address means nothing to open.
const std::map<std::string, std::string>& links();

// The user's updated flag: the process was started by a finished self-update.
extern bool updatedFlag;

}  // namespace launcher
