#pragma once

#include <span>
#include <string_view>

namespace shell {

// One file of the page, carried in the executable.
struct Asset {
  std::string_view path;  // relative to the page root, "/"-separated: "img/logo.png"
  std::string_view mime;  // the Content-Type it is served with
  std::string_view data;
};

// The asset at path (relative to the page root, no leading "/"); "" means "index.html".
// Null when there is none.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view path);

}  // namespace shell
