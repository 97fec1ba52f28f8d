#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace platform {

void WriteText(std::FILE* stream, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

struct InterruptWatch::Impl {
  std::function<void()> onInterrupt;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> stopping{false};
  sigset_t set{};
  sigset_t previous{};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(new Impl) {
  impl_->onInterrupt = std::move(onInterrupt);
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // SIGUSR1 only wakes the watcher when it is told to stop.
  sigaddset(&impl_->set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
  impl_->thread = std::thread([impl = impl_] {
    while (true) {
      int sig = 0;
      if (sigwait(&impl->set, &sig) != 0) continue;
      if (impl->stopping.load()) return;
      if (sig == SIGUSR1) continue;
      if (impl->interrupted.exchange(true)) _exit(130);
      impl->onInterrupt();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  impl_->stopping.store(true);
  pthread_kill(impl_->thread.native_handle(), SIGUSR1);
  impl_->thread.join();
  // Interrupts that arrived meanwhile stay pending on the main thread, and unblocking them
  // would end the process with the default action before it reports; drop them instead.
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    if (sigismember(&pending, sig)) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      int got;
      sigwait(&one, &got);
    }
  }
  // An interrupt from here on comes too late to stop anything: the work is done and the
  // program is about to report it. It stays blocked, so that it cannot turn a finished
  // command into a death by signal.
  sigset_t after = impl_->previous;
  sigaddset(&after, SIGINT);
  sigaddset(&after, SIGTERM);
  pthread_sigmask(SIG_SETMASK, &after, nullptr);
  delete impl_;
}

bool InterruptWatch::interrupted() const { return impl_->interrupted.load(); }

}  // namespace platform
