#pragma once

// The game, started and watched for its first moments. A game that ends at once with a
// failure (a library it can't find, a client that can't read its data, Wine unable to run
// it) has shown the player nothing, and the launcher says so instead of leaving them
// guessing. The game itself is never waited for beyond that, nor stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace platform {

class StartedGame {
 public:
  struct Watch;  // the system's side of the watch, one per port

  explicit StartedGame(std::unique_ptr<Watch> watch);
  StartedGame(StartedGame&&) noexcept;
  StartedGame& operator=(StartedGame&&) noexcept;
  StartedGame(const StartedGame&) = delete;
  StartedGame& operator=(const StartedGame&) = delete;
  ~StartedGame();

  // Waits until the game ends or its watch is over: the exit code when it ended within the
  // watch; nothing when it still ran then, or when ctx ended first.
  std::optional<int64_t> WaitEarlyExit(const base::Context& ctx);

 private:
  std::unique_ptr<Watch> watch_;
};

// Starts the game's executable (a Windows program) with workdir as its working folder,
// detached: it outlives the launcher and leaves no zombie. On Linux it runs through Wine:
// the program named by $WINE, else "wine". Its first `watch` is observed.
base::Result<StartedGame> StartGame(const std::filesystem::path& exe,
                                    const std::filesystem::path& workdir,
                                    std::chrono::milliseconds watch);

}  // namespace platform
