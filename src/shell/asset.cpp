/*
 * Finds a page file by exact, case-sensitive path, with an empty path or a trailing "/" standing
 * for that folder's index.html.
 */
#include "shell/asset.h"

namespace shell {

const Asset* FindAsset(std::span<const Asset> assets, std::string_view path) {
  if (path.empty() || path.back() == '/') {
    std::string_view dir = path;
    for (const auto& a : assets) {
      // "index.html" has 10 characters, so "img/" can match only a path of 14.
      if (a.path.size() == dir.size() + 10 && a.path.substr(0, dir.size()) == dir &&
          a.path.substr(dir.size()) == "index.html") {
        return &a;
      }
    }
    return nullptr;
  }
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace shell
