// The resume record beside a part file: read back from disk after a crash, so any bytes.
// What it accepts must survive its own writer unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "updater/transfer/download_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pm = updater::parsePartMeta(text);
  if (!pm) return 0;
  auto again = updater::parsePartMeta(base::EncodeJson(updater::toJson(*pm)));
  fuzz::check(again.has_value(), "a record read back is read again");
  fuzz::check(again->Size == pm->Size && again->SHA256 == pm->SHA256 && again->Chunk == pm->Chunk &&
                  again->Done == pm->Done,
              "a record survives a write and a read");
  return 0;
}
