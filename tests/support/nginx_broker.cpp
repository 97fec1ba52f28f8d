// nginx_broker: starts real nginx hosts on this machine for the Windows end-to-end tests
// that run under Wine (support/host_broker.h has the protocol). Listens on 127.0.0.1 at a
// free port, which it prints as its first line; runs until it is killed.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/host_broker.h"
#include "support/nginx_host.h"
#include "support/socket.h"

namespace {

using test::broker::SendLine;

std::string Flatten(std::string text, char lineEnd) {
  for (char& c : text) {
    if (c == '\n') c = lineEnd;
  }
  return text;
}

// Answers one connection's lines, for one host, until the peer closes it.
void Serve(test::sock::Handle conn) {
  std::string pending;
  std::vector<std::string> f;
  std::unique_ptr<test::NginxHost> host;
  while (test::broker::ReadLine(conn, &pending, &f)) {
    const std::string& cmd = f[0];
    if (cmd == "start" && !host && f.size() == 7) {
      test::NginxOptions opt;
      opt.limitRate = std::stoll(f[1]);
      opt.https = f[2] == "1";
      opt.http2 = f[3] == "1";
      opt.proxyPrefix = f[4];
      opt.proxyTo = f[5];
      host = std::make_unique<test::NginxHost>(f[6], opt);
      if (host->ok()) {
        SendLine(conn, {"ok", std::to_string(host->pid()), host->base(), host->caFile()});
      } else {
        SendLine(conn, {"error", Flatten(host->error(), ' ')});
      }
    } else if (!host) {
      SendLine(conn, {"error", "no host started"});
    } else if (cmd == "stop") {
      host->Stop();
      SendLine(conn, {"ok"});
    } else if (cmd == "log") {
      SendLine(conn, {"ok", Flatten(host->accessLog(), '\t')});
    } else if (cmd == "connections") {
      SendLine(conn, {"ok", std::to_string(host->Connections())});
    } else if (cmd == "requests") {
      SendLine(conn, {"ok", std::to_string(host->Requests())});
    } else if (cmd == "protocols") {
      SendLine(conn, {"ok", host->Protocols()});
    } else if (cmd == "bytes" && f.size() == 2) {
      SendLine(conn, {"ok", std::to_string(host->BodyBytesSent(f[1]))});
    } else {
      SendLine(conn, {"error", "unknown request: " + cmd});
    }
  }
  host.reset();  // stops nginx and removes its folder
  test::sock::Close(conn);
}

}  // namespace

int main() {
  int port = 0;
  test::sock::Handle listener = test::sock::BindLoopback(64, &port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    test::sock::Handle conn = test::sock::Accept(listener);
    if (conn == test::sock::kNone) continue;
    std::thread(Serve, conn).detach();
  }
}
