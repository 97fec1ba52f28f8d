#include "base/fs.h"

#include <fstream>
#include <system_error>

#include "base/file_watch.h"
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
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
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

Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Error();
  std::error_code ec;
  fs::create_directories(dir, ec);
  NoteNamesChanged();
  if (ec) return PathError("mkdir", dir, ec);
  return Error();
}

Result<std::string> ReadFile(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return PathError("open", path, ec);
  }
  std::string data;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) return Errorf("read {}: file too large", PathToUtf8(path));
  }
  if (in.bad()) return Errorf("read {}: input/output error", PathToUtf8(path));
  return data;
}

Error WriteFile(const fs::path& path, std::string_view data) {
  NoteNamesChanged();  // before: a name removed earlier may come back as a new file
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  NoteNamesChanged();
  if (!out) {
    std::error_code ec(errno, std::generic_category());
    return PathError("open", path, ec);
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Errorf("write {}: input/output error", PathToUtf8(path));
  return Error();
}

Error WriteFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (Error err = WriteFile(tmp, data); !err.ok()) return err;
  if (Error err = RenameOver(tmp, path); !err.ok()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err;
  }
  return Error();
}

Error ClearReadOnly(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return Error();
  if ((st.permissions() & fs::perms::owner_write) != fs::perms::none) return Error();
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec) return PathError("chmod", path, ec);
  return Error();
}

Error SetReadOnly(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (ec) return PathError("chmod", path, ec);
  return Error();
}

Error RemoveFile(const fs::path& path) {
  (void)ClearReadOnly(path);
  std::error_code ec;
  fs::remove(path, ec);
  NoteNamesChanged();
  if (ec) return PathError("remove", path, ec);
  return Error();
}

Error RenameOver(const fs::path& from, const fs::path& to) {
  (void)ClearReadOnly(to);
  std::error_code ec;
  fs::rename(from, to, ec);
  NoteNamesChanged();
  if (ec) return PathError("rename", from, ec);
  return Error();
}

}  // namespace base
