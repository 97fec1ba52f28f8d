#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs.h"

namespace platform {

const base::Error ErrLocked = base::Error::New("file locked by another holder");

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
  // Closing the only descriptor of the open file drops its lock.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

base::Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path, std::error_code(errno, std::generic_category()));
  FileLock lock(fd);
  // flock, not fcntl: its lock belongs to the open file, so a second open in this same
  // process conflicts too, and a child started later does not inherit it (O_CLOEXEC).
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Wrapf(ErrLocked, "lock {}: {}", base::PathToUtf8(path), ErrLocked);
    }
    return base::PathError("lock", path, std::error_code(errno, std::generic_category()));
  }
  return lock;
}

}  // namespace platform
