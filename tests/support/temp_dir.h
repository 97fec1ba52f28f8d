#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test {

// A unique folder under the system's temporary folder, removed with everything in it when
// the object goes away. It never changes the working folder: tests pass paths explicitly.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // rel is UTF-8 (on Windows too), with "/" or the platform's separators.
  std::filesystem::path operator/(std::string_view rel) const;

  // Writes a file below the folder, creating its parents.
  void Write(std::string_view rel, std::string_view data) const;
  // Reads a file below the folder; empty when missing.
  std::string Read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test
