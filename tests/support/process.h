#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

// A child process for tests that drive real programs (a display server, the launcher, the
// command-line tool). Its standard input is a pipe or empty; its standard output a pipe, a
// file or the test's; its standard error a file or the test's. The destructor stops it
// (posix: SIGTERM, then SIGKILL; Windows: at once) and reaps it, so no test leaves one
// behind.
//
// On Windows each child has a console of its own, without a window.
class Process {
 public:
  struct Setup {
    std::vector<std::string> argv;                         // UTF-8
    std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
    std::filesystem::path cwd;                             // empty: the test's
    bool pipeStdin = false;
    bool pipeStdout = false;
  };
  // Files made anew for the output (unless piped) and the error output; empty: the test's.
  struct Files {
    std::filesystem::path out;
    std::filesystem::path err;
  };

  // Null when the program can't be started.
  static std::unique_ptr<Process> Start(const Setup& setup, const Files& files = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Ends it at once, as a crash would (SIGKILL, TerminateProcess).
  void Kill();
  // What Ctrl-C at its terminal does: SIGINT on posix; on Windows the Ctrl-C event of its
  // console, which the test joins for the moment (the one console event Wine sends). False
  // when it could not be sent.
  bool Interrupt();
  // The exit status once the process has ended within limit; -1 for a signal or after Kill.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool WriteLine(std::string_view line);
  // The next line of its output (without the line break), or nothing after limit or at EOF.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Reads lines until one satisfies pred; the line, or nothing after limit.
  template <class Pred>
  std::optional<std::string> ReadUntil(Pred pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
  }

 private:
  Process() = default;
  int pid_ = -1;
  std::optional<int> status_;
  std::string buffered_;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs
  void* in_ = nullptr;
  void* out_ = nullptr;
  bool killed_ = false;
#else
  int in_ = -1, out_ = -1;
#endif
};

// Runs a program to its end and returns its exit status and output; nothing after limit.
struct Output {
  int status;
  std::string out;
};
std::optional<Output> RunProgram(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::milliseconds limit);

}  // namespace test
