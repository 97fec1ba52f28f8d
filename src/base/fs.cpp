#include "base/fs.h"

#include <fstream>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

std::string SystemReason(const std::error_code& ec) {
  std::string reason = ec.message();
  // Windows messages are whole sentences ("The system cannot find the file specified.\r\n");
  // after a colon the closing full stop and line break would be out of place.
  while (!reason.empty() && (reason.back() == '.' || reason.back() == '\r' ||
                             reason.back() == '\n' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Errorf("{} {}: {}", op, path.string(), SystemReason(ec));
}

Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Error();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return PathError("mkdir", dir, ec);
  return Error();
}

Result<std::string> ReadFile(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return PathError("open", path, ec);
  }
  std::string data;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) return Errorf("read {}: file too large", path.string());
  }
  if (in.bad()) return Errorf("read {}: input/output error", path.string());
  return data;
}

Error WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::error_code ec(errno, std::generic_category());
    return PathError("open", path, ec);
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Errorf("write {}: input/output error", path.string());
  return Error();
}

Error WriteFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (Error err = WriteFile(tmp, data); !err.ok()) return err;
  if (Error err = RenameOver(tmp, path); !err.ok()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err;
  }
  return Error();
}

Error ClearReadOnly(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return Error();
  if ((st.permissions() & fs::perms::owner_write) != fs::perms::none) return Error();
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec) return PathError("chmod", path, ec);
  return Error();
}

Error SetReadOnly(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (ec) return PathError("chmod", path, ec);
  return Error();
}

Error RemoveFile(const fs::path& path) {
  (void)ClearReadOnly(path);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return PathError("remove", path, ec);
  return Error();
}

Error RenameOver(const fs::path& from, const fs::path& to) {
  (void)ClearReadOnly(to);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return PathError("rename", from, ec);
  return Error();
}

}  // namespace base
