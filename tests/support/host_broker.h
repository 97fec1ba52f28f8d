#pragma once

// The line protocol between the Windows tests under Wine and nginx_broker, the Linux
// program that starts real nginx hosts for them (a Windows program cannot start a Linux
// one). One connection per host: the first line starts it, each later line asks one
// thing, and the host is stopped and its folder removed when the connection closes, so a
// test that crashes leaves no server behind.
//
// Lines are fields separated by tabs, ending in "\n"; an answer is "ok" or "error" and its
// fields. Multi-line text (the access log) has tabs for its line ends.

#include <string>
#include <string_view>
#include <vector>

#include "support/socket.h"

namespace test::broker {

// "start" limitRate https http2 proxyPrefix proxyTo root(unix path)
//   -> "ok" pid base caFile(unix path) | "error" message
// "stop" | "log" | "connections" | "requests" | "protocols" | "bytes" prefix -> "ok" value
inline constexpr const char* kPortVariable = "ASHFEN_TEST_NGINX_BROKER";

inline std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

inline std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : "\t") + f;
  return out;
}

inline bool SendLine(sock::Handle h, const std::vector<std::string>& fields) {
  std::string line = Join(fields) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    int64_t n = sock::Send(h, rest);
    if (n < 0 && sock::ShouldRetry()) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the next "\n" (buffered in *pending); false when the peer closed first.
inline bool ReadLine(sock::Handle h, std::string* pending, std::vector<std::string>* fields) {
  for (;;) {
    if (auto end = pending->find('\n'); end != std::string::npos) {
      *fields = Split(std::string_view(*pending).substr(0, end));
      pending->erase(0, end + 1);
      return true;
    }
    char buf[4096];
    int64_t n = sock::Recv(h, buf, sizeof buf);
    if (n < 0 && sock::ShouldRetry()) continue;
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace test::broker
