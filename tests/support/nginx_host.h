#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace test {

struct NginxOptions {
  int64_t limitRate = 0;  // bytes per second per connection; 0: no limit
  // Serves https with a certificate for 127.0.0.1 made at start-up, signed by a certificate
  // authority of its own (caFile()); with http2 it offers HTTP/2 in the handshake, else it
  // speaks only HTTP/1.1.
  bool https = false;
  bool http2 = true;
  // Requests whose path starts with proxyPrefix ("/slow/") are passed on, unbuffered and
  // with their path unchanged, to proxyTo ("http://127.0.0.1:PORT", no path): an in-process
  // fake host then scripts stalls and drops behind a real HTTP/2 front.
  std::string proxyPrefix = {};
  std::string proxyTo = {};
};

// A real nginx serving a folder on 127.0.0.1 with a free port, for end-to-end tests of
// the update path (byte ranges, keep-alive and errors as a production host answers them).
// Runs in the foreground as one process, started in the constructor and stopped by its
// process id in the destructor. Under Wine, nginx_broker (a Linux program the Windows
// stage starts) runs it for the test; its files are then reached through Wine's drive
// for the Linux root.
class NginxHost {
 public:
  explicit NginxHost(std::filesystem::path root, NginxOptions opt = {});
  ~NginxHost();
  NginxHost(const NginxHost&) = delete;
  NginxHost& operator=(const NginxHost&) = delete;

  // False when nginx could not be started; error() says why.
  bool ok() const { return pid_ > 0; }
  // The server's process id (benchmarks kill it by this id when they are interrupted).
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT/", or "https://..." with NginxOptions::https
  std::string base() const;
  // The certificate authority to trust for https (a PEM file); empty for plain http.
  std::string caFile() const;
  const std::filesystem::path& root() const { return root_; }
  // Lines of the access log so far ("GET /path STATUS").
  std::string accessLog() const;
  // Distinct client connections that carried the requests logged so far, and the protocols
  // they spoke ("HTTP/2.0", "HTTP/1.1"), each once.
  int64_t Connections() const;
  int64_t Requests() const;  // requests logged so far
  std::string Protocols() const;
  // Body bytes sent so far for requests whose path starts with prefix ("/files/"), also of
  // requests cut short by the client.
  int64_t BodyBytesSent(std::string_view prefix) const;
  // Stops the server (by its process id) and keeps its logs for the methods above; every
  // request it served, finished or cut short, is then in them.
  void Stop();

 private:
  std::filesystem::path root_;
  std::filesystem::path work_;
  bool https_ = false;
  int port_ = 0;
  int pid_ = -1;
  std::string error_;
  struct Remote;  // Windows: the connection to nginx_broker
  std::unique_ptr<Remote> remote_;
};

}  // namespace test
