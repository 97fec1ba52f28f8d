/*
 * Answers HTTP requests from an in-memory file table and bends the answers as scripted faults ask.
 * The acceptor thread hands each connection to serve, which loops over read, parse, record, choose
 * a fault, build the answer and send it. Test threads change files and plans and read the request
 * log under mu_; serve takes mu_ just for short lookups and counts, not while it sends. Socket
 * waits also watch wake_, and paced bodies wait on cv_, so the destructor can end both.
 */
#include "support/fake_host.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "support/socket.h"

namespace test {

namespace {

std::string decodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // A request to a proxy names the whole address ("http://host/path"): the host serves as
  // one, answering from its own files.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    // The search starts past "://". An address with no slash after the host gives an empty path.
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int v = 0;
    // Both characters after '%' must be read as one hex number. Otherwise, as in "%zz" or a "%4"
    // at the end, the '%' is kept as it stands.
    if (target[i] == '%' && i + 2 < target.size() + 0 &&
        std::from_chars(target.data() + i + 1, target.data() + i + 3, v, 16).ptr ==
            target.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The whole text must be one number: "12x", an empty string, a negative or a value too large for
// int64_t gives nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A single byte range of a file of `size` bytes, as [first, last]. nullopt: not one range
// we understand (serve the whole file); {-1, -1}: unsatisfiable.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view h, int64_t size) {
  h = base::TrimSpace(h);
  if (!base::HasPrefix(h, "bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = h.substr(0, dash), b = h.substr(dash + 1);
  // For a file of 10 bytes "-3" gives {7, 9}, and "-25" is held at the start and gives {0, 9}.
  if (a.empty()) {  // the last n bytes
    auto n = parseInt(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::pair<int64_t, int64_t>{-1, -1};
    return std::pair<int64_t, int64_t>{std::max<int64_t>(0, size - *n), size - 1};
  }
  auto first = parseInt(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseInt(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "4-99" of 10 bytes gives {4, 9}.
    last = std::min(*l, size - 1);
  }
  // Also catches an empty file, where last is -1 and must not reach the caller as a range.
  if (*first >= size) return std::pair<int64_t, int64_t>{-1, -1};
  return std::pair<int64_t, int64_t>{*first, last};
}

}  // namespace

std::string FakeHost::Seen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldAscii(k, name)) return v;
  return {};
}

// The thread starts after the bind has succeeded: acceptLoop uses listen_ at once, and a throw
// from here must not leave a running thread behind.
FakeHost::FakeHost() : wake_(std::make_unique<sock::WakeSignal>()) {
  try {
    listen_ = sock::BindLoopback(64, &port_);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake host: ") + e.what());
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHost::~FakeHost() {
  {
    // Set under mu_, so a paced body cannot test stopping_, find it false and then miss the notify
    // below.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // paced bodies wait on it
  // Never read: the signal stays readable, so every present and future wait sees it.
  wake_->Wake();
  // Joined before the swap: once the acceptor has ended, nothing adds to connThreads_.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connThreads_);
  }
  // Joined without mu_, since a serving thread may still need it to finish.
  for (auto& t : threads) t.join();
  sock::Close(listen_);
}

std::string FakeHost::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeHost::Put(std::string_view path, std::string bytes) {
  // An answer being sent holds its own reference to the old bytes, so replacing or removing a file
  // does not disturb it.
  auto data = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  files_[std::string(path)] = std::move(data);
}

void FakeHost::Remove(std::string_view path) {
  std::lock_guard lock(mu_);
  files_.erase(std::string(path));
}

void FakeHost::Inject(std::string_view path, Fault fault, int times) {
  // serve drops a plan when its count reaches exactly 0. A plan added with 0 would step to -1 and
  // stay in front of the queue.
  if (times <= 0) return;
  std::lock_guard lock(mu_);
  plans_[std::string(path)].push_back(Plan{std::move(fault), times});
}

void FakeHost::SetDefault(Fault fault) {
  std::lock_guard lock(mu_);
  default_ = std::move(fault);
}

int64_t FakeHost::BytesSent() const {
  std::lock_guard lock(mu_);
  return bytesSent_;
}

void FakeHost::Respond(std::string_view path, int status, int times) {
  Fault f;
  f.status = status;
  // Shares the queue of Inject, so both kinds take their turn in the order added.
  Inject(path, std::move(f), times);
}

int FakeHost::Hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(path));
  return it == seen_.end() ? 0 : static_cast<int>(it->second.size());
}

bool FakeHost::WaitForHits(std::string_view path, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so requests that came before this call count
  // too. serve notifies after recording each request.
  return cv_.wait_for(lock, limit, [&] {
    auto it = seen_.find(std::string(path));
    return it != seen_.end() && static_cast<int>(it->second.size()) >= n;
  });
}

std::vector<FakeHost::Seen> FakeHost::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(path));
  return it == seen_.end() ? std::vector<Seen>{} : it->second;
}

int FakeHost::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeHost::waitReadable(sock::Handle fd) const {
  // Anything but a wake counts as readable; the Accept or Recv that follows finds out what really
  // happened.
  return sock::Wait(fd, false, wake_->handle()) != sock::Ready::kWoken;
}

bool FakeHost::sendAll(sock::Handle fd, std::string_view data) const {
  while (!data.empty()) {
    if (sock::Wait(fd, true, wake_->handle()) != sock::Ready::kYes) return false;
    // Pieces of at most 1 MiB, so a large body returns to the wait, and with it to the stop
    // signal, between sends.
    int64_t n = sock::Send(fd, data.substr(0, std::min<size_t>(data.size(), 1 << 20)));
    if (n < 0 && sock::ShouldRetry()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeHost::hold(sock::Handle fd) const {
  char scratch[4096];
  while (waitReadable(fd)) {
    // What the client still sends is read and dropped; otherwise the waiting bytes would keep the
    // socket readable and hide the close.
    int64_t n = sock::Recv(fd, scratch, sizeof scratch);
    if (n == 0 || (n < 0 && !sock::ShouldRetry())) return;
  }
}

void FakeHost::acceptLoop() {
  for (;;) {
    if (!waitReadable(listen_)) return;
    sock::Handle fd = sock::Accept(listen_);
    if (fd == sock::kNone) continue;
    std::lock_guard lock(mu_);
    // A connection accepted while the host is stopping is closed here and gets no thread.
    if (stopping_) {
      sock::Close(fd);
      return;
    }
    ++connections_;
    connThreads_.emplace_back([this, fd] {
      // serve leaves by many returns and does not close fd itself; the close below covers them
      // all.
      serve(fd);
      sock::Close(fd);
    });
  }
}

void FakeHost::serve(sock::Handle fd) {
  std::string in;
  char buf[16 * 1024];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each further read, so a head that does not end within about 64
      // KiB drops the connection.
      if (in.size() > 64 * 1024 || !waitReadable(fd)) return;
      int64_t n = sock::Recv(fd, buf, sizeof buf);
      if (n < 0 && sock::ShouldRetry()) continue;
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string_view head(in.data(), end);

    Seen req;
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    // Fewer than two spaces means no version: the connection ends unanswered and the request is
    // not recorded. The first and last space are used, so a target may itself hold spaces.
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = requestLine.substr(sp2 + 1);
    req.path = decodePath(req.target);
    // pos stands on the line break before each header. The last header has none after it, so next
    // is npos and ends the loop.
    for (size_t pos = lineEnd; pos != std::string_view::npos && pos < head.size();) {
      size_t start = pos + 2;
      size_t next = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, next == std::string_view::npos ? next : next - start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
      pos = next;
    }
    in.erase(0, end + 4);  // requests carry no body

    bool keepAlive =
        version == "HTTP/1.1" && !base::EqualFoldAscii(req.Header("Connection"), "close");
    bool head_only = req.method == "HEAD";
    std::string rangeHeader = req.Header("Range");
    Fault f;
    std::shared_ptr<const std::string> file;
    {
      // Choosing the fault, taking the file and logging the request form one step under mu_, so
      // concurrent requests of a path use up its plans in the order they are logged.
      std::lock_guard lock(mu_);
      auto& plans = plans_[req.path];
      if (!plans.empty()) {
        f = plans.front().fault;
        if (--plans.front().left == 0) plans.pop_front();
      } else {
        f = default_;
      }
      auto it = files_.find(req.path);
      if (it != files_.end()) file = it->second;
      // Moves req away; what is needed from it later was copied out above.
      seen_[req.path].push_back(std::move(req));
    }
    cv_.notify_all();

    if (f.stallBeforeHeaders) {
      hold(fd);
      return;
    }
    // A plain sleep that stopping_ does not cut short: the destructor waits for it to end.
    if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);

    int status = 200;
    std::string own;  // a body made here rather than taken from a file
    std::string_view body;
    std::string contentRange;
    int64_t bodyEnd = 0;  // where the body ends in the file, for extra bytes
    // A status fault wins over the file and its range; bodyEnd stays 0, so extra bytes then come
    // from the file's start.
    if (f.status != 0) {
      status = f.status;
      own = std::to_string(status) + " " + std::string(reason(status)) + "\n";
      body = own;
    } else if (!file) {
      status = 404;
      own = "404 Not Found\n";
      body = own;
    } else {
      auto size = static_cast<int64_t>(file->size());
      auto range =
          rangeHeader.empty() || f.ignoreRange ? std::nullopt : parseRange(rangeHeader, size);
      if (range && range->first < 0) {
        status = 416;
        contentRange = "bytes */" + std::to_string(size);
      } else if (range) {
        status = 206;
        // Keeps the length but moves the start: 4-9 becomes 0-5, and Content-Range says so too.
        if (f.rangeFromZero) {
          *range = {0, range->second - range->first};
        }
        body =
            std::string_view(*file).substr(static_cast<size_t>(range->first),
                                           static_cast<size_t>(range->second - range->first + 1));
        bodyEnd = range->second + 1;
        contentRange = "bytes " + std::to_string(range->first) + "-" +
                       std::to_string(range->second) + "/" + std::to_string(size);
      } else {
        body = *file;
        bodyEnd = size;
      }
    }
    // For "abcdefgh" with range 0-3 and 6 extra bytes, "abcd" is followed by "efgh" and then "xx".
    if (f.extraBytes > 0) {
      std::string_view next;
      if (file && bodyEnd < static_cast<int64_t>(file->size()))
        next = std::string_view(*file).substr(static_cast<size_t>(bodyEnd));
      own = std::string(body);
      own.append(next.substr(0, static_cast<size_t>(f.extraBytes)));
      own.append(static_cast<size_t>(f.extraBytes) -
                     std::min<size_t>(next.size(), static_cast<size_t>(f.extraBytes)),
                 'x');
      body = own;
    }

    // After these faults the client could not tell where the next answer begins, so the connection
    // is not reused.
    bool closeAfter = !keepAlive || f.closeAfter >= 0 || f.stallAfter >= 0 || f.extraBytes > 0 ||
                      f.omitLength || f.declaredLength >= 0;
    std::string headers =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    if (!contentRange.empty()) headers += "Content-Range: " + contentRange + "\r\n";
    // Takes precedence over omitLength. For a 10-byte body, declaring 4 sends 4 bytes; declaring
    // 20 sends all 10 and then closes.
    if (f.declaredLength >= 0) {
      headers += "Content-Length: " + std::to_string(f.declaredLength) + "\r\n";
      body = body.substr(0, static_cast<size_t>(f.declaredLength));
    } else if (!f.omitLength && f.extraBytes == 0) {
      headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    headers += "Accept-Ranges: bytes\r\n";
    for (const auto& [k, v] : f.headers) headers += k + ": " + v + "\r\n";
    if (closeAfter) headers += "Connection: close\r\n";
    headers += "\r\n";
    if (!sendAll(fd, headers)) return;
    // A HEAD answer carries the headers a GET would get, and body faults such as a stall end in a
    // plain close.
    if (head_only) {
      if (closeAfter) return;
      continue;
    }

    // The cut comes after Content-Length was written: closeAfter 30 on 100 bytes declares 100 and
    // sends 30. With both set, stallAfter wins.
    int64_t cut = f.stallAfter >= 0 ? f.stallAfter : f.closeAfter;
    if (cut >= 0)
      body = body.substr(
          0, static_cast<size_t>(std::min<int64_t>(cut, static_cast<int64_t>(body.size()))));
    // A slow host sends slices every 20 ms, as the client sees it, not one burst and a pause;
    // a trickling one the pieces it was told, each after its pause.
    size_t slice = body.size();
    std::chrono::milliseconds pause{0};
    if (f.bytesPerSecond > 0) {
      // 1000 bytes per second gives 20 bytes every 20 ms. At least 1 byte keeps the loop moving,
      // so rates under 50 act as 50.
      slice = static_cast<size_t>(std::max<int64_t>(1, f.bytesPerSecond / 50));
      pause = std::chrono::milliseconds(20);
    } else if (f.trickleBytes > 0) {
      slice = static_cast<size_t>(f.trickleBytes);
      pause = f.tricklePause;
    }
    while (!body.empty()) {
      const auto n = std::min(slice, body.size());
      if (!sendAll(fd, body.substr(0, n))) return;
      body.remove_prefix(n);
      std::unique_lock lock(mu_);
      // Counted after the slice went out whole; a slice that failed adds nothing. An unpaced body
      // is a single slice.
      bytesSent_ += static_cast<int64_t>(n);
      if (body.empty() || pause.count() == 0) continue;
      // mu_ is released while waiting, and stopping_ ends the pause early.
      if (cv_.wait_for(lock, pause, [this] { return stopping_; })) return;
    }
    if (f.stallAfter >= 0) {
      hold(fd);
      return;
    }
    if (closeAfter) return;
  }
}

int ClosedLoopbackPort() {
  int port = 0;
  try {
    // The socket is closed at once and just the number is kept, so nothing holds the port
    // afterwards.
    sock::Close(sock::BindLoopback(0, &port));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("closed port: ") + e.what());
  }
  return port;
}

}  // namespace test
