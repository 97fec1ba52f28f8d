/*
 * Lets one process hold a named Unix socket and has later starts send it their arguments through
 * that socket. TakeInstanceLock either binds the name and returns a PosixInstanceLock, which
 * serves connections on its own thread, or connects as a client and returns null. The client ends
 * its message by shutting down its sending side, and the owner confirms by closing the connection,
 * so both sides depend on this order. Each side checks the other's user id before any data passes.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "platform/second_start.h"

namespace platform {

namespace {

// A handed-over start is tiny; anything larger is not ours.
constexpr size_t maxMessage = 64 * 1024;
// Limits a whole readAll, but in writeAll each single wait for room.
constexpr int ioTimeoutMs = 2000;

// Sole owner of a descriptor, with -1 for none; it can be moved but not copied, so each number is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

base::Error errnoError(std::string_view op, int err) {
  return base::Errorf("{}: {}", op,
                      base::SystemReason(std::error_code(err, std::generic_category())));
}

// Two separate processes must compute the same value to meet at the same name, which std::hash
// doesn't promise. Multiplication wraps modulo 2^64.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// An abstract-namespace address: no file on disk, released by the kernel with the last
// descriptor, so nothing stale can survive a crash. The user id keeps users apart; the
// scope's hash keeps the name short whatever the scope is.
std::pair<sockaddr_un, socklen_t> lockAddress(std::string_view id, std::string_view scope) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = fmt::format("ashfen-instance/{}/{}/{:016x}", id, getuid(), fnv1a(scope));
  // Leaves one byte of sun_path for the leading zero, which addr{} has already set and which marks
  // the name as abstract. Longer names are cut.
  name.resize(std::min(name.size(), sizeof(addr.sun_path) - 1));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The kernel counts every byte within the length as part of the name, so the unused padding is
  // left out. A 40-byte name gives the offset of sun_path plus 41.
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// The kernel supplies these credentials, not the peer. An abstract name has no file permissions,
// so this check is what turns other users away.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Also true on a hangup or error; the read or send that follows then reports it.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads until the peer closes, within the time and size limits.
std::optional<std::string> readAll(int fd) {
  std::string data;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ioTimeoutMs);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Measured against one deadline, so a peer that sends a byte at a time can't stretch the
    // total.
    if (left.count() <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left.count()))) return {};
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    // A peer that closes without sending gives an empty string, which differs from the empty
    // optional of a failure.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > maxMessage) return {};
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, ioTimeoutMs)) return false;
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process by
    // default.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class PosixInstanceLock : public InstanceLock {
 public:
  PosixInstanceLock(Fd listener, Fd wakeRead, Fd wakeWrite,
                    std::function<void(SecondStart)> onSecond)
      : listener_(std::move(listener)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        onSecond_(std::move(onSecond)),
        thread_([this] { serve(); }) {}

  // Stops the thread before any field it uses is destroyed. The byte is never read, so it is
  // noticed even if the thread isn't in poll yet. A running onSecond is waited for, so the lock
  // must not be destroyed from inside that callback.
  ~PosixInstanceLock() override {
    char b = 1;
    ssize_t n;
    do {
      n = write(wakeWrite_.get(), &b, 1);
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0 || !peerIsUs(conn.get())) continue;
      auto text = readAll(conn.get());
      if (!text) continue;
      auto start = DecodeSecondStart(*text);
      // Closing the connection tells the second start that its message arrived.
      conn.reset();
      // Runs after the connection is closed, so a slow callback doesn't hold up the sender it came
      // from, only later ones.
      if (start && onSecond_) onSecond_(std::move(*start));
    }
  }

  Fd listener_, wakeRead_, wakeWrite_;
  std::function<void(SecondStart)> onSecond_;
  std::thread thread_;  // last: it starts in the constructor and uses the fields above
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(
    std::string_view id, std::string_view scope, const std::vector<std::string>& args,
    std::function<void(SecondStart)> onSecond) {
  auto [addr, addrLen] = lockAddress(id, scope);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  // Between another process's bind and listen, and while it exits, connect is refused
  // although the name is taken; a few short retries ride that out.
  base::Error last;
  // Twenty tries with 19 pauses of 25 ms add up to 475 ms of sleeping at most.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return errnoError("instance lock: socket", errno);
    // The bind itself decides who owns the name: the kernel grants it to one socket, so there is
    // no gap between checking and taking.
    if (bind(sock.get(), sa, addrLen) == 0) {
      if (listen(sock.get(), 8) != 0) return errnoError("instance lock: listen", errno);
      int pipefd[2];
      if (pipe2(pipefd, O_CLOEXEC) != 0) return errnoError("instance lock: pipe", errno);
      return std::unique_ptr<InstanceLock>(std::make_unique<PosixInstanceLock>(
          std::move(sock), Fd(pipefd[0]), Fd(pipefd[1]), std::move(onSecond)));
    }
    if (errno != EADDRINUSE) return errnoError("instance lock: bind", errno);

    Fd peer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer.get() < 0) return errnoError("instance lock: socket", errno);
    if (connect(peer.get(), sa, addrLen) != 0) {
      last = errnoError("instance lock: connect", errno);
      continue;
    }
    if (!peerIsUs(peer.get())) {
      return base::Errorf("instance lock: held by a process of another user");
    }
    SecondStart mine{args, {}};
    std::error_code ec;
    // If the working folder can't be read, the message carries an empty string.
    mine.workdir = std::filesystem::current_path(ec).string();
    // Shutting down only the sending side ends the owner's readAll and leaves this side able to
    // wait for the close.
    if (!writeAll(peer.get(), EncodeSecondStart(mine)) || shutdown(peer.get(), SHUT_WR) != 0) {
      last = base::Errorf("instance lock: the running instance did not take the message");
      continue;
    }
    readAll(peer.get());  // ends when the running instance has read the message
    // A null pointer here is a success: the message was handed over and this process isn't the
    // owner.
    return std::unique_ptr<InstanceLock>();
  }
  return last;
}

}  // namespace platform
