#include "platform/started_game.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/start.h"
#include "platform/windows/win.h"

namespace platform {

namespace fs = std::filesystem;

struct StartedGame::Watch {
  win::Handle process;  // empty when the system gave none: then nothing is watched
  std::chrono::steady_clock::time_point until;
};

StartedGame::StartedGame(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}
StartedGame::StartedGame(StartedGame&&) noexcept = default;
StartedGame& StartedGame::operator=(StartedGame&&) noexcept = default;
StartedGame::~StartedGame() = default;

std::optional<int64_t> StartedGame::WaitEarlyExit(const base::Context& ctx) {
  if (!watch_ || !watch_->process.valid()) return std::nullopt;
  while (ctx.Err().ok()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        watch_->until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // In slices, so that the end of ctx is seen within a tenth of a second.
    DWORD slice = static_cast<DWORD>(std::min<int64_t>(left.count(), 100));
    DWORD r = ::WaitForSingleObject(watch_->process.get(), slice);
    if (r == WAIT_TIMEOUT) continue;
    DWORD code = 0;
    bool ended = r == WAIT_OBJECT_0 && ::GetExitCodeProcess(watch_->process.get(), &code) != 0;
    watch_->process.reset();
    // Exit codes are unsigned: a crash reads as 0xC0000005, not as a negative number.
    if (ended) return static_cast<int64_t>(code);
    break;
  }
  watch_->process.reset();
  return std::nullopt;
}

base::Result<StartedGame> StartGame(const fs::path& exe, const fs::path& workdir,
                                    std::chrono::milliseconds watch) {
  auto state = std::make_unique<StartedGame::Watch>();
  state->until = std::chrono::steady_clock::now() + watch;
  auto create = [](const fs::path& p, const std::vector<std::string>& a, const fs::path& wd,
                   win::Handle* h) { return win::CreateDetached(p, a, wd, h); };
  auto shell = [](const fs::path& p, const std::vector<std::string>& a, const fs::path& wd,
                  win::Handle* h) { return win::ShellStart(p, a, wd, h); };
  if (base::Error err = win::StartProgram(exe, {}, workdir, create, shell, &state->process);
      !err.ok()) {
    return err;
  }
  return StartedGame(std::move(state));
}

}  // namespace platform
