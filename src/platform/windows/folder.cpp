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

}  // namespace platform
