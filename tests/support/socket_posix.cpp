/*
 * Opens, accepts and connects loopback TCP sockets and moves bytes over them, one system call per
 * transfer. A caller can block in Wait on its socket and a WakeSignal's read end together, so that
 * Wake from another thread ends the wait. Descriptors are made close-on-exec by the call that
 * creates them, which leaves no moment in which a fork elsewhere could pass them on to a new
 * program.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/socket.h"

namespace test::sock {

Handle BindLoopback(int backlog, int *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0 here, so bind picks a free one; getsockname then writes it into addr in
  // network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind to 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

Handle Accept(Handle listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNone;
  // Headers and body go out in separate sends; without this each answer would
  // wait for the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Handle ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNone;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Close(Handle h) { ::close(h); }

int64_t Send(Handle h, std::string_view data) {
  // A peer that has gone away must fail the call, not raise SIGPIPE.
  return ::send(h, data.data(), data.size(), MSG_NOSIGNAL);
}

int64_t Recv(Handle h, char *buf, size_t n) { return ::recv(h, buf, n, 0); }

// errno holds only until another call changes it, so this must be asked right after the failure.
bool ShouldRetry() { return errno == EINTR || errno == EAGAIN; }

Ready Wait(Handle h, bool forWrite, Handle wake) {
  for (;;) {
    pollfd p[2] = {{h, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake handle is looked at first, so a wake wins even when h is ready too.
    if (r < 0 || p[1].revents != 0) return Ready::kWoken;
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return Ready::kHangup;
    if (p[0].revents != 0) return Ready::kYes;
  }
}

WakeSignal::WakeSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = fds[0];
  write_ = fds[1];
}

WakeSignal::~WakeSignal() {
  ::close(read_);
  ::close(write_);
}

// The byte stays in the pipe, so later Waits on this signal return kWoken at once as well.
void WakeSignal::Wake() { [[maybe_unused]] auto n = ::write(write_, "x", 1); }

}  // namespace test::sock
