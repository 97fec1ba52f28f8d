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

// A child process for tests that drive real programs (a display server, the launcher).
// Its standard input and output can be pipes; its standard error goes to the test's.
// The destructor stops it (SIGTERM, then SIGKILL) and reaps it, so no test leaves one behind.
class Process {
 public:
  struct Setup {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
    std::filesystem::path cwd;                             // empty: the test's
    bool pipeStdin = false;
    bool pipeStdout = false;
  };

  // Null when the program can't be started.
  static std::unique_ptr<Process> Start(const Setup& setup);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Ends it at once, as a crash would.
  void Kill();
  // The exit status once the process has ended within limit; -1 for a signal.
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
  int in_ = -1, out_ = -1;
  std::optional<int> status_;
  std::string buffered_;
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
