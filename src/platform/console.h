#pragma once

// The terminal side of command-line programs: whether output goes to a terminal, how wide
// it is, and the interrupt keys.

#include <cstdio>
#include <functional>
#include <string_view>

namespace platform {

// True when standard output is a terminal (not a pipe or a file).
bool StdoutIsTerminal();

// Columns of the terminal on standard output; 80 when unknown.
int TerminalColumns();

// Writes UTF-8 text to stream (standard output or error) and flushes it. To a Windows
// console the text goes as wide characters, which the console shows whatever its code page
// (the C runtime's narrow output passes through a code page and mangles Russian); to a
// file or a pipe, and on posix, the bytes go unchanged.
void WriteText(std::FILE* stream, std::string_view utf8);

// Turns the first interrupt (Ctrl-C, SIGINT or SIGTERM) into a call of onInterrupt on a
// thread of its own, so the program can cancel its work and end in order. A second
// interrupt ends the process at once with status 130.
//
// Create it on the main thread before any other thread starts: the interrupts are blocked
// in the creating thread, and only threads started afterwards inherit that. At most one may
// exist at a time. The destructor stops watching and joins the thread; interrupts after it
// are ignored, as they come too late to stop the work.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // True once an interrupt has arrived.
  bool interrupted() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform
