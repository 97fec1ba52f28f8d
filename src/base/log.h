#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace base {

// The process's one log. Until SetupLog opens a file, lines go to the standard error
// stream only; afterwards each line goes to the file first, then to standard error.
// Every line is the local time as "YYYY/MM/DD hh:mm:ss", a blank and the message, with a
// line break added when the message has none. Safe to call from any thread.

// Opens path for appending (created 0644), after moving it to path + ".1" when it is larger
// than 2 MiB. Creates the folder first. Failures are silent: the log stays on stderr.
void SetupLog(const std::filesystem::path& path);

// Closes the file and returns the log to stderr alone (for tests).
void ResetLog();

void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  LogLine(fmt::format(f, std::forward<A>(a)...));
}

// Size past which SetupLog starts a new file.
inline constexpr std::uintmax_t logRotateSize = 2 * 1024 * 1024;

}  // namespace base
