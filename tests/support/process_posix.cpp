/*
 * Starts a child with fork and exec, talks to it over pipes and collects its exit status. Start
 * prepares descriptors, arguments and environment before the fork, then learns over a separate
 * pipe whether exec worked. ReadLine gathers raw output in buffered_ and hands it out line by
 * line. Wait keeps the status in status_ once the child is reaped; Kill, Interrupt and the
 * destructor look there first, so that no signal goes to a pid that may since belong to another
 * process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace test {

namespace {

// Never negative, since poll takes a negative timeout as no limit. A remaining part of a
// millisecond counts as 0.
int msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<Process> Process::Start(const Setup& setup, const Files& files) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, execPipe[2];
  if (setup.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
  if (setup.pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(execPipe, O_CLOEXEC) != 0) return nullptr;
  // Opened here rather than in the child, so that a bad path fails the start. -1: not wanted.
  auto openFor = [](const std::filesystem::path& p, int flags) {
    return p.empty() ? -1 : open(p.c_str(), flags | O_CLOEXEC, 0644);
  };
  const int nullIn = setup.pipeStdin ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int outFile = setup.pipeStdout ? -1 : openFor(files.out, O_WRONLY | O_CREAT | O_TRUNC);
  const int errFile = openFor(files.err, O_WRONLY | O_CREAT | O_TRUNC);
  auto closeFiles = [&] {
    for (int fd : {nullIn, outFile, errFile}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((!setup.pipeStdout && !files.out.empty() && outFile < 0) ||
      (!files.err.empty() && errFile < 0)) {
    closeFiles();
    return nullptr;
  }
  std::vector<char*> argv;
  for (const auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> envStore;
  // With A=1 inherited and A set to 2 in setup.env, the child gets only A=2.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : setup.env) replaced = replaced || k == key;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : setup.env) envStore.push_back(k + "=" + v);
  // Pointers are taken only once envStore is complete, as growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    closeFiles();
    return nullptr;
  }
  if (pid == 0) {
    // The copies dup2 makes lack the close-on-exec flag, so they survive exec while the pipe and
    // file originals close.
    dup2(setup.pipeStdin ? inPipe[0] : nullIn, 0);
    if (setup.pipeStdout) dup2(outPipe[1], 1);
    if (outFile >= 0) dup2(outFile, 1);
    if (errFile >= 0) dup2(errFile, 2);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t n = write(execPipe[1], &e, sizeof(e));
    (void)n;
    _exit(127);
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  closeFiles();
  // With this copy open the read below could block forever. A successful exec closes the child's
  // copy and read returns 0; a failed one sends errno, a whole int.
  close(execPipe[1]);
  int e = 0;
  bool execFailed = read(execPipe[0], &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e));
  close(execPipe[0]);
  if (setup.pipeStdin) {
    close(inPipe[0]);
    p->in_ = inPipe[1];
  }
  if (setup.pipeStdout) {
    // If the test kept this end open too, ReadLine would see no end of output.
    close(outPipe[1]);
    p->out_ = outPipe[0];
  }
  if (execFailed) return nullptr;  // the destructor reaps the child
  return p;
}

Process::~Process() {
  if (in_ >= 0) close(in_);
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Closed last, so that output the child writes while stopping doesn't hit a broken pipe.
  if (out_ >= 0) close(out_);
}

void Process::Kill() {
  if (!status_ && pid_ > 0) kill(pid_, SIGKILL);
}

bool Process::Interrupt() { return !status_ && pid_ > 0 && kill(pid_, SIGINT) == 0; }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    // Asked before the time is checked, so a limit of 0 still notices a child that has ended.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (msLeft(until) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Lines already buffered need no poll: if one read brings two lines, the next call returns the
    // second even with a limit of 0.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, msLeft(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace test
