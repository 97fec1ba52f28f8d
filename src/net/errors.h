#pragma once

#include "base/error.h"

namespace net {

// What a failed transfer is, for callers that decide by it (base::Is). The error's own text
// stays the transport's wording ("dial tcp 1.2.3.4:443: connect: connection refused"); these
// only say which kind of failure it was.
//
// They are inline so that an error defined in another file may wrap one of them at start-up:
// an inline variable is initialised before every later definition in a file that includes it.

// The host could not be looked up or reached.
inline const base::Error ErrUnreachable = base::Error::New("host unreachable");
// The host's name could not be looked up; also ErrUnreachable.
inline const base::Error ErrNoSuchHost = base::Error::Wrap("no such host", ErrUnreachable);
// No connection came about within the connect time-out; also ErrUnreachable.
inline const base::Error ErrConnectTimedOut =
    base::Error::Wrap("connect timed out", ErrUnreachable);
// The host refused the connection.
inline const base::Error ErrRefused = base::Error::New("connection refused");
// The host was reached but did not answer (or went silent) within the time-out.
inline const base::Error ErrTimedOut = base::Error::New("timed out");
// The connection broke off: reset, closed without an answer, or a body cut short.
inline const base::Error ErrConnectionLost = base::Error::New("connection lost");
// The secure connection could not be set up (not a certificate matter).
inline const base::Error ErrTLS = base::Error::New("tls handshake failed");
// The host's certificate is not trusted.
inline const base::Error ErrCertificate = base::Error::New("certificate not trusted");

// Kinds of HTTP answers other than the one asked for.
inline const base::Error ErrForbidden = base::Error::New("HTTP 403");    // 401 and 403
inline const base::Error ErrNotFound = base::Error::New("HTTP 404");     // 404 and 410
inline const base::Error ErrServerFault = base::Error::New("HTTP 5xx");  // 500 to 599

// The error of an unexpected HTTP status: text "HTTP <status>", wrapped around the kind above
// when the status is one of them.
base::Error StatusError(int status);

}  // namespace net
