#pragma once

// Helpers shared by the Windows files of the platform module: text conversion at the
// system boundary, error codes with readable messages, handle ownership and the current
// user's identity. Internal to src/platform/windows.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace platform::win {

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD rather than failing: these texts are
// names and messages, and a replaced character beats losing the whole text.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The form of path to hand the system's file calls. A long absolute path (near or past the
// old 260-character limit) gets the "\\?\" prefix, which lifts the limit whether or not
// the system's long-path setting is on; the prefix turns off the system's clean-up of the
// path, so the path is made absolute-normal with backslashes first. Short and relative
// paths pass unchanged.
std::wstring SystemPath(const std::filesystem::path& path);

// A Win32 error code whose message() is the system's text in UTF-8. The standard library's
// system category formats in the ANSI code page, which garbles Russian messages.
std::error_code ErrorCode(DWORD code);
inline std::error_code LastError() { return ErrorCode(::GetLastError()); }

// "<op>: <reason>", the form posix uses for errors without a path.
base::Error OpError(std::string_view op, DWORD code);

// Owns a kernel handle. Both null and INVALID_HANDLE_VALUE mean none, because the API uses
// either depending on the call.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The string form ("S-1-5-21-...") of the user this process runs as.
base::Result<std::wstring> CurrentUserSid();

// True when the process with that id runs as the same user as this one. False when it
// can't be told, which is what happens for other users' processes.
bool ProcessIsOurUser(DWORD pid);

// Security attributes that grant the current user full access and nobody else anything,
// with no inheritance from the parent folder: the Windows form of permission 0600.
class OwnerOnly {
 public:
  static base::Result<OwnerOnly> Make();
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  std::unique_ptr<void, LocalFreeDeleter> descriptor_;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace platform::win
