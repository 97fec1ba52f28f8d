#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// A TCP relay on 127.0.0.1 that forwards every connection to a port on 127.0.0.1 and holds
// each piece of data for a fixed delay in each direction: a round trip of twice the delay,
// as between a player and a distant host, where the kernel offers no such thing (no netem).
// Data is queued without limit, so the relay adds latency but no bandwidth limit.
//
// Each connection gets four threads (a reader and a delayed writer per direction). The
// destructor closes everything and joins them.
class LatencyRelay {
 public:
  LatencyRelay(int targetPort, std::chrono::milliseconds delay);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  // Connections accepted so far.
  int64_t connections() const { return accepted_.load(); }

 private:
  struct Pipe;
  void acceptLoop();

  const int targetPort_;
  const std::chrono::milliseconds delay_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> accepted_{0};
  std::mutex mu_;  // guards pipes_
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::thread acceptor_;
};

}  // namespace bench
