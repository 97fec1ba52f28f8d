#pragma once

#include <curl/curl.h>

#include <string>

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

// The one table of transport error texts. The launcher turns errors into user messages by
// matching fragments of these texts ("no such host", "dial tcp", "connection refused"), so
// they must not drift.
std::string TransportErrorText(const TransportFailure& f);

}  // namespace net
