// launcher.config.json beside the executable, and the mirror list built from what it gives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "launcher/config.h"
#include "launcher/startup.h"
#include "updater/transfer/mirrors.h"

// Loads each input as the override, builds mirrors from the resulting process-wide list and forms
// an address on each.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto defaults = launcher::mirrorList();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The list outlives this call: without the reset, one input's override could leak into the next.
  launcher::mirrorList() = defaults;
  fuzz::put(fuzz::scratch() / "launcher.config.json", text);
  launcher::loadOverride(fuzz::scratch());
  auto mirrors = updater::NewMirrors(launcher::mirrorList());
  // A refused list is an accepted outcome, not a finding.
  if (mirrors.ok()) {
    for (int i = 0; i < mirrors->Len(); ++i) (void)mirrors->URL(0, i, "manifest.json");
  }
  return 0;
}
