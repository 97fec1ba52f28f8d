#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

// Transport settings of one client. The defaults are what every updater request uses.
struct ClientOptions {
  // Covers the TCP connect and, for https, the TLS handshake.
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::milliseconds tcpKeepAlive{30'000};
  // From the moment the request is written until the final response's headers are in.
  std::chrono::milliseconds responseHeaderTimeout{30'000};
  // An idle kept connection older than this is closed instead of reused.
  std::chrono::milliseconds idleConnectionTimeout{90'000};
  // Whole request, body included; zero means no limit (downloads rely on stall detection).
  std::chrono::milliseconds requestTimeout{0};
  int maxIdleConnections = 16;  // the updater passes 2 x its connections
  int maxRedirects = 10;
  // Refuses plain http, also as the target of a redirect (for downloads whose only
  // protection on the way is TLS).
  bool httpsOnly = false;
  std::string userAgent;  // empty: none unless the request sets one
  // Offers HTTP/2 in the TLS handshake of https connections (HTTP/1.1 when the host does
  // not take it), so that concurrent requests to a host share one connection. Plain http
  // is always HTTP/1.1, one request at a time per connection.
  bool http2 = true;
  // A PEM file of the certificate authorities to trust instead of the system's; empty: the
  // system's. Certificates and host names are always verified.
  std::string caFile;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;  // e.g. {"Range", "bytes=0-99"}; replace the client's own
  // HTTP/1.1 on a connection of its own even where the client offers HTTP/2: for a body whose
  // reader a speed limit holds back. A paused HTTP/2 stream still takes in what its window
  // allows, many megabytes per stream; on a connection of its own TCP's flow control holds
  // the host back instead.
  bool http1 = false;
};

// What arrived before the body of the final response (after redirects).
struct Response {
  int status = 0;
  std::vector<Header> headers;  // names as sent; look them up with Get()
  int64_t contentLength = -1;   // -1 when the host declared none
  std::string url;              // after redirects
  int version = 11;             // HTTP version of the response: 10, 11 or 20

  // The first header of that name, without regard to case; empty when absent.
  std::string Get(std::string_view name) const;
};

// Called once the status line and headers of the final response are in, before any body
// byte (redirects and 1xx answers are not shown). A non-ok Error stops the request and
// becomes its result; ErrStopBody stops it without an error.
using HeadersHook = std::function<base::Error(const Response&)>;
// Called with each piece of the body as it arrives (up to 256 KiB, exactly as sent, never
// decoded). The piece is valid only during the call. A non-ok Error stops the request and
// becomes its result; ErrStopBody stops it without an error.
using BodySink = std::function<base::Error(std::string_view piece)>;

// Returned by a hook or sink to end a transfer early and successfully: the rest of the body
// is not read and the connection is dropped rather than reused.
extern const base::Error ErrStopBody;
// The body ended before the length the host had declared. Text "unexpected EOF".
extern const base::Error ErrUnexpectedEOF;
// The address could not be parsed; wrapped with the address. Text "invalid URL".
extern const base::Error ErrInvalidURL;

// The body of a GetBody call.
struct Body {
  Response response;
  std::string data;  // empty unless the status was 200
};

// An HTTP client over libcurl (http and https only): proxies from HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and NO_PROXY (either case), or when none of the first three is set, from the
// system's settings where it has them (net/proxy.h); connections kept and reused,
// redirects followed, no cookies, no compression asked for, 256 KiB receive buffer.
//
// Safe for concurrent use from any number of threads. A plain http request runs on a
// transfer handle of its own taken from the client's pool and put back afterwards with its
// kept HTTP/1.1 connection. An https request (with ClientOptions::http2, where libcurl has
// HTTP/2) is handed to one thread that drives all of them, so that requests to a host in
// flight at once travel as HTTP/2 streams of one connection; its callbacks still run on the
// calling thread, and cancelling it ends only its own stream.
// The client must outlive every request made on it.
//
// Transport failures are errors whose texts callers may match by fragment: a failed name
// lookup reads "dial tcp: lookup HOST: no such host", a refused connection
// "dial tcp IP:PORT: connect: connection refused", a connect time-out
// "dial tcp HOST:PORT: i/o timeout".
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs a GET. Returns the response once the body is complete, or the first error:
  // a transport failure, ErrInvalidURL (wrapped) before anything is sent, the hook's or the
  // sink's error, or ctx's error unwrapped when ctx ends. An ended ctx stops the transfer
  // within a few milliseconds, also while the host sends nothing in the middle of a body.
  // Either callback may be empty.
  base::Result<Response> Get(const base::Context& ctx, const Request& request,
                             const HeadersHook& onHeaders, const BodySink& onBody);

  // A GET for a small document. For status 200 reads at most `limit` bytes of the body and
  // drops the rest unread; for any other status reads none. The status is for the caller
  // to judge.
  base::Result<Body> GetBody(const base::Context& ctx, const Request& request, int64_t limit);

  // True when https requests offer HTTP/2 (ClientOptions::http2, and this libcurl has it).
  bool OffersHTTP2() const;

  // True when the latest answer from url's origin (scheme, host and port) came over HTTP/2,
  // so that further requests there share its connection; false when none came yet.
  bool Multiplexes(const std::string& url) const;

  // How long the first byte of the latest answer from url's origin took after its request
  // had been sent: about one round trip to the host when the connection carried nothing
  // else. Empty before any answer, or when the answer came after a redirect.
  std::optional<std::chrono::microseconds> FirstByteAfter(const std::string& url) const;

  // Requests made so far and the connections they opened (a request that reused a kept
  // connection or shared an HTTP/2 one opened none).
  struct Stats {
    int64_t requests = 0;
    int64_t connections = 0;
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
