// cache.json from a game folder: a broken file must never crash the scan that loads it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/hash_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::put(fuzz::scratch() / ".launcher" / "cache.json", text);
  updater::HashCache cache = updater::LoadCache(fuzz::scratch());
  (void)cache.Snapshot();
  return 0;
}
