#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <stdexcept>

#include "support/socket.h"

namespace test::sock {

namespace {

// Winsock must be started before the first call; it stays up until the process
// ends.
void startup() {
  static const bool started = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    return true;
  }();
  (void)started;
}

SOCKET loopbackSocket(int type, int backlog, int *port) {
  startup();
  SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    closesocket(s);
    throw std::runtime_error("cannot bind to 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return s;
}

}  // namespace

Handle BindLoopback(int backlog, int *port) { return loopbackSocket(SOCK_STREAM, backlog, port); }

Handle Accept(Handle listener) {
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNone;
  // Headers and body go out in separate sends; without this each answer would
  // wait for the client's delayed acknowledgement.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  // Non-blocking, so that every send and receive goes through Wait and the host's wake
  // signal can always end it: a blocking send to a client that stopped reading (one that
  // gave up on a stalled body) would otherwise keep the host from ever shutting down.
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return s;
}

Handle ConnectLoopback(int port) {
  startup();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return kNone;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  return s;
}

void Close(Handle h) { closesocket(h); }

int64_t Send(Handle h, std::string_view data) {
  // Winsock raises no signal for a peer that has gone away; send fails with
  // WSAECONNRESET.
  int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  int sent = send(h, data.data(), n, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int64_t Recv(Handle h, char *buf, size_t n) {
  int got = recv(h, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

bool ShouldRetry() {
  int e = WSAGetLastError();
  return e == WSAEINTR || e == WSAEWOULDBLOCK;
}

Ready Wait(Handle h, bool forWrite, Handle wake) {
  for (;;) {
    WSAPOLLFD p[2] = {{h, static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    int r = WSAPoll(p, 2, -1);
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    if (r == SOCKET_ERROR || p[1].revents != 0) return Ready::kWoken;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Ready::kHangup;
    if (p[0].revents != 0) return Ready::kYes;
  }
}

// WSAPoll watches sockets only, so the signal is a datagram the socket sends to
// itself and never reads.
WakeSignal::WakeSignal() {
  int port = 0;
  read_ = write_ = loopbackSocket(SOCK_DGRAM, 0, &port);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(static_cast<u_short>(port));
  if (connect(read_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
    closesocket(read_);
    throw std::runtime_error("wake socket: connect failed");
  }
}

WakeSignal::~WakeSignal() { closesocket(read_); }

void WakeSignal::Wake() { send(write_, "x", 1, 0); }

}  // namespace test::sock
