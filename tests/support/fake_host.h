#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/socket.h"

namespace test {

// A small HTTP/1.1 update host for tests, listening on 127.0.0.1 at a port the system
// picks. One thread accepts; each connection gets a thread of its own and is kept alive
// between requests unless the client or an injected fault ends it.
//
// It serves GET and HEAD for the files given to Put, with "Range: bytes=a-b", "bytes=a-" and
// "bytes=-n" (206 with Content-Range; 416 when unsatisfiable; a list of ranges is ignored and
// answered 200). A missing file is 404. Paths are compared after percent-decoding and
// without the query string, so Put("a b.txt") answers "/a%20b.txt?t=1". A request in a
// proxy's form ("GET http://host/a.txt") is answered the same, so a host also stands in for
// a proxy; Seen::target then shows the whole address.
//
// Faults are scripted per path for the next `times` requests of that path (see Fault); they
// are used up in the order they were added. A connection held by a stall stays open until
// the client goes away or the host is destroyed.
//
// All methods may be called from any thread while requests are being served. The destructor
// closes every connection and joins every thread.
class FakeHost {
 public:
  // What to do instead of a plain answer. Fields combine where that makes sense: a status
  // with a stall, a range ignored with an early close, and so on.
  struct Fault {
    int status = 0;                   // answer with this status and a short text body
    bool ignoreRange = false;         // answer 200 with the whole file even when a Range was asked
    bool stallBeforeHeaders = false;  // read the request, then send nothing and hold on
    int64_t stallAfter = -1;          // send the headers and this many body bytes, then hold on
    int64_t closeAfter = -1;          // send the headers and this many body bytes, then close
    int64_t declaredLength = -1;      // declare this Content-Length instead of the true one; the
                                      // body (cut to it when shorter) follows, then a close
    int64_t extraBytes = 0;           // send this many bytes beyond the body or range (the file's
                                      // next bytes, then 'x'), with no Content-Length, then close
    bool omitLength = false;          // no Content-Length: the body ends with a close
    std::chrono::milliseconds delay{0};  // answer this much later, as a host far away would
    int64_t bytesPerSecond = 0;          // send the body at about this rate, as a slow host does
    int64_t trickleBytes = 0;            // send the body in pieces of this many bytes,
    std::chrono::milliseconds tricklePause{0};  // each this long after the one before
    bool rangeFromZero = false;                 // answer a range with as many bytes from offset 0
    std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  };

  // One request as it arrived.
  struct Seen {
    std::string method;
    std::string target;  // as sent, with escapes and query
    std::string path;    // decoded, without the leading "/" and the query
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name, without regard to case; empty when absent.
    std::string Header(std::string_view name) const;
  };

  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string base() const;
  int port() const { return port_; }

  // Serves bytes at path ("dir/name.bin", no leading "/"), replacing what was there.
  void Put(std::string_view path, std::string bytes);
  void Remove(std::string_view path);

  // The next `times` requests of path get the fault.
  void Inject(std::string_view path, Fault fault, int times = 1);
  // Every request without a fault of its own gets this one, until it is set again: a host
  // that is slow, silent or broken for everything.
  void SetDefault(Fault fault);
  // Body bytes sent so far, for every path: where the work of a download went.
  int64_t BytesSent() const;
  // The next `times` requests of path are answered with status and a short text body.
  void Respond(std::string_view path, int status, int times = 1);

  // Requests of path so far (counted when the request has been read, before any answer).
  int Hits(std::string_view path) const;
  // Waits until path has had at least n requests; false when `limit` passed first.
  bool WaitForHits(std::string_view path, int n,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Every request of path in order of arrival.
  std::vector<Seen> Requests(std::string_view path) const;
  // Connections accepted so far: tells a kept connection from a new one.
  int Connections() const;

 private:
  struct Plan {
    Fault fault;
    int left = 0;
  };

  void acceptLoop();
  void serve(sock::Handle fd);
  // Sends all of data unless the host is stopping or the peer is gone.
  bool sendAll(sock::Handle fd, std::string_view data) const;
  // Waits until the peer closes or the host stops.
  void hold(sock::Handle fd) const;
  // Blocks until fd is readable (true) or the host is stopping (false).
  bool waitReadable(sock::Handle fd) const;

  std::unique_ptr<sock::WakeSignal> wake_;  // signalled once to stop every wait
  sock::Handle listen_ = sock::kNone;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::deque<Plan>> plans_;
  Fault default_;
  int64_t bytesSent_ = 0;
  std::map<std::string, std::vector<Seen>> seen_;
  int connections_ = 0;
  std::vector<std::thread> connThreads_;

  std::thread acceptor_;  // started last in the constructor, joined first
};

// A port on 127.0.0.1 that nothing listens on (bound by the system, then released), for
// tests of refused connections.
int ClosedLoopbackPort();

}  // namespace test
