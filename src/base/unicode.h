#pragma once

#include <string>
#include <string_view>

namespace base {

// Unicode lower-case mapping of a UTF-8 text, code point by code point (Latin, Cyrillic and
// every other script the C library knows). Bytes that are not valid UTF-8 pass unchanged.
// Used wherever two paths that differ only in letter case name the same file.
std::string LowerUnicode(std::string_view s);

}  // namespace base
