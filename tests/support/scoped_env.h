#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace test {

// Sets an environment variable for one test and restores it afterwards. A null value
// removes the variable. On Windows the variable is set through its wide form, so a path
// keeps every character.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name,
                  value ? std::optional<std::filesystem::path>(fromUtf8(value)) : std::nullopt) {}
  ScopedEnv(const char* name, const std::filesystem::path& value)
      : ScopedEnv(name, std::optional<std::filesystem::path>(value)) {}
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  using native = std::filesystem::path::string_type;

  static std::filesystem::path fromUtf8(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  }

  ScopedEnv(const char* name, const std::optional<std::filesystem::path>& value)
      : name_(std::filesystem::path(name).native()) {
#ifdef _WIN32
    if (const wchar_t* old = _wgetenv(name_.c_str())) old_ = old;
#else
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
    set(value ? std::optional<native>(value->native()) : std::nullopt);
  }

  void set(const std::optional<native>& value) const {
#ifdef _WIN32
    // An empty value removes the variable; Windows keeps no empty ones.
    _wputenv_s(name_.c_str(), value ? value->c_str() : L"");
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  native name_;
  std::optional<native> old_;
};

// Points platform::ConfigDir() at dir for one test: XDG_CONFIG_HOME on Linux, APPDATA on
// Windows.
class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& dir) : env_(variable, dir) {}

 private:
#ifdef _WIN32
  static constexpr const char* variable = "APPDATA";
#else
  static constexpr const char* variable = "XDG_CONFIG_HOME";
#endif
  ScopedEnv env_;
};

}  // namespace test
