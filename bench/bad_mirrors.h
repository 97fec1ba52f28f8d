#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Mirrors on 127.0.0.1 that misbehave as real ones do, for the mirror benchmark. Each takes
// a free port in its constructor (ok() is false when it could not) and closes every socket
// and joins every thread in its destructor.

// Accepts every connection and never answers: a host whose server hangs.
class SilentHost {
 public:
  SilentHost();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::string base() const;
  int64_t connections() const { return accepted_.load(); }

 private:
  void acceptLoop();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> accepted_{0};
  std::mutex mu_;  // guards open_
  std::vector<int> open_;
  std::thread acceptor_;
};

// A port whose TCP handshake never completes, as with a host a provider blocks by dropping
// its packets. A listening socket with a backlog of 0 that never accepts: once its queue
// holds a connection, Linux drops further SYNs without an answer, and a client's connect
// waits for its own time-out. The constructor fills the queue; ok() is false unless a
// check then saw a connect stay pending.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  bool ok() const { return ok_; }
  std::string base() const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

// Serves the files of a folder as HTTP/1.1 (ranges honoured) but sends the headers at once
// and the body a few bytes a second: a mirror that never goes quite silent.
class TrickleHost {
 public:
  TrickleHost(std::filesystem::path root, int bytesPerSecond);
  ~TrickleHost();
  TrickleHost(const TrickleHost&) = delete;
  TrickleHost& operator=(const TrickleHost&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::string base() const;
  // Body bytes sent so far for paths under /files/.
  int64_t fileBytesSent() const { return fileBytes_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  // Sleeps for d unless the host is stopping; false when it is.
  bool pause(std::chrono::milliseconds d);

  const std::filesystem::path root_;
  const int bytesPerSecond_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> fileBytes_{0};
  std::mutex mu_;  // guards open_, workers_ and stopping_'s waiters
  std::condition_variable stopped_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace bench
