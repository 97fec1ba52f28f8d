#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updater/progress.h"

namespace tools {

// printf to standard output and error, for text in UTF-8: a Windows console is handed it
// as wide text (platform::WriteText), so Russian reads as Russian there.
[[gnu::format(gnu_printf, 1, 2)]] void Printf(const char* format, ...);
[[gnu::format(gnu_printf, 1, 2)]] void Eprintf(const char* format, ...);

// Where sync and pending write for people and for programs. Safe to call from any thread:
// progress arrives from the updater's threads, states from the caller's.
class Reporter {
 public:
  enum class Mode {
    kTerminal,  // state lines and a one-line progress bar redrawn in place
    kPlain,     // state lines and a progress line about once a second (logs, pipes)
    kJson,      // one JSON object per line: state and progress events
  };

  // columns: the terminal's width (kTerminal only).
  Reporter(Mode mode, std::FILE* out, int columns);

  // A state of the run with the launcher's message for it.
  void State(std::string_view state, std::string_view message);
  void Progress(const updater::Progress& p);
  // A line for people that is no event (for example a newer launcher): standard output in
  // the text modes, standard error with --json so the event stream stays clean.
  void Note(std::string_view text);
  // Takes a progress bar off the terminal, before something else writes to it.
  void ClearBar();

 private:
  void clearBarLocked();
  void writeLocked(std::string_view text);

  const Mode mode_;
  std::FILE* const out_;
  const int columns_;

  std::mutex mu_;  // guards everything below and every write to out_
  bool barShown_ = false;
  std::optional<updater::Phase> lastPhase_;  // none before the first report
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "512 Б", "1.5 КиБ", "12.3 МиБ", "1.25 ГиБ".
std::string formatBytes(int64_t n);
// "0:07", "12:05", "1:02:03"; empty for a negative value (no estimate).
std::string formatDuration(double seconds);
// The progress as one line of text without a bar: phase, percent, bytes, files, speed, time
// left and the current file, leaving out what the phase does not have.
std::string progressText(const updater::Progress& p);
// The same with a bar, cut to at most width columns (one column per code point); a long file
// name loses its beginning first.
std::string progressBar(const updater::Progress& p, int width);

}  // namespace tools
