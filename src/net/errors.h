#pragma once

#include "base/error.h"

namespace net {

// What a failed transfer is, for callers that decide by it (base::Is). The error's own text
// stays the transport's wording ("dial tcp 1.2.3.4:443: connect: connection refused"); these
// only say which kind of failure it was.
extern const base::Error ErrUnreachable;  // the host could not be looked up or reached
extern const base::Error ErrRefused;      // the host refused the connection
extern const base::Error ErrTLS;          // the TLS handshake or the certificate check failed

}  // namespace net
