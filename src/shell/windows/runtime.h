#pragma once

// The WebView2 runtime: its loader DLL shipped beside the executable, and the runtime
// itself, which Windows may lack and which the shell then installs.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "shell/windows/webview2.h"

namespace shell::win {

// WebView2Loader.dll from the executable's folder, loaded for as long as this lives.
class Loader {
 public:
  // Fails with a text for the user when the DLL or its entry point is missing.
  static base::Result<Loader> Load();

  Loader(Loader&& o) noexcept;
  Loader& operator=(Loader&&) = delete;
  Loader(const Loader&) = delete;
  ~Loader();

  wv2::CreateEnvironmentFn createEnvironment() const { return create_; }

 private:
  Loader(HMODULE m, wv2::CreateEnvironmentFn f) : module_(m), create_(f) {}
  HMODULE module_ = nullptr;
  wv2::CreateEnvironmentFn create_ = nullptr;
};

// Whether a version the runtime's updater registered ("pv") means an installed runtime.
// The updater leaves "0.0.0.0" behind after an uninstall.
bool IsInstalledVersion(std::wstring_view pv);

// Whether the evergreen runtime is installed for the machine or for this user.
bool RuntimeInstalled();

// Downloads Microsoft's bootstrapper, checks its signature and runs it silently, waiting
// for it within ctx, while a small window tells the user what is happening (closing it
// cancels what can still be cancelled). UI thread, before the shell's window exists. Ok once
// the runtime is registered afterwards. Texts are for the user.
base::Error InstallRuntime(const base::Context& ctx);

// Where the bootstrapper is saved: a fresh name in the user's temp folder, however long its
// path. An error when the system names no temp folder, never a file in the working folder.
base::Result<std::wstring> InstallerPath();

// Bytes so far and the total (-1 while unknown), from the downloading thread.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Downloads url into a new file at path, over https only (redirects included), at most
// 32 MiB.
base::Error DownloadInstaller(const base::Context& ctx, const std::string& url,
                              const std::wstring& path, const Progress& progress);

}  // namespace shell::win
