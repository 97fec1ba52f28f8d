/*
 * Binds a unix socket at the path, an entry that open() refuses, and holds its descriptor until
 * destruction.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/unopenable_file.h"

namespace test {

UnopenableFile::UnopenableFile(const std::filesystem::path &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for strcpy's terminating null; a longer path leaves ok_ false.
  if (path.native().size() >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

UnopenableFile::~UnopenableFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace test
