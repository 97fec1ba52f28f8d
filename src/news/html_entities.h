#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace news {

// Decodes HTML character references the way an HTML5 parser does: every named reference
// of the standard's table, the legacy ones also without a closing semicolon (longest name
// wins, so "&notin;" is one character and "&notit;" is "¬it;"), and decimal or hexadecimal
// numeric ones with the standard's replacements (0, surrogates and values past U+10FFFF
// become U+FFFD; 0x80 to 0x9F are read as Windows-1252). Anything that is not a reference
// is kept byte for byte.
//
// inAttribute applies the rule for attribute values: a legacy name without its semicolon
// that is followed by "=" or a letter or digit stays as written, so a query such as
// "?a=1&copy=2" survives.
std::string unescapeHTML(std::string_view s, bool inAttribute = false);

// The generated table (html_entities_table.cpp): names with their trailing ";" where the
// standard has one, sorted by bytes; values in UTF-8.
struct NamedReference {
  std::string_view name;
  std::string_view value;
};
inline constexpr size_t maxReferenceNameLength = 32;
extern const NamedReference namedReferences[];
extern const size_t namedReferenceCount;

}  // namespace news
