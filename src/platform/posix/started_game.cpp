#include "platform/started_game.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

base::Error errnoError(std::string_view op, int err) {
  return base::Errorf("{}: {}", op,
                      base::SystemReason(std::error_code(err, std::generic_category())));
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void onAlarm(int) {}

// In the forked watcher: only calls that are safe between fork and exit. Waits for the
// game until the timer goes off and reports an exit that came first; then the watcher
// ends, and the game, if it runs on, is adopted by init.
[[noreturn]] void watchGame(pid_t game, int report, std::chrono::milliseconds watch) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the timer must break the wait
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval timer{};
  const auto ms = std::max<int64_t>(watch.count(), 1);
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
  int status = 0;
  if (waitpid(game, &status, 0) == game) {
    int64_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    (void)!write(report, &code, sizeof code);
  }
  _exit(0);
}

}  // namespace

struct StartedGame::Watch {
  pid_t watcher = -1;
  int report = -1;  // the watcher's pipe: an exit code, or the end of the watch

  ~Watch() {
    closeFd(report);
    if (watcher > 0) {
      // Only the watcher goes, never the game: it ends within the watch anyway.
      kill(watcher, SIGKILL);
      while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

StartedGame::StartedGame(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}
StartedGame::StartedGame(StartedGame&&) noexcept = default;
StartedGame& StartedGame::operator=(StartedGame&&) noexcept = default;
StartedGame::~StartedGame() = default;

std::optional<int64_t> StartedGame::WaitEarlyExit(const base::Context& ctx) {
  if (!watch_ || watch_->report < 0) return std::nullopt;
  pollfd p{watch_->report, POLLIN, 0};
  while (ctx.Err().ok()) {
    int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    int64_t code = 0;
    ssize_t got;
    do {
      got = read(watch_->report, &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    closeFd(watch_->report);
    while (waitpid(watch_->watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    watch_->watcher = -1;
    if (got == static_cast<ssize_t>(sizeof code)) return code;
    break;
  }
  return std::nullopt;
}

base::Result<StartedGame> StartGame(const fs::path& exe, const fs::path& workdir,
                                    std::chrono::milliseconds watch) {
  const char* wine = std::getenv("WINE");
  std::string runner = (wine != nullptr && *wine != '\0') ? wine : "wine";
  std::vector<std::string> argvStore = {runner, exe.string()};
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = workdir.string();

  // One pipe tells whether the game's exec succeeded (closed on exec, or carrying errno);
  // the other carries the watcher's report.
  int started[2], report[2];
  if (pipe2(started, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(started[0]);
    close(started[1]);
    return errnoError("pipe", e);
  }
  auto watchState = std::make_unique<StartedGame::Watch>();
  watchState->report = report[0];
  pid_t watcher = fork();
  if (watcher < 0) {
    int e = errno;
    close(started[0]);
    close(started[1]);
    close(report[1]);
    return errnoError("fork", e);
  }
  if (watcher == 0) {
    close(started[0]);
    close(report[0]);
    setsid();
    pid_t game = fork();
    if (game == 0) {
      if (!dir.empty() && chdir(dir.c_str()) != 0) {
        int e = errno;
        (void)!write(started[1], &e, sizeof e);
        _exit(127);
      }
      execvp(argv[0], argv.data());
      int e = errno;
      (void)!write(started[1], &e, sizeof e);
      _exit(127);
    }
    if (game < 0) {
      int e = errno;
      (void)!write(started[1], &e, sizeof e);
      _exit(0);
    }
    close(started[1]);
    watchGame(game, report[1], watch);
  }
  watchState->watcher = watcher;
  close(started[1]);
  close(report[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = read(started[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  close(started[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    return errnoError(fmt::format("exec {}", runner), childErr);
  }
  return StartedGame(std::move(watchState));
}

}  // namespace platform
