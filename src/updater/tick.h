#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace updater {

// How often progress is reported while files are hashed or downloaded.
inline constexpr std::chrono::milliseconds tickPeriod{250};

// Calls fn every period until stop is requested, then returns at once without a last
// call. The first call comes one period after the start; a slow fn makes later calls
// skip, not bunch up. Runs on the caller's thread: start it on a task of its own.
void tick(std::stop_token stop, const std::function<void()>& fn,
          std::chrono::nanoseconds period = tickPeriod);

}  // namespace updater
