// manifest-times.json from a game folder: a broken file gives fewer remembered times, never a
// crash, and what it gives is written back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/manifest/manifest_times.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = fuzz::scratch() / ".launcher" / "manifest-times.json";
  fuzz::put(path, text);
  auto times = updater::loadManifestTimes(path);
  for (const auto& [name, t] : times) {
    fuzz::check(t.nsec >= 0 && t.nsec <= 999'999'999, "nanoseconds within a second");
  }
  if (times.empty()) return 0;
  // Remembering one more time writes the whole file back: it must read as before plus that.
  const base::Time t = times.begin()->second;
  auto want = times;
  if (auto& slot = want["fuzz-added.json"]; slot < t) slot = t;
  fuzz::check(updater::rememberManifestTime(path, "fuzz-added.json", t).ok(), "written back");
  fuzz::check(updater::loadManifestTimes(path) == want, "a written file reads the same");
  return 0;
}
