#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/windows/win.h"

namespace platform {

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void WriteText(std::FILE* stream, std::string_view utf8) {
  const DWORD which = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if ((stream != stdout && stream != stderr) || !::GetConsoleMode(h, &mode)) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
    return;
  }
  std::fflush(stream);  // whatever the C runtime holds comes first
  const std::wstring wide = win::Widen(utf8);
  DWORD written = 0;
  for (size_t at = 0; at < wide.size(); at += written) {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 16 * 1024));
    if (!::WriteConsoleW(h, wide.data() + at, n, &written, nullptr) || written == 0) return;
  }
}

namespace {

// The console calls its handlers on threads it creates, without any context, so what they
// share with the watch lives here. It is never destroyed: a handler may still run while the
// process is ending.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool watching = false;  // guarded by mu
  bool pending = false;   // guarded by mu: an interrupt the watch thread hasn't passed on
  bool stopping = false;  // guarded by mu
  std::atomic<bool> interrupted{false};
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mu);
    if (!s.watching) {
      // Too late to stop anything: the work is done and the program is about to report it.
      // A key press must not turn that into a death by the key.
      return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? TRUE : FALSE;
    }
    if (s.interrupted.exchange(true)) _exit(130);
    s.pending = true;
  }
  s.cv.notify_all();
  // For a closed window, a logoff or a shutdown the system ends the process as soon as the
  // handler returns; holding on gives the program its few seconds to end in order.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {
  std::function<void()> onInterrupt;
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(new Impl) {
  impl_->onInterrupt = std::move(onInterrupt);
  Shared& s = shared();
  {
    std::lock_guard lock(s.mu);
    s.watching = true;
    s.pending = false;
    s.stopping = false;
    s.interrupted.store(false);
  }
  // The handler runs on a short-lived system thread; the call goes through our own thread so
  // that onInterrupt may take its time without holding up the console.
  impl_->thread = std::thread([impl = impl_] {
    Shared& sh = shared();
    std::unique_lock lock(sh.mu);
    while (true) {
      sh.cv.wait(lock, [&] { return sh.pending || sh.stopping; });
      if (sh.stopping) return;
      sh.pending = false;
      lock.unlock();
      impl->onInterrupt();
      lock.lock();
    }
  });
  // Registered once and kept: after the watch it still holds back a late Ctrl-C.
  static const bool registered = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
  (void)registered;
}

InterruptWatch::~InterruptWatch() {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mu);
    s.watching = false;
    s.stopping = true;
  }
  s.cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

bool InterruptWatch::interrupted() const { return shared().interrupted.load(); }

}  // namespace platform
