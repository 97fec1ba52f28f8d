#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/log.h"
#include "base/text.h"
#include "net/curl_handles.h"
#include "net/errors.h"
#include "net/multiplexer.h"
#include "net/proxy.h"
#include "net/response_reader.h"
#include "net/transport_error.h"

namespace net {

const base::Error ErrStopBody = base::Error::New("body no longer wanted");
const base::Error ErrUnexpectedEOF = base::Error::Wrap("unexpected EOF", ErrConnectionLost);
const base::Error ErrInvalidURL = base::Error::New("invalid URL");

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (base::EqualFoldAscii(h.name, name)) return h.value;
  return {};
}

namespace {

constexpr long receiveBufferSize = 256 * 1024;
constexpr long sendBufferSize = 32 * 1024;
// How long one wait for socket activity may last before the context's deadline and the
// header time-out are looked at again. Cancellation itself wakes the wait at once.
constexpr auto maxPollInterval = std::chrono::milliseconds(1000);
// Transfer handles kept for the multiplexer beyond the requests in flight.
constexpr size_t maxIdleHandles = 128;

// One transfer handle with a multi handle of its own, so that a request can wait on its
// sockets and be woken from another thread. The multi handle keeps the connection between
// requests. Field order matters: the easy handle goes before the multi handle.
struct Handle {
  CurlMulti multi;
  CurlEasy easy;
  // "scheme://host:port" of the connection the multi handle keeps; empty when it keeps none.
  std::string origin;
};

struct ParsedURL {
  std::string scheme, host;
  long port = 0;
};

base::Result<ParsedURL> parseURL(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u) return base::Errorf("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK)
    return base::Wrapf(ErrInvalidURL, "{} {}: {}", ErrInvalidURL, base::Quote(url),
                       curl_url_strerror(rc));
  ParsedURL p;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &s, flags) == CURLUE_OK && s != nullptr) out = s;
    curl_free(s);
    return out;
  };
  p.scheme = base::AsciiLower(part(CURLUPART_SCHEME, 0));
  p.host = part(CURLUPART_HOST, 0);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), p.port);
  if (p.scheme != "http" && p.scheme != "https")
    return base::Wrapf(ErrInvalidURL, "{} {}: unsupported protocol scheme", ErrInvalidURL,
                       base::Quote(url));
  return p;
}

// libcurl reads only the lower-case http_proxy, as a guard for CGI programs; a desktop
// program takes the upper-case form as well.
std::string upperCaseHTTPProxy() {
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return {};
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr ? upper : "";
}

// The key that tells which kept connection can serve a request.
std::string originOf(const ParsedURL& u) {
  return fmt::format("{}://{}:{}", u.scheme, u.host, u.port);
}

// 10, 11 or 20, as Response::version reports it.
int httpVersionOf(CURL* easy) {
  long v = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v) != CURLE_OK) return 11;
  return v == CURL_HTTP_VERSION_2_0 ? 20 : v == CURL_HTTP_VERSION_1_0 ? 10 : 11;
}

// The state of one request, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HeadersHook* onHeaders = nullptr;
  const BodySink* onBody = nullptr;
  std::stop_token stop;

  Response& response = reader.response();
  bool headersDone = false;
  base::Error callbackErr;  // why a callback stopped the transfer

  base::Error FinishHeaders() {
    headersDone = true;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
      response.url = url;
    response.version = httpVersionOf(easy);
    if (!response.Get("Transfer-Encoding").empty()) response.contentLength = -1;
    if (onHeaders != nullptr && *onHeaders) return (*onHeaders)(response);
    return base::Error();
  }

  ResponseReader reader;

  static size_t headerCallback(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t total = size * n;
    if (!t->headersDone && t->reader.OnHeaderLine(std::string_view(data, total))) {
      base::Error err = t->FinishHeaders();
      if (!err.ok()) {
        t->callbackErr = err;
        return 0;  // curl fails the transfer with CURLE_WRITE_ERROR
      }
    }
    return total;
  }

  static size_t writeCallback(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t total = size * n;
    // Checked per piece so that a fast body cannot outrun a cancellation.
    if (t->stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
    if (!t->headersDone) {
      base::Error err = t->FinishHeaders();
      if (!err.ok()) {
        t->callbackErr = err;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (t->onBody != nullptr && *t->onBody) {
      base::Error err = (*t->onBody)(std::string_view(data, total));
      if (!err.ok()) {
        t->callbackErr = err;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return total;
  }
};

base::Error transportError(CURL* easy, CURLcode code, const ParsedURL& url,
                           const char* errorBuffer) {
  if (code == CURLE_PARTIAL_FILE) return ErrUnexpectedEOF;
  TransportFailure f;
  f.code = code;
  f.host = url.host;
  f.port = url.port;
  f.detail = errorBuffer;
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) f.ip = ip;
  long primaryPort = 0;
  if (!f.ip.empty() && curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort) == CURLE_OK &&
      primaryPort != 0)
    f.port = primaryPort;
  long osErrno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK)
    f.osErrno = static_cast<int>(osErrno);
  curl_off_t connectTime = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK)
    f.connected = connectTime > 0;
  return TransportError(f);
}

