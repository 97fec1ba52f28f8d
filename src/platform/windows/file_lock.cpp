#include "platform/file_lock.h"

#include "base/fs.h"
#include "platform/windows/win.h"

namespace platform {

const base::Error ErrLocked = base::Error::New("file locked by another holder");

namespace {
HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the handle drops the byte-range lock taken through it.
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
  handle_ = -1;
}

base::Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  // Shared for every kind of access: what excludes a second holder is the range lock below,
  // which the system releases when the process ends.
  HANDLE h = ::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::PathError("open", path, win::ErrorCode(::GetLastError()));
  }
  FileLock lock(reinterpret_cast<intptr_t>(h));
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return base::Wrapf(ErrLocked, "lock {}: {}", base::PathToUtf8(path), ErrLocked);
    }
    return base::PathError("lock", path, win::ErrorCode(code));
  }
  return lock;
}

}  // namespace platform
