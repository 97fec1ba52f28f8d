#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Unicode lower-case mapping of a UTF-8 text, code point by code point (Latin, Cyrillic and
// every other script the C library knows). Bytes that are not valid UTF-8 pass unchanged.
// Used wherever two paths that differ only in letter case name the same file.
std::string LowerUnicode(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into cp and returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included). i < s.size().
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);

// True when all of s is UTF-8 as DecodeUtf8 reads it.
bool ValidUtf8(std::string_view s);

// Appends cp (at most 0x10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace base
