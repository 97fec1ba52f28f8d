#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "platform/file.h"

namespace platform {

base::Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::PathError("open", dir, std::error_code(errno, std::generic_category()));
  std::vector<FolderEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry{e->d_name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the kind out of the listing.
      struct stat st {};
      // If this lookup fails, the entry is still listed, with both flags false.
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isDir = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  if (errno != 0)
    return base::PathError("read", dir, std::error_code(errno, std::generic_category()));
  return out;
}

namespace {

base::Error errnoError(std::string_view op, const std::filesystem::path& p) {
  return base::PathError(op, p, std::error_code(errno, std::generic_category()));
}

// Removes the entry `name` of the folder open as dirFd (AT_FDCWD: name is a path), shown
// as `shown` in errors. Every step goes through the folder's descriptor, never through a
// path again, so a folder swapped for a link meanwhile is still not followed.
void removeAt(int dirFd, const char* name, const std::filesystem::path& shown,
              std::vector<base::Error>& failed) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failed.push_back(errnoError("stat", shown));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {  // a file, or a link to anything: the entry itself goes
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
      failed.push_back(errnoError("remove", shown));
    return;
  }
  // A folder without write (or search) permission keeps its entries: it gets it back.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(dirFd, name, st.st_mode | S_IRWXU, 0);
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failed.push_back(errnoError("open", shown));
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    failed.push_back(errnoError("open", shown));
    ::close(fd);
    return;
  }
  // Listed whole first: removing while listing skips entries.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  if (errno != 0) failed.push_back(errnoError("read", shown));
  for (const auto& n : names) removeAt(::dirfd(d.get()), n.c_str(), shown / n, failed);
  d.reset();
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    failed.push_back(errnoError("remove", shown));
}

}  // namespace

std::vector<base::Error> RemoveTree(const std::filesystem::path& path) {
  std::vector<base::Error> failed;
  removeAt(AT_FDCWD, path.c_str(), path, failed);
  return failed;
}

base::Error RemoveEntry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Error();
    return errnoError("remove", path);
  }
  // Permission bits do not guard a removal on posix: only the folder's do.
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) return errnoError("remove", path);
  return base::Error();
}

}  // namespace platform
