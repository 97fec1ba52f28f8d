/*
 * Keeps an open file as a descriptor plus the path used in its errors, and adds calls that work on
 * a path alone: metadata, free space, flushing and creating a private file. Reads and writes name
 * their own offset, so they share no file position. The sync calls report to a test's watch, when
 * one is set, but only after the system call succeeded. Syncing a file covers its contents; a name
 * newly created or renamed in a folder needs SyncFolder as well.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/file_watch.h"
#include "base/fs.h"

namespace platform {

namespace {

// Takes the error number as an argument because posix_fallocate returns its error instead of
// setting errno.
base::Error FileError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::PathError(op, path, std::error_code(err, std::generic_category()));
}

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

// Tells a watching test which file's data has just reached the disk.
void noteSynced(int fd) {
  base::FileWatch* w = base::CurrentFileWatch();
  if (w == nullptr) return;
  struct stat st;
  // The file is identified by inode number, so the report doesn't depend on the name it has at
  // that moment.
  if (::fstat(fd, &st) == 0) w->FileSynced(static_cast<uint64_t>(st.st_ino));
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Without this both objects would close the same descriptor, and the second close could hit an
  // unrelated file that had been given the number since.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fdOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

// A close error is lost here; a caller that needs to know calls Close first, which leaves nothing
// for the destructor to close.
File::~File() {
  if (handle_ >= 0) ::close(fdOf(handle_));
}

// Only kRead fails on a missing file. kReadWrite keeps existing contents, kCreateTruncate empties
// them.
base::Result<File> File::Open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
    case Mode::kCreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  const bool creates = mode != Mode::kRead;
  // Noted before the open too, so a failed open is also covered; the second note runs only on
  // success.
  if (creates) base::NoteNamesChanged();
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", path, errno);
  if (creates) base::NoteNamesChanged();
  return File(fd, path);
}

// The path isn't opened again, so this works after a rename or removal and keeps the access mode.
// Each of the two objects closes its own descriptor.
base::Result<File> File::Reopen() const {
  // A duplicate shares the open file; the positional calls use no shared offset.
  int fd = ::fcntl(fdOf(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FileError("open", path_, errno);
  return File(fd, path_);
}

// pwrite may take only part of the data. With 10 bytes for offset 100 and 6 taken, the next round
// writes the remaining 4 at 106. On an error the earlier parts stay written.
base::Error File::WriteAt(std::string_view data, int64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fdOf(handle_), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Error();
}

// Makes a single successful pread, so the result can be less than n, and 0 means end of file. n
// must not be negative: the cast would turn it into a huge size.
base::Result<int64_t> File::ReadAt(char* buf, int64_t n, int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fdOf(handle_), buf, static_cast<size_t>(n), offset);
    if (got >= 0) return static_cast<int64_t>(got);
    if (errno != EINTR) return FileError("read", path_, errno);
  }
}

base::Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fdOf(handle_), &st) != 0) return FileError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Error File::Truncate(int64_t size) const {
  if (::ftruncate(fdOf(handle_), size) != 0) return FileError("truncate", path_, errno);
  return base::Error();
}

base::Error File::Allocate(int64_t size) const {
  // posix_fallocate rejects a length of 0, so ftruncate handles it, and reports the error for a
  // negative size.
  if (size <= 0) return Truncate(size);
  int err = ::posix_fallocate(fdOf(handle_), 0, size);
  if (err == 0) return base::Error();
  // The file system can't reserve blocks. Truncate still sets the length, but later writes can
  // then run out of space.
  if (err == EOPNOTSUPP || err == EINVAL) return Truncate(size);
  return FileError("allocate", path_, err);
}

base::Error File::Sync() const {
  if (::fsync(fdOf(handle_)) != 0) return FileError("sync", path_, errno);
  noteSynced(fdOf(handle_));
  return base::Error();
}

// fdatasync may leave out metadata such as the modification time, but not a changed size, which
// reading the data back needs.
base::Error File::SyncData() const {
  if (::fdatasync(fdOf(handle_)) != 0) return FileError("sync", path_, errno);
  noteSynced(fdOf(handle_));
  return base::Error();
}

// Only a hint, so its result is dropped: it starts writing dirty pages (length 0 means to the end
// of the file) and promises nothing about durability. Sync or SyncData is still needed.
void File::StartWriteback() const {
#ifdef __linux__
  (void)::sync_file_range(fdOf(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

base::Error File::Close() {
  if (handle_ < 0) return base::Error();
  int fd = fdOf(handle_);
  // Cleared before the close, so that even a failed close is not repeated by the destructor. A
  // second Close returns success.
  handle_ = -1;
  if (::close(fd) != 0) return FileError("close", path_, errno);
  return base::Error();
}

// Follows symbolic links, so the result describes the target.
base::Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileError("stat", path, errno);
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  // 1.5 s after the epoch gives 1 * 1000000000 + 500000000 = 1500000000. The cast comes first so
  // that the product is computed in 64 bits.
  info.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  return info;
}

base::Result<int64_t> FreeSpace(const std::filesystem::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return FileError("statvfs", path, errno);
  // f_bavail, not f_bfree: the blocks kept for root are not ours to use.
  const uint64_t block = st.f_frsize > 0 ? st.f_frsize : 1;
  // Dividing the limit avoids an overflow in the product below; larger values are capped at
  // INT64_MAX.
  if (st.f_bavail > static_cast<uint64_t>(INT64_MAX) / block) return int64_t{INT64_MAX};
  return static_cast<int64_t>(st.f_bavail * block);
}

namespace {

// Runs fn on a read-only descriptor of path (a folder works too) and closes it.
base::Error onDescriptor(const std::filesystem::path& path, std::string_view op, int (*fn)(int)) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", path, errno);
  base::Error err;
  // errno is read here, before close can change it. fn must return 0 on success and set errno
  // otherwise, as fsync does.
  if (fn(fd) != 0) err = FileError(op, path, errno);
  ::close(fd);
  return err;
}

}  // namespace

base::Error SyncFolder(const std::filesystem::path& dir) {
  // An empty path is what parent_path gives for a bare file name, hence the working folder.
  base::Error err = onDescriptor(dir.empty() ? "." : dir, "sync", ::fsync);
  if (base::FileWatch* w = base::CurrentFileWatch(); w != nullptr && err.ok()) {
    w->FolderSynced(dir.empty() ? "." : dir);
  }
  return err;
}

const bool kWindowsFileNames = false;

#ifdef __linux__
const bool kCanSyncFileSystem = true;
base::Error SyncFileSystem(const std::filesystem::path& path) {
  // syncfs flushes the whole file system that holds path, not just path.
  base::Error err = onDescriptor(path, "syncfs", ::syncfs);
  if (base::FileWatch* w = base::CurrentFileWatch(); w != nullptr && err.ok()) {
    w->FileSystemSynced(path);
  }
  return err;
}
#else
const bool kCanSyncFileSystem = false;
// Fails on each call; kCanSyncFileSystem tells callers so beforehand.
base::Error SyncFileSystem(const std::filesystem::path& path) {
  return FileError("syncfs", path, ENOSYS);
}
#endif

}  // namespace platform

namespace platform {

const base::Error ErrExists = base::Error::New("file exists");

// Leaves either a complete, synced file or none of its own. O_EXCL refuses an existing name, even
// a dangling link, so nothing already there is overwritten.
base::Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return base::Wrapf(ErrExists, "create {}: {}", path.string(), ErrExists);
    return FileError("create", path, errno);
  }
  base::Error err;
  // The umask can only take bits away, but a file meant for the owner alone gets exactly these.
  if (::fchmod(fd, 0600) != 0) err = FileError("chmod", path, errno);
  while (err.ok() && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = FileError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err.ok() && ::fsync(fd) != 0) err = FileError("sync", path, errno);
  // The close runs after an earlier failure too, but the first error is the one returned.
  if (::close(fd) != 0 && err.ok()) err = FileError("close", path, errno);
  // O_EXCL made this file ours, so it may be removed; a leftover would make the next attempt fail
  // with ErrExists.
  if (!err.ok()) ::unlink(path.c_str());
  return err;
}

}  // namespace platform
