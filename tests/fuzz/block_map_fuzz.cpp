// A block map as a mirror serves it: any bytes. What the parser accepts must survive its own
// writer unchanged, and planning from it must cover the file it claims exactly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/delta/block_map.h"
#include "updater/delta/delta_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = updater::ParseBlockMap(bytes);
  if (!m.ok()) return 0;
  fuzz::check(updater::EncodeBlockMap(*m) == bytes, "a map survives a read and a write");
  // Every other block found, at made-up places: the segments still tile the file.
  std::vector<int64_t> found(m->Weak.size(), -1);
  for (size_t i = 0; i < found.size(); i += 2) found[i] = static_cast<int64_t>(i) * 3;
  auto plan = updater::planSegments(*m, found, updater::deltaMergeGap);
  int64_t at = 0;
  for (const auto& s : plan.segments) {
    fuzz::check(s.off == at && s.len > 0, "segments follow each other without gaps");
    at += s.len;
  }
  fuzz::check(at == m->FileSize, "segments cover the whole file");
  return 0;
}
