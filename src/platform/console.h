#pragma once

// The terminal side of command-line programs: whether output goes to a terminal, how wide
// it is, and the interrupt keys.

#include <functional>

namespace platform {

// True when standard output is a terminal (not a pipe or a file).
bool StdoutIsTerminal();

// Columns of the terminal on standard output; 80 when unknown.
int TerminalColumns();

// Turns the first interrupt (Ctrl-C, SIGINT or SIGTERM) into a call of onInterrupt on a
// thread of its own, so the program can cancel its work and end in order. A second
// interrupt ends the process at once with status 130.
//
// Create it on the main thread before any other thread starts: the interrupts are blocked
// in the creating thread, and only threads started afterwards inherit that. At most one may
// exist at a time. The destructor stops watching and joins the thread.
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
