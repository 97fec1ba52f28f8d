/*
 * Finds where the final response's headers end in a run of lines that may hold several responses.
 * Each status line clears what was gathered, header lines add to it, and a blank line is judged by
 * the status held then. A reader serves one transfer, since complete_ is never cleared.
 */
#include "net/response_reader.h"

#include <charconv>
#include <string>

#include "base/text.h"

namespace net {

namespace {

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool ResponseReader::OnHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new response begins: an interim or redirect answer came before it.
    response_ = Response();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), response_.status);
    }
    return false;
  }
  if (line.empty()) {
    if (response_.status >= 100 && response_.status < 200) return false;
    // Without a Location there is nothing to follow, so a bare 302 counts as final.
    if (isFollowedRedirect(response_.status) && !response_.Get("Location").empty()) return false;
    if (complete_) return false;  // the end of trailers
    complete_ = true;
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  Header h{std::string(line.substr(0, colon)),
           std::string(base::TrimSpace(line.substr(colon + 1)))};
  if (base::EqualFoldAscii(h.name, "Content-Length")) {
    int64_t n = -1;
    auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    // The number must fill the whole value: "12x" stops at the x and gives -1, as does an empty or
    // overflowing one.
    response_.contentLength = ec == std::errc() && p == h.value.data() + h.value.size() ? n : -1;
  }
  response_.headers.push_back(std::move(h));
  return false;
}

}  // namespace net
