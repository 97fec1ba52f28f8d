#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace test {

// The real launcher executable on a private X display with a fresh configuration folder.
// Every launcher started here shares that folder (and so its log and its instance lock).
class LauncherSession {
 public:
  bool ok() const { return desk.ok(); }

  // Starts the launcher with args; null when it can't be started.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args = {}) {
    return StartExe(ASHFEN_LAUNCHER_EXE, args);
  }

  // Starts a copy of the launcher (which reads launcher.config.json beside itself).
  std::unique_ptr<Process> StartExe(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = desk.Env();
    env.emplace_back("XDG_CONFIG_HOME", home.path().string());
    // The compiled-in site is not on this machine: its requests go to a closed local port
    // instead of asking a name server (loopback hosts bypass it).
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    env.emplace_back("HTTPS_PROXY", nowhere);
    env.emplace_back("HTTP_PROXY", nowhere);
    env.emplace_back("NO_PROXY", "127.0.0.1,localhost");
    return Process::Start({argv, env, {}, false, false});
  }

  std::filesystem::path configDir() const { return home / "AshfenRookLauncher"; }
  std::string Log() const { return home.Read("AshfenRookLauncher/launcher.log"); }

  // Waits until the log holds fragment count times.
  bool WaitForLog(const std::string& fragment, int count, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::string log = Log();
      int seen = 0;
      for (size_t at = log.find(fragment); at != std::string::npos;
           at = log.find(fragment, at + 1)) {
        ++seen;
      }
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Desktop desk;
  TempDir home;
};

}  // namespace test
