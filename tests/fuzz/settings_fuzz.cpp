// settings.json as the launcher reads it at start: any file gives settings within their
// ranges, and the page's strict reader copes with the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "launcher/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_CONFIG_HOME", fuzz::scratch().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::put(launcher::configDir() / "settings.json", text);
  launcher::Settings s = launcher::loadSettings();
  fuzz::check(s.Connections >= 1 && s.Connections <= 32, "connections within 1..32");
  fuzz::check(!(s.SpeedLimitMB < 0), "no negative speed limit");
  fuzz::check(!s.GameDir.empty() && !s.Edition.empty(), "a game folder and an edition");
  (void)launcher::bytesPerSecond(s.SpeedLimitMB);
  (void)base::EncodeJson(launcher::settingsToJson(s), 2);
  if (auto doc = base::ParseJson(text); doc.ok()) {
    launcher::Settings strict = launcher::defaultSettings();
    (void)launcher::readSettingsStrict(*doc, strict);
  }
  return 0;
}
