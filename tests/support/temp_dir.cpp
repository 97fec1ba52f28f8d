#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/file.h"

namespace test {

namespace fs = std::filesystem;

namespace {

// The narrow path constructor reads the system's code page on Windows; test sources are UTF-8.
fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() /
                 ("ashfen-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name clash draws a new
    // name instead of sharing the folder.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

// Through the platform layer, which reaches folders past the old 260-character limit of
// Windows and clears the read-only marks and folder permissions a test may have left.
TempDir::~TempDir() { (void)platform::RemoveTree(path_); }

fs::path TempDir::operator/(std::string_view rel) const { return path_ / fromUtf8(rel); }

void TempDir::Write(std::string_view rel, std::string_view data) const {
  fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test
