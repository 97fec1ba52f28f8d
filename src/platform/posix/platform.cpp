/*
 * Tells the launcher about its own process and folders, starts other programs and waits for a
 * process to end. The game-independent starts, the file manager and the browser share one double
 * fork, whose pipe reports whether the program could be executed, not how it fared afterwards.
 * Waiting uses a process descriptor where the kernel offers one and polling otherwise.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/text.h"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

base::Error ErrnoError(std::string_view op, int err) {
  return base::Errorf("{}: {}", op,
                      base::SystemReason(std::error_code(err, std::generic_category())));
}

// Runs program with args in workdir as a grandchild: the child forks the real program and
// exits at once, so the program is adopted by init and never becomes our zombie.
base::Error SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const fs::path& workdir, bool searchPath) {
  // All strings and pointers are prepared before the fork: in a child of a threaded process
  // another thread's allocator lock may stay held forever. argv points into argvStore, which must
  // not change from here on.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir = workdir.string();

  // A pipe tells the parent whether exec succeeded: it is closed on exec, or carries errno.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  pid_t child = fork();
  if (child < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return ErrnoError("fork", e);
  }
  if (child == 0) {
    close(pipefd[0]);
    // A session of its own keeps the terminal's Ctrl+C and hangup away from the program.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!write(pipefd[1], &e, sizeof e);
      }
      // _exit, not exit: the output buffers copied from the launcher must not be flushed a second
      // time.
      _exit(0);
    }
    // Only the grandchild changes folder. A relative program path is therefore looked up from
    // workdir.
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      int e = errno;
      (void)!write(pipefd[1], &e, sizeof e);
      _exit(127);
    }
    if (searchPath) {
      execvp(argv[0], argv.data());
    } else {
      execv(argv[0], argv.data());
    }
    // Reached only when exec failed, as a successful one doesn't return.
    int e = errno;
    (void)!write(pipefd[1], &e, sizeof e);
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would never see the end of the
  // pipe.
  close(pipefd[1]);
  int childErr = 0;
  ssize_t got;
  do {
    // Blocks until exec closes the last write end (0 bytes, success) or an errno arrives.
    got = read(pipefd[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  close(pipefd[0]);
  int status;
  // Reaps the middle child, which exits right after its fork.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The number may also come from chdir or the second fork, so a missing workdir is reported under
  // "exec" too.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    return ErrnoError(fmt::format("exec {}", program), childErr);
  }
  return base::Error();
}

}  // namespace

fs::path ConfigDir() {
  fs::path root;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is tried next.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    root = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    root = fs::path(home) / ".config";
  } else {
    root = ".";
  }
  return root / "AshfenRookLauncher";
}

base::Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("executable path: {}", ec.message());
  fs::path resolved = fs::canonical(p, ec);
  // When the link's target can't be resolved, for instance because it was removed while running,
  // the link's own text is returned.
  return ec ? p : resolved;
}

fs::path ExeDir() {
  auto p = ExecutablePath();
  if (!p.ok() || p->empty()) return ".";
  fs::path dir = p->parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie beyond argv + argc, an invalid range.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

int CpuCount() {
  // 0 means the count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

base::Error StartDetached(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& workdir) {
  // false: program is used as a path, without a search through PATH.
  return SpawnDetached(program.string(), args, workdir, false);
}

base::Error OpenFolder(const fs::path& dir) {
  // Only ever a folder, as on Windows: the default handler of a file may run it.
  std::error_code ec;
  // status follows links, so a link to a folder is accepted.
  const fs::file_status st = fs::status(dir, ec);
  if (ec) return base::PathError("open", dir, ec);
  if (!fs::is_directory(st)) return base::Errorf("open {}: not a folder", base::PathToUtf8(dir));
  // Absolute, so that a folder named like an option ("-x") reaches xdg-open as a path.
  fs::path abs = fs::absolute(dir, ec);
  return SpawnDetached("xdg-open", {(ec ? dir : abs).string()}, {}, true);
}

// Success means that xdg-open started, not that a page opened.
base::Error OpenInBrowser(std::string_view url) {
  return SpawnDetached("xdg-open", {std::string(url)}, {}, true);
}

void NoteInstalledVersion(std::string_view, std::string_view) {}

WaitResult WaitForProcessExit(int64_t pid, std::chrono::milliseconds limit) {
  // kill treats 0 and negative ids as process groups, and the cast to pid_t would cut larger ones:
  // 4294967297 would become 1.
  if (pid <= 0 || pid > INT32_MAX) return WaitResult::kNotFound;
  // The descriptor stands for the process itself, so an id reused during the wait can't be
  // mistaken for it.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    // Kernels without pidfd: poll for the process instead.
    if (errno != ENOSYS) return WaitResult::kNotFound;
    // Signal 0 only checks for existence. Any error but ESRCH, such as EPERM, means that the
    // process is there.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return WaitResult::kNotFound;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return WaitResult::kExited;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WaitResult::kTimedOut;
  }
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + limit;
  WaitResult result = WaitResult::kTimedOut;
  for (;;) {
    // Recomputed each round, so that an interrupted poll doesn't start the full limit again. The
    // cast rounds toward zero: with limit 0, a few elapsed microseconds still give 0, and poll
    // checks once without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // A process descriptor becomes readable when its process ends.
    if (r > 0) {
      result = WaitResult::kExited;
      break;
    }
    if (r == 0) break;
    if (errno != EINTR) break;
  }
  close(fd);
  return result;
}

}  // namespace platform
