/*
 * Each host here opens a listening socket in its constructor and then misbehaves in its own way:
 * one accepts and stays silent, one lets connects hang, one sends bodies a byte at a time. The
 * first and the last run an accept thread that blocks on the listening socket, so their
 * destructors set a stop flag, shut the socket down to wake that thread, join it and only then
 * close descriptors. The trickling host adds a thread per connection, which shares the flag, a
 * mutex and a condition variable with the destructor. The host with hanging connects has no
 * thread; the kernel's full accept queue does its work.
 */
#include "bad_mirrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>

namespace bench {

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listening socket on a free loopback port; -1 when none could be made.
int listenOn(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // The tests run in order and stop at the first failure. Binding to port 0 lets the kernel pick a
  // free port, so getsockname has to read the real one back into a; port is written only on
  // success.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::string baseFor(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// A non-blocking connect to port, started; -1 when the socket could not be made.
int startConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
  return fd;
}

// Whether a started connect finished (either way) within ms milliseconds.
bool connectEnds(int fd, int ms) {
  // A refused connect also makes poll return 1, through its error events, so this tells an ended
  // attempt from a pending one, not success from failure.
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, ms) > 0;
}

bool sendAll(int fd, std::string_view data) {
  // send may take only part of the data, so the rest is sent again from where it stopped.
  // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would
  // end the process.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

SilentHost::SilentHost() {
  listenFd_ = listenOn(512, port_);
  if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

SilentHost::~SilentHost() {
  // The flag comes before the shutdown: accept4 then fails and the loop finds stopping_ set. The
  // close waits for the join, or the thread could call accept4 on a number already reused for
  // another descriptor.
  stopping_ = true;
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) close(listenFd_);
  std::lock_guard lock(mu_);
  for (int fd : open_) close(fd);
}

std::string SilentHost::base() const { return baseFor(port_); }

void SilentHost::acceptLoop() {
  while (!stopping_) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A failed accept ends the loop only during shutdown; otherwise it is tried again.
      if (stopping_) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(c);  // held open, never read or written
  }
}

BlackHole::BlackHole() {
  listenFd_ = listenOn(0, port_);
  if (listenFd_ < 0) return;
  // The first connection fills the queue; the second is the first whose SYN is dropped.
  int first = startConnect(port_);
  if (first < 0) return;
  fillers_.push_back(first);
  // The first connect has to complete, since only a finished handshake takes up room in the accept
  // queue. Every early return leaves ok_ false, while the destructor still closes what was opened.
  if (!connectEnds(first, 1000)) return;
  int second = startConnect(port_);
  if (second < 0) return;
  fillers_.push_back(second);
  int probe = startConnect(port_);
  if (probe < 0) return;
  // The host counts as working only if a third connect is still pending after 500 ms. The fillers
  // stay open for the object's lifetime, but the probe is needed just for this check.
  ok_ = !connectEnds(probe, 500);
  close(probe);
}

BlackHole::~BlackHole() {
  for (int fd : fillers_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

std::string BlackHole::base() const { return baseFor(port_); }

// The rate is raised to at least 1 because serve divides by it: a rate of 0 becomes 1, a gap of
// 1000 ms per byte.
TrickleHost::TrickleHost(fs::path root, int bytesPerSecond)
    : root_(std::move(root)), bytesPerSecond_(std::max(1, bytesPerSecond)) {
  listenFd_ = listenOn(512, port_);
  if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

TrickleHost::~TrickleHost() {
  {
    // Setting the flag under mu_ closes the gap between a worker's look at stopping_ in pause and
    // its going to sleep; without the lock the notify could fall in between and be missed.
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopped_.notify_all();
  }
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor is joined, neither open_ nor workers_ can grow, so the steps below reach
  // every connection.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes workers blocked in recv or send. The threads are moved out
    // and joined without the lock, because a worker in pause must take mu_ again before it can
    // return.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : open_) close(fd);
}

std::string TrickleHost::base() const { return baseFor(port_); }

void TrickleHost::acceptLoop() {
  while (!stopping_) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

bool TrickleHost::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, so the result is true when the whole time passed and
  // false as soon as stopping_ is seen.
  return !stopped_.wait_for(lock, d, [&] { return stopping_.load(); });
}

// One connection: requests in turn, each answered at once with its headers and then a body
// that trickles. Keep-alive as nginx does; the socket is closed by the destructor.
void TrickleHost::serve(int fd) {
  std::string in;
  char buf[4096];
  while (!stopping_) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string head = in.substr(0, end);
    // Bytes after the blank line stay in the buffer, so a request sent together with this one is
    // found by the next search without another recv.
    in.erase(0, end + 4);
    // For "GET /files/a.bin?x=1 HTTP/1.1" the method is "GET" and the target ends up as
    // "/files/a.bin".
    const std::string method = head.substr(0, head.find(' '));
    std::string target = head.substr(method.size() + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    // relative_path drops the leading slash; joining an absolute path would replace root_ instead
    // of extending it.
    const fs::path file = root_ / fs::path(target).relative_path();
    std::error_code ec;
    if (target.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) {
      if (!sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
      continue;
    }
    const int64_t size = static_cast<int64_t>(fs::file_size(file, ec));
    int64_t first = 0, last = size - 1;
    bool ranged = false;
    const std::string h = lower(head);
    // Header names are case-insensitive, hence the lowered copy. The leading newline ties the
    // match to the start of a header line, and 14 is the length of the text searched for.
    if (auto r = h.find("\nrange: bytes="); r != std::string::npos) {
      const char* p = h.c_str() + r + 14;
      char* next = nullptr;
      first = std::strtoll(p, &next, 10);
      if (*next == '-' && std::isdigit(static_cast<unsigned char>(next[1]))) {
        // With 1000 bytes, "100-199" gives first 100, last 199 and a length of 100, while "100-"
        // keeps last at 999. An end past the file is cut to its last byte.
        last = std::min<int64_t>(last, std::strtoll(next + 1, nullptr, 10));
      }
      // A start past the end, such as 2000 in a file of 1000 bytes, is answered with the whole
      // file and a 200.
      ranged = first <= last;
      if (!ranged) first = 0, last = size - 1;
    }
    std::string answer = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(size) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n");
    // An empty file has last = -1, which gives a length of 0 and no pass through the body loop.
    answer += "Content-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
    if (!sendAll(fd, answer)) return;
    if (method == "HEAD") continue;
    std::ifstream body(file, std::ios::binary);
    body.seekg(first);
    const bool counted = target.rfind("/files/", 0) == 0;
    // Whole milliseconds per byte: a rate of 4 waits 250 ms, a rate of 3 waits 333 ms.
    const auto gap = std::chrono::milliseconds(1000 / bytesPerSecond_);
    for (int64_t at = first; at <= last; ++at) {
      char c = 0;
      body.get(c);
      if (!sendAll(fd, std::string_view(&c, 1))) return;
      if (counted) ++fileBytes_;
      if (!pause(gap)) return;
    }
  }
}

}  // namespace bench
