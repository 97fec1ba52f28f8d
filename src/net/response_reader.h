#pragma once

#include <string_view>

#include "net/http_client.h"

namespace net {

// Builds the final response from the header lines curl reports, one line per call, across
// interim (1xx) answers and followed redirects. Internal to the client.
class ResponseReader {
 public:
  // Takes one header line (with or without its line end). True once the headers of the
  // final response are complete: the blank line after them, reported once.
  bool OnHeaderLine(std::string_view line);

  Response& response() { return response_; }

 private:
  Response response_;
  bool complete_ = false;
};

}  // namespace net