std::once_flag globalInit;

}  // namespace

struct Client::Impl {
  ClientOptions opt;
  std::string httpProxy;  // set only when curl would not find it itself
  // The system's proxy settings, when no proxy variable is set and the system has them.
  std::unique_ptr<SystemProxy> systemProxy;
  // https requests go through the multiplexer, offering HTTP/2: asked for, and built into
  // this libcurl.
  bool multiplexHTTPS = false;

  std::atomic<int64_t> requests{0};     // relaxed: counters for people, guarding nothing
  std::atomic<int64_t> connections{0};  // new connections, each counted by its first request

  std::mutex mu;  // guards idle
  // Handles not in use, the most recently used last. A handle keeps at most one connection,
  // so this is also the pool of idle connections.
  std::vector<std::unique_ptr<Handle>> idle;

  // A handle for a request to origin: the most recently used one that keeps a connection
  // there, else one that keeps none, else a new one. Handing over a handle connected
  // elsewhere would close that connection for nothing: with several mirrors in rotation
  // every request would pay for a new TCP (and TLS) connection.
  std::unique_ptr<Handle> Acquire(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      auto take = [&](auto it) {
        auto h = std::move(*it);
        idle.erase(it);
        return h;
      };
      for (auto it = idle.rbegin(); it != idle.rend(); ++it)
        if ((*it)->origin == origin) return take(std::next(it).base());
      for (auto it = idle.rbegin(); it != idle.rend(); ++it)
        if ((*it)->origin.empty()) return take(std::next(it).base());
    }
    auto h = std::make_unique<Handle>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return nullptr;
    // The pool holds the kept connections: one per idle handle.
    curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  // Puts a handle back; origin names the connection it now keeps (empty: none). A full pool
  // closes its least recently used connection to make room.
  void Release(std::unique_ptr<Handle> h, std::string origin) {
    curl_easy_reset(h->easy.get());  // keeps the multi handle's connection
    h->origin = std::move(origin);
    const size_t cap = static_cast<size_t>(std::max(opt.maxIdleConnections, 0));
    std::unique_ptr<Handle> evicted;  // closed after the lock is released
    std::lock_guard lock(mu);
    if (cap == 0) return;
    if (idle.size() >= cap) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(h));
  }

  // The proxy libcurl is to use for url ("" for none), when the system's settings decide.
  std::optional<std::string> ProxyFor(const base::Context& ctx, const ParsedURL& url,
                                      const Request& req) const {
    if (!systemProxy) return std::nullopt;
    return systemProxy->For(ctx, url.scheme, url.host, url.port, req.url);
  }

  void SetOptions(CURL* e, const ParsedURL& url, const Request& req, curl_slist* headers,
                  Transfer* t, char* errorBuffer, const std::optional<std::string>& proxy) const {
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const char* protocols = opt.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.maxRedirects));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
    if (opt.requestTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.requestTimeout.count()));
    long keepAlive = std::max<long>(1, static_cast<long>(opt.tcpKeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAlive);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAlive);
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        std::max<long>(1, static_cast<long>(opt.idleConnectionTimeout.count() / 1000)));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, sendBufferSize);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
    // Windows keeps the trusted roots in its own certificate store, which OpenSSL doesn't
    // read by itself; without this every HTTPS host would fail its certificate check. A CA
    // file given replaces the store, as it does elsewhere.
    if (opt.caFile.empty())
      curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!opt.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.userAgent.c_str());
    if (proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());  // "" goes direct
    } else if (!httpProxy.empty() && url.scheme == "http") {
      curl_easy_setopt(e, CURLOPT_PROXY, httpProxy.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    if (!opt.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt.caFile.c_str());
    // No CURLOPT_ACCEPT_ENCODING: bodies must arrive exactly as stored.
  }

  void Count(CURL* e) {
    long opened = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
    requests.fetch_add(1, std::memory_order_relaxed);
    connections.fetch_add(opened, std::memory_order_relaxed);
  }

  // Transfer handles for the multiplexer. They keep no connection of their own (the
  // multiplexer's multi handle keeps them all), so any idle one will do.
  std::mutex easyMu;  // guards idleEasy
  std::vector<CurlEasy> idleEasy;
  // Made with the first https request; declared after idleEasy, so it stops first.
  std::once_flag muxOnce;
  std::unique_ptr<Multiplexer> mux;

  // What the latest answer from an origin told about its host.
  struct OriginNote {
    bool multiplexes = false;                                 // it came over HTTP/2
    std::optional<std::chrono::microseconds> firstByteAfter;  // from the request being sent
  };
  std::mutex originsMu;  // guards origins
  std::map<std::string, OriginNote> origins;

  void NoteAnswer(const ParsedURL& url, CURL* e, int version);

  base::Result<Response> GetMultiplexed(const base::Context& ctx, const ParsedURL& url,
                                        const Request& req, curl_slist* headers,
                                        const HeadersHook& onHeaders, const BodySink& onBody);
};

