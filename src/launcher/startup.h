#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace launcher {

// Steps of the process start-up, before the window opens.

// Opens launcher.log in the configuration folder (rotated past 2 MiB); on failure the log
// stays on the standard error stream.
void setupLog();

// Waits for the previous launcher process to end, at most limit, then 200 ms more so it
// can let go of its files. Returns at once when there is no such process.
void waitForExit(int64_t pid, std::chrono::milliseconds limit);

// Replaces the mirror list with the "mirrors" array of launcher.config.json in dir (the
// executable's folder), when the file holds a non-empty one. Silent otherwise.
void loadOverride(const std::filesystem::path& dir);

}  // namespace launcher
