#pragma once

#include <span>

#include "shell/asset.h"

namespace shell {

// The page folder, embedded when the program was built (generated source).
std::span<const Asset> EmbeddedAssets();

}  // namespace shell
