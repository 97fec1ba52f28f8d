/*
 * Accepts connections on a loopback port picked by the kernel, opens a second connection to the
 * target for each, and copies bytes both ways with a fixed delay. In each direction one thread
 * reads and stamps every piece with a due time, while another waits for that time and writes; they
 * share a queue under a mutex. End of input takes the same path: the reader marks it, and the
 * writer empties the queue before it half-closes the far side.
 */
#include "latency_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <string>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 asks the kernel for a free port when the address is bound. Address and port are stored in
// network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Without this, Nagle's algorithm could hold back small writes and add latency on top of the
// chosen delay.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a connection: what was read, each piece stamped with when it may go.
class Lane {
 public:
  Lane(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {}

  void read() {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      // The blocking read happens outside the lock, so the writer can go on sending queued pieces.
      // An error ends the lane just as end of input does.
      ssize_t n = ::read(from_, buf.data(), buf.size());
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      // The delay counts from arrival, so it does not add up over pieces: two that arrive 1 ms
      // apart fall due 1 ms apart. With one fixed delay and a steady clock, the front of the queue
      // is also the earliest due.
      queue_.push_back({Clock::now() + delay_, buf.substr(0, static_cast<size_t>(n))});
      cv_.notify_all();
    }
  }

  void write() {
    for (;;) {
      std::string data;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || eof_; });
        // Empty here means end of input with nothing left to send; pieces queued before the end
        // still go out.
        if (queue_.empty()) break;
        auto due = queue_.front().due;
        if (Clock::now() < due) {
          // The predicate is false on purpose: a notification for a newer piece must not end the
          // wait for the front one.
          cv_.wait_until(lock, due, [&] { return false; });
          continue;
        }
        data = std::move(queue_.front().data);
        queue_.pop_front();
      }
      // A socket may take only part of the data, so the loop resumes at the first unsent byte. The
      // lock is released by now, so the reader can keep queueing.
      for (size_t at = 0; at < data.size();) {
        ssize_t n = ::write(to_, data.data() + at, data.size() - at);
        if (n <= 0) {
          shutdown(from_, SHUT_RD);
          return;
        }
        at += static_cast<size_t>(n);
      }
    }
    // Closes only the sending half, so the opposite direction can still deliver, as when a client
    // ends its request and then reads the answer.
    shutdown(to_, SHUT_WR);
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string data;
  };
  const int from_, to_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;  // guards queue_ and eof_
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  bool eof_ = false;
};

}  // namespace

// Owns both sockets and the four threads of one connection. The threads start in the constructor's
// body, when both lanes are already built. A pipe stays in pipes_ until the relay is destroyed,
// even if its connection ended long before.
struct LatencyRelay::Pipe {
  Pipe(int c, int u, std::chrono::milliseconds delay)
      : client(c), upstream(u), up(c, u, delay), down(u, c, delay) {
    threads.emplace_back([this] { up.read(); });
    threads.emplace_back([this] { up.write(); });
    threads.emplace_back([this] { down.read(); });
    threads.emplace_back([this] { down.write(); });
  }
  ~Pipe() {
    shutdown(client, SHUT_RDWR);
    shutdown(upstream, SHUT_RDWR);
    // The shutdowns above wake threads blocked in a read. The descriptors are closed only after
    // the joins, or their numbers could be reused while a thread still holds them.
    for (auto& t : threads) t.join();
    close(client);
    close(upstream);
  }
  int client, upstream;
  Lane up, down;
  std::vector<std::thread> threads;
};

LatencyRelay::LatencyRelay(int targetPort, std::chrono::milliseconds delay)
    : targetPort_(targetPort), delay_(delay) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // getsockname fetches the port the kernel chose. If any step fails, listenFd_ stays -1, which
  // ok() reports, and no thread is started.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LatencyRelay::~LatencyRelay() {
  // Set before the shutdown, so the acceptor sees it when accept4 fails and leaves its loop.
  // Joining it before the pipes are cleared means none can be added afterwards.
  stopping_ = true;
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) close(listenFd_);
  std::lock_guard lock(mu_);
  pipes_.clear();
}

void LatencyRelay::acceptLoop() {
  while (!stopping_) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = loopback(targetPort_);
    if (u < 0 || connect(u, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      close(c);
      if (u >= 0) close(u);
      continue;
    }
    noDelay(c);
    noDelay(u);
    // Reached only once the target has accepted too, so a client whose upstream connect failed is
    // not counted.
    ++accepted_;
    std::lock_guard lock(mu_);
    pipes_.push_back(std::make_unique<Pipe>(c, u, delay_));
  }
}

}  // namespace bench
