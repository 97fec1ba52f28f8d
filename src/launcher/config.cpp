/*
 * Holds the launcher's process-wide constants and lookup tables, most of them copied from the
 * build configuration. The tables and the mirror list are function-local statics, built on the
 * first call and then shared, so the references handed out stay valid while the program runs.
 */
#include "launcher/config.h"

#include "build_config.h"

namespace launcher {

const std::string launcherVersion = buildconfig::launcherVersion;
const std::string launcherBuild = buildconfig::launcherBuild;
const std::string manifestPublicKey = buildconfig::manifestPublicKey;
const std::string realmHost = buildconfig::realmHost;
// Must stay above newsURL, which is built from it: objects in one source file are initialised in
// order of definition.
const std::string siteRoot = std::string("https://") + buildconfig::siteHost + "/";
const std::string newsURL = siteRoot + "news";

bool updatedFlag = false;

std::vector<std::string>& mirrorList() {
  static std::vector<std::string> list{buildconfig::defaultMirror};
  return list;
}

const std::vector<Edition>& editions() {
  static const std::vector<Edition> table{
      {"full", "Ashfen-Rook", "", {"manifest-sd.json", "manifest-hd.json"}},
  };
  return table;
}

const Edition& editionFor(const std::string& id) {
  for (const auto& e : editions()) {
    if (e.ID == id) return e;
  }
  return editions().front();
}

const std::map<std::string, std::string>& links() {
  static const std::map<std::string, std::string> table{
      {"site", siteRoot},
      {"features", siteRoot + "osobennosti-i-novovvedeniya-servera"},
      {"cabinet", siteRoot + "cabinet"},
      {"register", siteRoot + "register"},
      {"discord", "https://discord.gg/ashfenrook"},
      {"vk", "https://vk.com/ashfenrook"},
      {"telegram", ""},
      {"youtube", "https://www.youtube.com/@ashfenrook"},
  };
  return table;
}

}  // namespace launcher
