#include <algorithm>

#include "base/fs.h"
#include "platform/file.h"
#include "platform/windows/win.h"

// The standard library's file calls under MinGW pass paths to the C runtime as they are,
// so a game folder deeper than the old 260-character limit fails there unless the system's
// long-path setting is on. These go to the system with the long form (win::SystemPath).

namespace platform {

namespace fs = std::filesystem;

namespace {

base::Error pathError(std::string_view op, const fs::path& path, DWORD code) {
  return base::PathError(op, path, win::ErrorCode(code));
}

}  // namespace

base::Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return base::Error();
  const std::wstring sys = win::SystemPath(dir);
  if (::CreateDirectoryW(sys.c_str(), nullptr)) return base::Error();
  DWORD err = ::GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    // The parents first. A root or a bare drive has none to make and fails as itself.
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (base::Error perr = MakeDirs(parent); !perr.ok()) return perr;
      if (::CreateDirectoryW(sys.c_str(), nullptr)) return base::Error();
      err = ::GetLastError();
    }
  }
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
    // A folder that is already there is what was asked for (a drive's root answers "access
    // denied"); a file of that name is not.
    const DWORD attrs = ::GetFileAttributesW(sys.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return base::Error();
  }
  return pathError("mkdir", dir, err);
}

base::Result<std::string> ReadFile(const fs::path& path, std::uintmax_t limit) {
  auto f = File::Open(path, File::Mode::kRead);
  if (!f.ok()) return f.error();
  std::string data;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n =
        f->ReadAt(buf.data(), static_cast<int64_t>(buf.size()), static_cast<int64_t>(data.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buf.data(), static_cast<size_t>(*n));
    if (data.size() > limit) return base::Errorf("read {}: file too large", base::PathToUtf8(path));
  }
  return data;
}

base::Error WriteFile(const fs::path& path, std::string_view data) {
  auto f = File::Open(path, File::Mode::kCreateTruncate);
  if (!f.ok()) return f.error();
  base::Error err = f->WriteAt(data, 0);
  if (base::Error closed = f->Close(); err.ok()) err = closed;
  return err;
}

base::Error ClearReadOnly(const fs::path& path) {
  const std::wstring sys = win::SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(sys.c_str());
  // A link's mark is its own; what it points at is not cleared through it.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attrs & FILE_ATTRIBUTE_READONLY) == 0) {
    return base::Error();
  }
  if (!::SetFileAttributesW(sys.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY))
    return pathError("chmod", path, ::GetLastError());
  return base::Error();
}

base::Error SetReadOnly(const fs::path& path) {
  const std::wstring sys = win::SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(sys.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("chmod", path, ::GetLastError());
  if (!::SetFileAttributesW(sys.c_str(), attrs | FILE_ATTRIBUTE_READONLY))
    return pathError("chmod", path, ::GetLastError());
  return base::Error();
}

// The call for the entry's kind, so a folder that still holds files says so.
base::Error RemoveFile(const fs::path& path) { return RemoveEntry(path); }

base::Error RenameOver(const fs::path& from, const fs::path& to) {
  (void)ClearReadOnly(to);
  // As the standard library moves: over an existing file, and across volumes by a copy.
  if (!::MoveFileExW(win::SystemPath(from).c_str(), win::SystemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    return pathError("rename", from, ::GetLastError());
  }
  return base::Error();
}

fs::path ResolvedPath(const fs::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  return (fs::current_path(ec) / path).lexically_normal();
}

}  // namespace platform
