#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace platform {

// An exclusive lock on a file, held by this object alone: a second FileLock on the same
// file fails, whether it is taken in another process or in this one. The system drops the
// lock when the holder closes it or ends in any way (killed included), so a lock is never
// left behind; the file itself stays and means nothing without its lock. Move-only; the
// destructor releases.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock on path (created when missing) if it is free, without waiting. Fails
  // with ErrLocked (wrapped) when another holder has it.
  static base::Result<FileLock> TryLock(const std::filesystem::path& path);

  bool held() const { return handle_ != -1; }

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_ = -1;  // a descriptor on posix, a HANDLE on Windows; -1 when none
};

extern const base::Error ErrLocked;  // "file locked by another holder"

}  // namespace platform
