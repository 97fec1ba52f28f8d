#include "shell/windows/addresses.h"

#include "base/text.h"

namespace shell::win {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsPageURL(std::string_view url) { return base::HasPrefix(url, pageOrigin); }

std::optional<std::string> AssetPathForURL(std::string_view url) {
  if (!IsPageURL(url)) {
    // The bare origin is the root document.
    if (url == pageOrigin.substr(0, pageOrigin.size() - 1)) return std::string();
    return std::nullopt;
  }
  std::string_view raw = url.substr(pageOrigin.size());
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Embedded names are plain "/"-separated paths; these would only serve to confuse a
    // lookup or a log line.
    if (c == '\0' || c == '\\') return std::nullopt;
    path.push_back(c);
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

std::string ResponseHeaders(std::string_view mime) {
  std::string h = "Content-Type: ";
  h += mime;
  // The files are part of the executable: a new version brings new files, so a cached
  // copy from an older run must never be used.
  h += "\r\nCache-Control: no-store";
  return h;
}

bool IsWebAddress(std::string_view url) {
  std::string lower = base::AsciiLower(url.substr(0, 8));
  return (base::HasPrefix(lower, "https://") && url.size() > 8) ||
         (base::HasPrefix(lower, "http://") && url.size() > 7);
}

}  // namespace shell::win
