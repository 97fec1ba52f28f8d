#pragma once

// The few socket calls the test hosts need, over Winsock on Windows and the
// posix calls elsewhere. Sockets are blocking and not inherited by child
// processes. Functions that set a socket up throw std::runtime_error; the
// transfer calls report failure in their result.

#include <cstdint>
#include <string_view>

namespace test::sock {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
#else
using Handle = int;
#endif
inline constexpr Handle kNone = static_cast<Handle>(-1);

// A TCP socket bound to 127.0.0.1 at a port the system picks, listening when
// backlog > 0. *port receives the port.
Handle BindLoopback(int backlog, int *port);

// The next connection on a listening socket, with Nagle's delay off; kNone on
// failure.
Handle Accept(Handle listener);

// A blocking connection to 127.0.0.1:port, with Nagle's delay off; kNone when it cannot be
// made.
Handle ConnectLoopback(int port);

void Close(Handle h);

// Sends up to data.size() bytes; the count sent, or -1 on failure.
int64_t Send(Handle h, std::string_view data);
// Receives up to n bytes; the count, 0 when the peer has closed, or -1 on
// failure.
int64_t Recv(Handle h, char *buf, size_t n);
// After a failed Send or Recv: whether the call may simply be repeated.
bool ShouldRetry();

enum class Ready {
  kYes,     // h can be read (or written)
  kHangup,  // h has an error or the peer hung up
  kWoken,   // the wake handle became readable, or waiting itself failed
};
// Blocks until h is ready for reading (forWrite false) or writing, or wake is
// readable.
Ready Wait(Handle h, bool forWrite, Handle wake);

// A handle that becomes readable for good once Wake is called, for Wait to
// watch: a pipe on posix, a loopback datagram socket that sends to itself on
// Windows. Never read.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal &) = delete;
  WakeSignal &operator=(const WakeSignal &) = delete;

  Handle handle() const { return read_; }
  void Wake();

 private:
  Handle read_ = kNone;
  Handle write_ = kNone;  // the same socket as read_ on Windows
};

}  // namespace test::sock
