/*
 * Turns a failed transfer or an HTTP status into an error with a readable text and, where one is
 * known, a kind that callers can test by identity. TransportError takes the kind from causeOf and
 * the wording from TransportErrorText, two separate switches over curl's code, so a new code may
 * need a case in both. System error numbers go through fromWinsock before they are compared or
 * worded. Nothing here keeps state.
 */
#include "net/transport_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "net/errors.h"

namespace net {

namespace {

// On Windows curl reports the Winsock code of a socket failure (10000 and up, never an
// errno), so those get the same texts as their errno counterparts.
int fromWinsock(int e) {
  switch (e) {
    case 10051: return ENETUNREACH;
    case 10054: return ECONNRESET;
    case 10060: return ETIMEDOUT;
    case 10061: return ECONNREFUSED;
    case 10065: return EHOSTUNREACH;
    // Other values pass through unchanged, so a real errno is unaffected by the mapping.
    default: return e;
  }
}

std::string errnoText(int e) {
  // The common failures have fixed texts because strerror's wording differs between systems.
  switch (fromWinsock(e)) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ETIMEDOUT: return "connection timed out";
    // Zero means the system's error is unknown; strerror would describe it as a success.
    case 0: return "connection failed";
    default: {
      std::string s = std::strerror(e);
      // The text follows a prefix such as "connect: ", hence the small first letter. The cast is
      // needed because tolower is undefined for negative char values.
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }
  }
}

// "1.2.3.4:80", "[::1]:80", or the host name when no address was dialled.
std::string addrText(const TransportFailure& f) {
  const std::string& h = f.ip.empty() ? f.host : f.ip;
  // A colon can only come from an IPv6 address here, and without brackets its end would run into
  // the port.
  if (h.find(':') != std::string::npos) return fmt::format("[{}]:{}", h, f.port);
  return fmt::format("{}:{}", h, f.port);
}

std::string withDetail(std::string_view text, const std::string& detail) {
  // Without a detail the text stands alone, with no trailing ": ".
  if (detail.empty()) return std::string(text);
  return fmt::format("{}: {}", text, detail);
}

// The kind of a failure, decided from curl's code and the system's error, never from text.
base::Error causeOf(const TransportFailure& f) {
  // Tested before curl's code, because a refused connection normally arrives as
  // CURLE_COULDNT_CONNECT and would otherwise be classed as ErrUnreachable.
  if (fromWinsock(f.osErrno) == ECONNREFUSED) return ErrRefused;
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrNoSuchHost;
    case CURLE_COULDNT_CONNECT: return ErrUnreachable;
    // The same curl code covers both time-outs; connected tells a host that could not be reached
    // in time from one that was too slow afterwards.
    case CURLE_OPERATION_TIMEDOUT: return f.connected ? ErrTimedOut : ErrConnectTimedOut;
    case CURLE_SSL_CONNECT_ERROR: return ErrTLS;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return ErrCertificate;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return ErrConnectionLost;
    // An ok error stands for "no particular kind", which TransportError checks for;
    // CURLE_URL_MALFORMAT, for one, ends here.
    default: return base::Error();
  }
}

}  // namespace

std::string TransportErrorText(const TransportFailure& f) {
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", f.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return withDetail("proxyconnect tcp: dial tcp: lookup proxy: no such host", f.detail);
    case CURLE_COULDNT_CONNECT:
      return fmt::format("dial tcp {}: connect: {}", addrText(f), errnoText(f.osErrno));
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.connected) return fmt::format("dial tcp {}: i/o timeout", addrText(f));
      return "request timed out";
    case CURLE_SSL_CONNECT_ERROR: return withDetail("tls handshake failed", f.detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return withDetail("tls: failed to verify certificate", f.detail);
    // The system's error is preferred over curl's message. Zero is sorted out first, so
    // errnoText's "connection failed" does not appear for reads or writes.
    case CURLE_RECV_ERROR:
      return fmt::format(
          "read tcp {}: {}", addrText(f),
          f.osErrno != 0 ? errnoText(f.osErrno) : withDetail("receive failed", f.detail));
    case CURLE_SEND_ERROR:
      return fmt::format(
          "write tcp {}: {}", addrText(f),
          f.osErrno != 0 ? errnoText(f.osErrno) : withDetail("send failed", f.detail));
    case CURLE_PARTIAL_FILE: return "unexpected EOF";
    case CURLE_GOT_NOTHING: return "server closed the connection without answering: EOF";
    case CURLE_WEIRD_SERVER_REPLY: return withDetail("malformed HTTP response", f.detail);
    case CURLE_TOO_MANY_REDIRECTS: return "stopped after too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: return withDetail("unsupported protocol scheme", f.detail);
    case CURLE_URL_MALFORMAT: return withDetail("invalid URL", f.detail);
    default:
      return withDetail(fmt::format("transfer failed ({})", curl_easy_strerror(f.code)), f.detail);
  }
}

base::Error TransportError(const TransportFailure& f) {
  base::Error cause = causeOf(f);
  // Without a kind there is nothing to wrap, so the error carries its text alone.
  if (cause.ok()) return base::Error::New(TransportErrorText(f));
  return base::Error::Wrap(TransportErrorText(f), cause);
}

// The text is the same for every status and only the wrapped kind differs: 503 gives "HTTP 503"
// around ErrServerFault, while 418 gives a plain "HTTP 418". Each move of text sits in a return,
// so the later checks still find it intact.
base::Error StatusError(int status) {
  std::string text = fmt::format("HTTP {}", status);
  if (status == 401 || status == 403) return base::Error::Wrap(std::move(text), ErrForbidden);
  if (status == 404 || status == 410) return base::Error::Wrap(std::move(text), ErrNotFound);
  if (status >= 500 && status <= 599) return base::Error::Wrap(std::move(text), ErrServerFault);
  return base::Error::New(std::move(text));
}

}  // namespace net
