#include "news/html_entities.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode.h"

namespace news {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pages written in Windows-1252 by old editors put its punctuation into numeric
// references; browsers show the intended characters, and so do we.
char32_t numericReplacement(uint32_t n) {
  static constexpr char32_t c1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,    // 0x88
      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,  // 0x98
  };
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return c1[n - 0x80];
  return n;
}

const NamedReference* findName(std::string_view name) {
  const NamedReference* end = namedReferences + namedReferenceCount;
  const NamedReference* it =
      std::lower_bound(namedReferences, end, name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Decodes the numeric reference at s[i] ("&#"); returns the bytes consumed, 0 when there
// are no digits (then the text is not a reference).
size_t numericReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  size_t digitsStart = j;
  uint32_t n = 0;
  for (; j < s.size(); ++j) {
    int d = hex ? hexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0) break;
    // Saturate: any value past the last code point turns into U+FFFD anyway.
    n = std::min<uint32_t>(n * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
  }
  if (j == digitsStart) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  base::AppendUtf8(out, numericReplacement(n));
  return j - i;
}

// Decodes the named reference at s[i] ("&"); returns the bytes consumed, 0 when none.
size_t namedReference(std::string_view s, size_t i, bool inAttribute, std::string& out) {
  // No name is longer than maxReferenceNameLength, so a long run of letters costs no
  // more than a short one.
  size_t run = 0;
  while (run < maxReferenceNameLength && i + 1 + run < s.size() && isAsciiAlnum(s[i + 1 + run]))
    ++run;
  if (run == 0) return 0;
  size_t afterRun = i + 1 + run;
  if (afterRun < s.size() && s[afterRun] == ';' && run < maxReferenceNameLength) {
    if (const auto* r = findName(s.substr(i + 1, run + 1))) {
      out += r->value;
      return run + 2;
    }
  }
  // Only the legacy names exist without a semicolon; the longest that fits wins.
  for (size_t len = run; len > 0; --len) {
    const auto* r = findName(s.substr(i + 1, len));
    if (r == nullptr) continue;
    size_t next = i + 1 + len;
    if (inAttribute && next < s.size() && (s[next] == '=' || isAsciiAlnum(s[next]))) return 0;
    out += r->value;
    return len + 1;
  }
  return 0;
}

}  // namespace

std::string unescapeHTML(std::string_view s, bool inAttribute) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t used = amp + 1 < s.size() && s[amp + 1] == '#'
                      ? numericReference(s, amp, out)
                      : namedReference(s, amp, inAttribute, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

}  // namespace news
