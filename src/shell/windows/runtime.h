#pragma once

// The WebView2 runtime: its loader DLL shipped beside the executable, and the runtime
// itself, which Windows may lack and which the shell then installs.

#include <windows.h>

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
// for it within ctx. Ok once the runtime is registered afterwards. Texts are for the user.
base::Error InstallRuntime(const base::Context& ctx);

}  // namespace shell::win
