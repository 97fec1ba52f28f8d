#include "base/fs.h"

#include <system_error>

#include "base/unicode.h"

namespace base {

namespace fs = std::filesystem;

const Error ErrPermission = Error::New("permission denied");
const Error ErrNoSpace = Error::New("no space left on device");
const Error ErrFileInUse = Error::New("file in use");

namespace {

// Windows codes arrive here already mapped to these conditions by their category
// (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL and their kin).
Error kindOf(const std::error_code& ec) {
  const std::error_condition c = ec.default_error_condition();
  if (c == std::errc::permission_denied) return ErrPermission;
  if (c == std::errc::no_space_on_device) return ErrNoSpace;
  if (c == std::errc::text_file_busy || c == std::errc::device_or_resource_busy) {
    return ErrFileInUse;
  }
  return Error();
}

}  // namespace

// Where paths are UTF-16 (Windows), the conversions are done here rather than by the
// library's u8string forms, which throw on a broken sequence: a name that isn't valid
// UTF-8 or UTF-16 gets U+FFFD in place of the broken part instead.
#ifndef _WIN32
fs::path PathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::string PathToUtf8(const fs::path& path) { return path.native(); }
#else
fs::path PathFromUtf8(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0xFFFD;
    size_t n = DecodeUtf8(text, i, cp);
    // A result of 0 marks a broken sequence: one byte becomes U+FFFD and the loop moves on by one,
    // so it can't get stuck.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // UTF-16 holds code points from 0x10000 up as two units. U+1F600 leaves 0xF600, whose upper
    // bits give 0xD83D and whose lower ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(cp));
    }
  }
  return fs::path(std::move(wide));
}

std::string PathToUtf8(const fs::path& path) {
  const auto& wide = path.native();
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char32_t>(wide[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of i skips the second unit. A surrogate without its partner falls to the next
      // branch and becomes U+FFFD.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}
#endif

std::string SystemReason(const std::error_code& ec) {
  std::string reason = ec.message();
  // Windows messages are whole sentences ("The system cannot find the file specified.\r\n");
  // after a colon the closing full stop and line break would be out of place.
  while (!reason.empty() && (reason.back() == '.' || reason.back() == '\r' ||
                             reason.back() == '\n' || reason.back() == ' ')) {
    reason.pop_back();
  }
  // Lowers the first letter unless a second capital follows, so "Access is denied" becomes "access
  // is denied" while a word such as "RPC" stays.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error SystemError(std::string text, const std::error_code& ec) {
  Error kind = kindOf(ec);
  if (kind.ok()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), kind);
}

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return SystemError(fmt::format("{} {}: {}", op, PathToUtf8(path), SystemReason(ec)), ec);
}

}  // namespace base
