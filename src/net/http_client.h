#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

// Transport settings of one client. The defaults are what every updater request uses.
struct ClientOptions {
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::milliseconds tcpKeepAlive{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{15'000};
  std::chrono::milliseconds responseHeaderTimeout{30'000};
  std::chrono::milliseconds idleConnectionTimeout{90'000};
  int maxIdleConnections = 16;  // the updater passes 2 x its connections
  int maxRedirects = 10;
  std::string userAgent;  // empty: libcurl sends none
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;  // e.g. {"Range", "bytes=0-99"}
};

// What arrived before the body.
struct Response {
  int status = 0;
  std::vector<Header> headers;  // names as sent; look them up with Get()
  int64_t contentLength = -1;   // -1 when the host sent none
  std::string url;              // after redirects

  // The first header of that name, without regard to case; empty when absent.
  std::string Get(std::string_view name) const;
};

// Called once the status line and headers of the final response are in, before any body
// byte. A non-ok Error stops the request and becomes its result.
using HeadersHook = std::function<base::Error(const Response&)>;
// Called with each piece of the body as it arrives, exactly as sent (never decoded).
// A non-ok Error stops the request and becomes its result.
using BodySink = std::function<base::Error(std::string_view piece)>;

// An HTTP/1.1 client over libcurl: proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either
// case), connections kept and reused across requests and threads, no cookies, no
// compression asked for, no overall time limit. Safe for concurrent use: each request runs
// on a handle of its own taken from the client's pool.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs a GET. Returns the response once the body is complete, or the first error:
  // a transport failure (texts as in TransportErrorText), the hook's or sink's error, or
  // ctx's error unwrapped when ctx ends, which stops the transfer promptly, also in the
  // middle of a body.
  base::Result<Response> Get(const base::Context& ctx, const Request& request,
                             const HeadersHook& onHeaders, const BodySink& onBody);

  // Convenience: the whole body of a 200 response, at most limit bytes.
  // Other statuses give the error "bad status: %d" (see StatusError).
  base::Result<std::string> GetBody(const base::Context& ctx, const std::string& url,
                                    int64_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
