#pragma once

#include <filesystem>
#include <string_view>

#include "base/fs.h"

namespace test {

// A folder below top, deeper than the old 260-character limit of Windows (past 300
// characters before its last name, last) and named in Cyrillic. Creates nothing.
//
// Wine has no such limit, so there a file call that misses the long form ("\\?\") still
// works. A last name ending in a dot shows it all the same: only the long form keeps a
// trailing dot, the plain form drops it, so such a call misses the folder.
inline std::filesystem::path DeepFolder(const std::filesystem::path& top,
                                        std::string_view last = "Последняя.") {
  std::filesystem::path p = top;
  // Counted as the system counts (UTF-16 units on Windows), not in UTF-8 bytes, of which a
  // Cyrillic letter takes two.
  while (p.native().size() < 300) p /= base::PathFromUtf8("Очень длинная папка");
  return p / base::PathFromUtf8(last);
}

}  // namespace test
