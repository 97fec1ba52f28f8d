#pragma once

#include <string_view>

namespace updater {

// Compares dotted version numbers part by part as 64-bit integers: 1 when a is newer, -1
// when older, 0 when equal. Surrounding white space and one leading lowercase "v" are
// ignored; a missing, empty or non-numeric part counts as 0, so "1.0" equals "1.0.0".
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace updater