base::Result<Response> Client::Impl::GetMultiplexed(const base::Context& ctx, const ParsedURL& url,
                                                    const Request& req, curl_slist* headers,
                                                    const HeadersHook& onHeaders,
                                                    const BodySink& onBody) {
  std::call_once(muxOnce, [this] {
    mux = std::make_unique<Multiplexer>(std::max<long>(opt.maxIdleConnections, 1));
  });
  CurlEasy easy;
  {
    std::lock_guard lock(easyMu);
    if (!idleEasy.empty()) {
      easy = std::move(idleEasy.back());
      idleEasy.pop_back();
    }
  }
  if (!easy) easy.reset(curl_easy_init());
  if (!easy) return base::Errorf("cannot create a transfer handle");
  CURL* e = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetOptions(e, url, req, headers, nullptr, errorBuffer, ProxyFor(ctx, url, req));
  // HTTP/2 when the host takes it in the TLS handshake, else HTTP/1.1. A request waits for
  // a connection being opened to its host to say whether it multiplexes, rather than
  // opening one of its own at once: so all of them share one connection.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

  Multiplexer::Outcome out = mux->Run(ctx, e, opt.responseHeaderTimeout, onHeaders, onBody);
  Count(e);
  if (out.response.status != 0) NoteAnswer(url, e, out.response.version);
  base::Error result;
  if (out.stopped) {
    if (!out.err.SameAs(ErrStopBody)) result = out.err;
  } else if (out.code != CURLE_OK) {
    result = ctx.Err();
    if (result.ok()) result = transportError(e, out.code, url, errorBuffer);
  }
  curl_easy_reset(e);
  {
    std::lock_guard lock(easyMu);
    if (idleEasy.size() < maxIdleHandles) idleEasy.push_back(std::move(easy));
  }
  if (!result.ok()) return result;
  return std::move(out.response);
}

void Client::Impl::NoteAnswer(const ParsedURL& url, CURL* e, int version) {
  OriginNote note;
  note.multiplexes = version == 20;
  // After a redirect the times add up the requests of every host on the way.
  long redirects = 0;
  curl_off_t sentAt = 0, firstByteAt = 0;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects == 0 &&
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sentAt) == CURLE_OK &&
      curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &firstByteAt) == CURLE_OK && sentAt > 0 &&
      firstByteAt >= sentAt)
    note.firstByteAfter = std::chrono::microseconds(firstByteAt - sentAt);
  std::lock_guard lock(originsMu);
  origins[originOf(url)] = note;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->opt = std::move(options);
  impl_->httpProxy = upperCaseHTTPProxy();
  const bool fromEnvironment = ProxyVariablesSet();
  std::optional<platform::SystemProxySettings> system;
  if (!fromEnvironment) system = platform::ReadSystemProxy();
  if (system) impl_->systemProxy = std::make_unique<SystemProxy>(std::move(*system));
  static std::once_flag logged;
  std::call_once(logged, [&] {
    if (fromEnvironment) {
      base::LogLine("Прокси: из переменных окружения");
    } else if (impl_->systemProxy) {
      base::Logf("Прокси: {}", impl_->systemProxy->Describe());
    } else {
      base::LogLine("Прокси: не задан, соединения прямые");
    }
  });
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  impl_->multiplexHTTPS =
      impl_->opt.http2 && info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

bool Client::OffersHTTP2() const { return impl_->multiplexHTTPS; }

bool Client::Multiplexes(const std::string& url) const {
  if (!impl_->multiplexHTTPS) return false;
  auto parsed = parseURL(url);
  if (!parsed.ok()) return false;
  std::lock_guard lock(impl_->originsMu);
  auto it = impl_->origins.find(originOf(*parsed));
  return it != impl_->origins.end() && it->second.multiplexes;
}

