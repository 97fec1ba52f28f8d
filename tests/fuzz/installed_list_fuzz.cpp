// installed.json decides what gets deleted: whatever it yields must keep the path rule.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/manifest/manifest.h"
#include "updater/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = fuzz::scratch() / ".launcher" / "installed.json";
  fuzz::put(path, text);
  for (const auto& p : updater::loadList(path)) {
    fuzz::check(updater::ValidatePath(p).ok(), "listed paths keep the path rule");
    fuzz::check(updater::SafeJoin(fuzz::scratch(), p).ok(), "listed paths stay in the folder");
  }
  return 0;
}
