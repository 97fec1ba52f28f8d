// ValidatePath and SafeJoin: a path the rule accepts always lands inside the root, and
// SafeJoin never accepts what the rule refuses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = "/game/folder";
  bool valid = updater::ValidatePath(p).ok();
  auto joined = updater::SafeJoin(root, p);
  fuzz::check(valid || !joined.ok(), "SafeJoin refuses what ValidatePath refuses");
  if (joined.ok()) {
    auto back = joined->lexically_relative(root);
    fuzz::check(!back.empty() && *back.begin() != "..", "a joined path stays inside the root");
  }
  (void)updater::foldPath(p);
  return 0;
}
