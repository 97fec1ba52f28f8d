/*
 * Lists the direct entries of one folder in the order the system returns them, describing links
 * themselves and not their targets.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

}  // namespace platform
