#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace launcher {

// The user's settings, kept in settings.json in the configuration folder.
struct Settings {
  std::string GameDir;         // "gameDir": folder of the game client
  std::string Edition;         // "edition": id in the editions table
  int64_t Connections = 8;     // "connections": parallel downloads, 1 to 32
  double SpeedLimitMB = 0;     // "speedLimitMB": MiB per second; 0 means no limit
  bool AutoUpdate = true;      // "autoUpdate"
  bool CloseOnPlay = false;    // "closeOnPlay"
  bool ClearCache = true;      // "clearCache"
  bool WriteRealmlist = true;  // "writeRealmlist"

  bool operator==(const Settings&) const = default;
};

// The configuration folder and the executable's folder.
std::filesystem::path configDir();
std::filesystem::path exeDir();

// The defaults: the game next to the executable, everything else as the fields say.
Settings defaultSettings();

// Reads settings.json over the defaults and normalises the result. A missing or broken
// file means defaults; a field of the wrong type keeps its default. Never writes.
Settings loadSettings();

// Empty folder -> executable's folder; unknown edition -> the first edition; connections
// outside 1..32 -> 8 below, 32 above; a negative limit -> 0.
Settings normalized(Settings s);

// Writes settings.json (creating the folder) through a temporary file and a rename,
// two-blank indent, no final line break.
base::Error saveSettings(const Settings& s);

base::Json settingsToJson(const Settings& s);
// Reads the keys of obj over s, forgivingly: a wrong type leaves that field alone.
void readSettingsLenient(const base::Json& obj, Settings& s);
// Reads the keys of obj over s strictly, as a page argument is decoded: a key of the wrong
// type fails the whole value.
base::Error readSettingsStrict(const base::Json& obj, Settings& s);

// The rate limiter's bytes per second for a limit in MiB per second: the product truncated
// toward zero, or the most negative value (no limit) when it does not fit.
int64_t bytesPerSecond(double speedLimitMB);

}  // namespace launcher
