/*
 * Creates, reads, writes, renames and removes files by path through the standard library. Calls
 * that change names tell base so before they look at the outcome, since a failed call may have
 * done part of its work. Removing and replacing first restore the target's owner write bit and
 * leave it to the final step to report errors.
 */
#include <fstream>
#include <system_error>

#include "base/file_watch.h"
#include "base/fs.h"
#include "platform/file.h"

// The standard library's calls take any path here, long ones included.

namespace platform {

namespace fs = std::filesystem;

base::Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return base::Error();
  std::error_code ec;
  fs::create_directories(dir, ec);
  base::NoteNamesChanged();
  if (ec) return base::PathError("mkdir", dir, ec);
  return base::Error();
}

base::Result<std::string> ReadFile(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return base::PathError("open", path, ec);
  }
  std::string data;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail bit, yet its bytes count, so they are
    // appended before the loop tests the stream.
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Checked per chunk, so a huge file is dropped early. With limit 100000, a file of exactly
    // that size passes (65536, then 34464).
    if (data.size() > limit) return base::Errorf("read {}: file too large", base::PathToUtf8(path));
  }
  if (in.bad()) return base::Errorf("read {}: input/output error", base::PathToUtf8(path));
  return data;
}

base::Error WriteFile(const fs::path& path, std::string_view data) {
  base::NoteNamesChanged();  // before: a name removed earlier may come back as a new file
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  base::NoteNamesChanged();
  if (!out) {
    std::error_code ec(errno, std::generic_category());
    return base::PathError("open", path, ec);
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a full disk shows in the check below.
  out.close();
  if (!out) return base::Errorf("write {}: input/output error", base::PathToUtf8(path));
  return base::Error();
}

base::Error ClearReadOnly(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // Links are left alone because fs::permissions would change their target.
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return base::Error();
  if ((st.permissions() & fs::perms::owner_write) != fs::perms::none) return base::Error();
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec) return base::PathError("chmod", path, ec);
  return base::Error();
}

// Clears all three write bits, while ClearReadOnly restores only the owner's: 0664 becomes 0444,
// then 0644.
base::Error SetReadOnly(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (ec) return base::PathError("chmod", path, ec);
  return base::Error();
}

base::Error RemoveFile(const fs::path& path) {
  (void)ClearReadOnly(path);
  std::error_code ec;
  // A missing file sets no error, so removing it succeeds.
  fs::remove(path, ec);
  base::NoteNamesChanged();
  if (ec) return base::PathError("remove", path, ec);
  return base::Error();
}

base::Error RenameOver(const fs::path& from, const fs::path& to) {
  (void)ClearReadOnly(to);
  std::error_code ec;
  fs::rename(from, to, ec);
  base::NoteNamesChanged();
  if (ec) return base::PathError("rename", from, ec);
  return base::Error();
}

// The existing part is resolved and the missing rest appended; an error gives an empty path.
fs::path ResolvedPath(const fs::path& path) {
  std::error_code ec;
  return fs::weakly_canonical(path, ec);
}

}  // namespace platform
