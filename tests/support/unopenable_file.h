#pragma once

#include <filesystem>

namespace test {

// Puts something at a path that exists but that no one can open for reading
// while the object lives, root included: a bound unix socket on posix, a file
// held open with no sharing allowed on Windows (as another program holding it
// locked would). ok() tells whether it could be made.
class UnopenableFile {
 public:
  explicit UnopenableFile(const std::filesystem::path &path);
  ~UnopenableFile();
  UnopenableFile(const UnopenableFile &) = delete;
  UnopenableFile &operator=(const UnopenableFile &) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  void *handle_ = nullptr;  // HANDLE on Windows
  int fd_ = -1;             // the socket on posix
};

}  // namespace test
