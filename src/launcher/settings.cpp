/*
 * Loads, repairs, converts and saves the launcher's settings. loadSettings starts from the
 * defaults, lays the parsed file over them leniently and passes the result through normalized, so
 * the same repairs apply with or without a file. Both readers share one key table, while
 * settingsToJson spells the same keys again for saveSettings. Nothing is cached or locked here;
 * App::SetSpeedLimit holds its own lock around the save.
 */
#include "launcher/settings.h"

#include <cmath>
#include <limits>

#include "base/fs.h"
#include "launcher/config.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* settingsFileName = "settings.json";

// Calls read once per key and field; the callers' lambdas take auto& because the field types
// differ. A new setting needs a line here and one in settingsToJson, or it is loaded but not
// saved, or the reverse.
template <class Reader>
void forEachField(Settings& s, Reader read) {
  read("gameDir", s.GameDir);
  read("edition", s.Edition);
  read("connections", s.Connections);
  read("speedLimitMB", s.SpeedLimitMB);
  read("autoUpdate", s.AutoUpdate);
  read("closeOnPlay", s.CloseOnPlay);
  read("clearCache", s.ClearCache);
  read("writeRealmlist", s.WriteRealmlist);
}

}  // namespace

fs::path configDir() { return platform::ConfigDir(); }

fs::path exeDir() { return platform::ExeDir(); }

Settings defaultSettings() {
  Settings s;
  s.GameDir = base::PathToUtf8(exeDir());
  return s;
}

void readSettingsLenient(const base::Json& obj, Settings& s) {
  forEachField(s,
               [&](std::string_view key, auto& field) { (void)base::ReadField(obj, key, field); });
}

base::Error readSettingsStrict(const base::Json& obj, Settings& s) {
  if (!obj.is_object() && !obj.is_null()) return base::Errorf("settings: not an object");
  base::Error err;
  forEachField(s, [&](std::string_view key, auto& field) {
    // Only the first mismatch in forEachField's order is kept, and later fields are still read, so
    // s may be partly changed when an error comes back.
    if (!base::ReadField(obj, key, field) && err.ok()) {
      err = base::Errorf("settings: wrong type for {}", key);
    }
  });
  return err;
}

Settings loadSettings() {
  Settings s = defaultSettings();
  auto text = platform::ReadFile(configDir() / settingsFileName, 16 * 1024 * 1024);
  if (text.ok()) {
    auto doc = base::ParseJson(*text);
    if (doc.ok() && doc->is_object()) readSettingsLenient(*doc, s);
  }
  // defaultSettings leaves Edition empty; this step fills it in even when no file was read.
  return normalized(std::move(s));
}

Settings normalized(Settings s) {
  if (s.GameDir.empty()) s.GameDir = base::PathToUtf8(exeDir());
  s.Edition = editionFor(s.Edition).ID;
  if (s.Connections <= 0) s.Connections = 8;
  if (s.Connections > 32) s.Connections = 32;
  if (s.SpeedLimitMB < 0) s.SpeedLimitMB = 0;
  return s;
}

base::Json settingsToJson(const Settings& s) {
  base::Json j = base::Json::object();
  j["gameDir"] = s.GameDir;
  j["edition"] = s.Edition;
  j["connections"] = s.Connections;
  j["speedLimitMB"] = s.SpeedLimitMB;
  j["autoUpdate"] = s.AutoUpdate;
  j["closeOnPlay"] = s.CloseOnPlay;
  j["clearCache"] = s.ClearCache;
  j["writeRealmlist"] = s.WriteRealmlist;
  return j;
}

base::Error saveSettings(const Settings& s) {
  fs::path dir = configDir();
  if (base::Error err = platform::MakeDirs(dir); !err.ok()) return err;
  // Flushed before a rename and the folder after it: neither a write cut short nor a power
  // cut may leave a file that loses every setting.
  return platform::WriteFileDurable(dir / settingsFileName, base::EncodeJson(settingsToJson(s), 2));
}

int64_t bytesPerSecond(double speedLimitMB) {
  double product = speedLimitMB * 1024 * 1024;
  // 2^63 is exactly representable; anything at or beyond it (or NaN) does not fit.
  constexpr double limit = 9223372036854775808.0;
  // Negated so that NaN, which fails both comparisons, is caught before the cast, whose result
  // would be undefined. 1.5 passes and gives 1572864.
  if (!(product < limit && product >= -limit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(product));
}

}  // namespace launcher
