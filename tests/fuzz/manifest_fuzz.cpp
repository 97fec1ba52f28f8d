// ParseManifest on hostile bytes: it must never crash, and whatever it accepts must be safe
// for the downloader to act on.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = updater::ParseManifest(text, "", "");
  if (!m.ok()) return 0;
  fuzz::check(m->Format == 1, "an accepted manifest has format 1");
  fuzz::check(!m->FilesRoot.empty() && m->FilesRoot.back() == '/', "files root ends in /");
  for (const auto& f : m->Files) {
    fuzz::check(updater::ValidatePath(f.Path).ok(), "every listed path keeps the path rule");
    fuzz::check(updater::SafeJoin("/game", f.Path).ok(), "every listed path joins below root");
    fuzz::check(f.Size >= 0 && f.SHA256.size() == 64, "sizes and digests are well formed");
  }
  for (const auto& d : m->Delete) fuzz::check(updater::ValidatePath(d).ok(), "deletions too");
  (void)m->TotalSize();
  return 0;
}
