#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/curl_handles.h"
#include "net/http_client.h"

namespace net {

// Runs transfers of many threads on one curl multi handle, driven by one thread of its own,
// so that requests to a host share its connections: over HTTP/2 all of them travel as
// streams of one connection. Internal to the client.
//
// The driver thread only moves bytes: each caller waits on its own thread and runs its own
// callbacks there, so a slow sink (a speed limit, a disk) holds up only its own transfer.
// A transfer whose caller falls behind is paused until the caller has taken what arrived,
// which over HTTP/2 also stops the host sending on that stream.
class Multiplexer {
 public:
  // maxConnects: connections the multi handle keeps open when idle.
  explicit Multiplexer(long maxConnects);
  ~Multiplexer();  // stops and joins the driver; no Run may be in progress
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  struct Outcome {
    CURLcode code = CURLE_OK;  // curl's result; meaningful when err is ok
    base::Error err;       // a callback's error, ctx's error, or the header time-out; ok otherwise
    bool stopped = false;  // ended early on purpose (err, or ErrStopBody from a callback)
    Response response;
  };

  // Runs one transfer. easy is configured except for its header and write callbacks, which
  // this sets. onHeaders is called once the final response's headers are in, then onBody
  // with each piece of at most 256 KiB, both on the calling thread. headerTimeout (zero:
  // none) runs from the moment the request was written. Returns once the driver has let go
  // of easy; an ended ctx ends only this transfer.
  Outcome Run(const base::Context& ctx, CURL* easy, std::chrono::milliseconds headerTimeout,
              const HeadersHook& onHeaders, const BodySink& onBody);

 private:
  struct Stream;
  enum class Command { kAdd, kCancel, kResume };

  void post(Command c, uint64_t id, Stream* s);
  void drive(std::stop_token stop);
  void finish(Stream& s, CURLcode code, bool timedOut);

  CurlMulti multi_;  // used by the driver only, apart from curl_multi_wakeup

  std::mutex mu_;  // guards commands_ and nextId_
  struct Posted {
    Command c;
    uint64_t id;
    Stream* s;  // read for kAdd only: the others go by id, as their stream may be gone
  };
  std::vector<Posted> commands_;
  uint64_t nextId_ = 1;

  // Emptied blocks of body data, for reuse. Taken by the driver, given back by callers.
  std::string takeBlock();
  void giveBlocks(std::vector<std::string>& blocks);  // empties blocks
  std::mutex spareMu_;                                // guards spare_
  std::vector<std::string> spare_;

  // Driver-only: the transfers added to the multi handle, by id, and those with bytes their
  // caller has not been woken for yet.
  std::map<uint64_t, Stream*> active_;
  std::vector<Stream*> unflushed_;

  std::jthread driver_;  // started last, joined first
};

}  // namespace net
