#pragma once

// Shared by the libFuzzer targets: a private scratch folder for the loaders that read their
// input from a file, and a check that stops the run with a message when an invariant breaks.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "platform/file.h"

namespace fuzz {

// One folder per fuzzing process, created on first use. The targets write their input into it
// and read it back through the loader under test, exactly as the launcher reads its state.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() /
             ("ashfen-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
    if (!std::filesystem::create_directory(p)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return p;
  }();
  return dir;
}

inline void put(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!platform::WriteFile(path, data).ok()) std::abort();
}

// An invariant that the parser promises; a broken one is a finding like a crash.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
