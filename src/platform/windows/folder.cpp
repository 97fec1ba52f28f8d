#include <memory>
#include <string_view>

#include "base/fs.h"
#include "platform/file.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

// Closes a search handle, which CloseHandle must not be given.
struct searchCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

}  // namespace

base::Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW data{};
  std::unique_ptr<void, searchCloser> search(
      ::FindFirstFileExW(win::SystemPath(dir / L"*").c_str(), FindExInfoBasic, &data,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (search.get() == INVALID_HANDLE_VALUE) {
    search.release();
    return base::PathError("open", dir, win::LastError());
  }
  std::vector<FolderEntry> out;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Links and junctions are name surrogates; other reparse points (deduplicated or
    // cloud files) are ordinary files and folders.
    const bool surrogate = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                           IsReparseTagNameSurrogate(data.dwReserved0);
    out.push_back({std::filesystem::path(name),
                   (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, surrogate});
  } while (::FindNextFileW(search.get(), &data));
  if (DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) {
    return base::PathError("read", dir, win::ErrorCode(err));
  }
  return out;
}

namespace {

bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Removes p (found as a folder or not, a link or not, by the caller) and, for a real
// folder, its entries first.
void removeEntry(const std::filesystem::path& p, bool isDir, bool isLink,
                 std::vector<base::Error>& failed) {
  const std::wstring sys = win::SystemPath(p);
  DWORD attrs = ::GetFileAttributesW(sys.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (DWORD err = ::GetLastError(); !missing(err))
      failed.push_back(base::PathError("stat", p, win::ErrorCode(err)));
    return;
  }
  // The mark is the entry's own (a link's, not its target's).
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(sys.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (isDir && !isLink) {
    if (auto entries = ListFolder(p); entries.ok()) {
      for (const auto& e : *entries) removeEntry(p / e.name, e.isDir, e.isLink, failed);
    } else {
      failed.push_back(entries.error());
    }
  }
  // A junction or a link to a folder is removed as a folder: the call takes the link away
  // and never touches what it points at. A link to a file goes as a file.
  const BOOL ok = isDir ? ::RemoveDirectoryW(sys.c_str()) : ::DeleteFileW(sys.c_str());
  if (!ok) {
    if (DWORD err = ::GetLastError(); !missing(err))
      failed.push_back(base::PathError("remove", p, win::ErrorCode(err)));
  }
}

}  // namespace

std::vector<base::Error> RemoveTree(const std::filesystem::path& path) {
  std::vector<base::Error> failed;
  // The path's own entry, as its folder records it, tells a link from a folder.
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(win::SystemPath(path).c_str(), FindExInfoBasic, &data,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (DWORD err = ::GetLastError(); !missing(err))
      failed.push_back(base::PathError("stat", path, win::ErrorCode(err)));
    return failed;
  }
  ::FindClose(h);
  const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      IsReparseTagNameSurrogate(data.dwReserved0);
  removeEntry(path, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, isLink, failed);
  return failed;
}

base::Error RemoveEntry(const std::filesystem::path& path) {
  const std::wstring sys = win::SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(sys.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    // ERROR_DIRECTORY: a parent is a file, so this path is not there either.
    if (missing(err) || err == ERROR_DIRECTORY) return base::Error();
    return base::PathError("remove", path, win::ErrorCode(err));
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(sys.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A junction or a link to a folder carries the folder mark and goes as one: the link.
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!(dir ? ::RemoveDirectoryW(sys.c_str()) : ::DeleteFileW(sys.c_str()))) {
    DWORD err = ::GetLastError();
    if (missing(err)) return base::Error();
    return base::PathError("remove", path, win::ErrorCode(err));
  }
  return base::Error();
}

}  // namespace platform
