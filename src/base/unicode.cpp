#include "base/unicode.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdint>

namespace base {
namespace {

// The mapping must not depend on the user's locale, so it comes from a fixed locale made
// once. Where the C library lacks one, only ASCII letters fold.
#ifdef _WIN32
// The Windows C runtime has its own locale type, and wide characters are UTF-16 there: code
// points beyond the first plane keep their case. Its "C" locale folds ASCII only, so a named
// one is needed; the language matters only for the few letters Turkish treats apart.
using Locale = _locale_t;
Locale makeLocale() { return _create_locale(LC_CTYPE, "English"); }
wint_t toLower(char32_t cp, Locale loc) {
  return cp > 0xFFFF ? static_cast<wint_t>(cp) : _towlower_l(static_cast<wint_t>(cp), loc);
}
#else
using Locale = locale_t;
Locale makeLocale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (l != static_cast<locale_t>(nullptr)) return l;
  }
  return static_cast<locale_t>(nullptr);
}
wint_t toLower(char32_t cp, Locale loc) { return towlower_l(static_cast<wint_t>(cp), loc); }
#endif

Locale utf8Locale() {
  static const Locale loc = makeLocale();
  return loc;
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Locale loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case in game paths
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (loc == static_cast<Locale>(nullptr)) {
      out.append(s.substr(i, n));
    } else {
      wint_t lower = toLower(cp, loc);
      AppendUtf8(out, static_cast<char32_t>(lower));
    }
    i += n;
  }
  return out;
}

size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace base
