#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace net {

// What is known about a failed transfer when curl gives up. Internal to the client; exposed
// in a header of its own so that the texts can be tested without a network.
struct TransportFailure {
  CURLcode code = CURLE_OK;
  std::string host;  // from the address, without brackets
  long port = 0;     // from the address, or the scheme's default
  std::string ip;    // the address last dialled; empty when none was
  int osErrno = 0;   // the system's error of the last connect or read, 0 when unknown
  bool connected = false;
  std::string detail;  // curl's own message, may be empty
};

// The one table of transport error texts. Scripts and people read them ("no such host",
// "dial tcp", "connection refused"), so they must not drift.
std::string TransportErrorText(const TransportFailure& f);

// The error of a failed transfer: its text, wrapped around ErrUnreachable or ErrRefused
// (net/errors.h) when the failure is one of those, so callers decide by identity.
base::Error TransportError(const TransportFailure& f);

}  // namespace net