std::optional<std::chrono::microseconds> Client::FirstByteAfter(const std::string& url) const {
  auto parsed = parseURL(url);
  if (!parsed.ok()) return std::nullopt;
  std::lock_guard lock(impl_->originsMu);
  auto it = impl_->origins.find(originOf(*parsed));
  if (it == impl_->origins.end()) return std::nullopt;
  return it->second.firstByteAfter;
}

Client::Stats Client::stats() const {
  return {impl_->requests.load(std::memory_order_relaxed),
          impl_->connections.load(std::memory_order_relaxed)};
}

Client::~Client() = default;

base::Result<Response> Client::Get(const base::Context& ctx, const Request& request,
                                   const HeadersHook& onHeaders, const BodySink& onBody) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  auto parsed = parseURL(request.url);
  if (!parsed.ok()) return parsed.error();
  if (impl_->opt.httpsOnly && parsed->scheme != "https") {
    return base::Wrapf(ErrInvalidURL, "{} {}: only https is allowed", ErrInvalidURL,
                       base::Quote(request.url));
  }

  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return base::Errorf("out of memory");
    }
    list = next;
  }
  CurlSlist headers(list);
  if (impl_->multiplexHTTPS && parsed->scheme == "https" && !request.http1)
    return impl_->GetMultiplexed(ctx, *parsed, request, headers.get(), onHeaders, onBody);

  std::unique_ptr<Handle> h = impl_->Acquire(originOf(*parsed));
  if (!h) return base::Errorf("cannot create a transfer handle");
  CURL* easy = h->easy.get();
  CURLM* multi = h->multi.get();

  Transfer t;
  t.easy = easy;
  t.onHeaders = &onHeaders;
  t.onBody = &onBody;
  t.stop = ctx.token();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  impl_->SetOptions(easy, *parsed, request, headers.get(), &t, errorBuffer,
                    impl_->ProxyFor(ctx, *parsed, request));

  base::Error result;
  curl_multi_add_handle(multi, easy);
  {
    // Cancellation wakes the wait below at once instead of at its next time-out.
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    const auto start = std::chrono::steady_clock::now();
    const auto headerTimeout = impl_->opt.responseHeaderTimeout;
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = base::Errorf("transfer failed: {}", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLcode code = CURLE_OK;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        if (code == CURLE_OK) break;
        if (!t.callbackErr.ok()) {
          if (!t.callbackErr.SameAs(ErrStopBody)) result = t.callbackErr;
        } else if (base::Error err = ctx.Err(); !err.ok()) {
          result = err;
        } else {
          result = transportError(easy, code, *parsed, errorBuffer);
        }
        break;
      }
      if (base::Error err = ctx.Err(); !err.ok()) {
        result = err;
        break;
      }

      auto now = std::chrono::steady_clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(maxPollInterval);
      if (auto d = ctx.deadline()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*d - now));
      }
      if (!t.headersDone && headerTimeout.count() > 0) {
        // The clock starts once the request has been written; before that only the
        // connect time-out applies.
        curl_off_t sentAt = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
        if (sentAt > 0) {
          auto limit = start + std::chrono::microseconds(sentAt) + headerTimeout;
          if (now >= limit) {
            result = base::Error::Wrap("timeout awaiting response headers", ErrTimedOut);
            break;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
        }
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 0)),
                      nullptr);
    }
  }
  // Removing an unfinished transfer closes its connection rather than keeping it; a
  // finished one keeps its connection to where the last redirect led.
  curl_multi_remove_handle(multi, easy);
  impl_->Count(easy);
  if (t.headersDone) impl_->NoteAnswer(*parsed, easy, httpVersionOf(easy));
  std::string kept;
  if (result.ok() && t.callbackErr.ok()) {
    if (auto last = parseURL(t.response.url.empty() ? request.url : t.response.url); last.ok())
      kept = originOf(*last);
  }
  impl_->Release(std::move(h), std::move(kept));
  if (!result.ok()) return result;
  return std::move(t.response);
}

base::Result<Body> Client::GetBody(const base::Context& ctx, const Request& request,
                                   int64_t limit) {
  Body body;
  auto resp = Get(
      ctx, request,
      [&](const Response& r) {
        if (r.status != 200 || limit <= 0) return ErrStopBody;
        if (r.contentLength > 0)
          body.data.reserve(static_cast<size_t>(std::min(r.contentLength, limit)));
        return base::Error();
      },
      [&](std::string_view piece) {
        auto room = static_cast<size_t>(limit) - body.data.size();
        body.data.append(piece.substr(0, room));
        return body.data.size() >= static_cast<size_t>(limit) ? ErrStopBody : base::Error();
      });
  if (!resp.ok()) return resp.error();
  body.response = std::move(*resp);
  if (body.response.status != 200) body.data.clear();
  return body;
}

}  // namespace net
