/*
 * Runs a local nginx process for tests. The constructor picks a port, writes a configuration into
 * a private temporary folder, forks the server and polls until it takes a connection. The counters
 * and log readers do not talk to nginx: they parse the log files in that folder afresh at each
 * call. Stop() ends the process but leaves the folder, so the logs can be read until the
 * destructor removes it.
 */
#include "support/nginx_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace test {

namespace fs = std::filesystem;

struct NginxHost::Remote {};  // only the Windows build runs nginx through a broker

namespace {

// A port that was free a moment ago; nginx then binds it itself.
int FreePort() {
  // Port 0 lets the kernel choose, and getsockname reads back the choice. The socket is closed
  // before nginx starts, so another process can take the port in between; the constructor's retry
  // loop exists for that.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Shows only that something listens on the port: the connection is closed without sending a byte,
// so with https no handshake takes place.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Tries fixed places in this order and does not consult PATH. An empty path means none was found,
// which the constructor turns into an error.
fs::path FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// A certificate authority and a certificate for 127.0.0.1 that it signs, valid for two
// days, in dir (ca.pem, host.pem, host.key). Empty when made, else what went wrong.
std::string MakeCertificates(const fs::path& dir) {
  const std::string d = dir.string();
  // Clients match an IP address against subjectAltName, not the common name. The extensions go
  // through a file because the signing step takes them from -extfile.
  std::ofstream(dir / "host.ext") << "subjectAltName=IP:127.0.0.1\n"
                                  << "extendedKeyUsage=serverAuth\n";
  // With -nodes the private keys are not encrypted, so neither openssl nor nginx stops to ask for
  // a passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // After the cd, the relative names land in dir. "set -e" makes the first failing command the
  // exit status of the whole script, and "exec 2>" sends the error output of everything after it
  // to openssl.log, which is read back below on failure.
  const std::string cmd =
      "set -e; cd '" + d + "'; exec 2>openssl.log; " + "openssl req -x509" + key +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ashfen test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; " +
      "openssl req" + key + " -keyout host.key -out host.csr -subj /CN=127.0.0.1; " +
      "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
      " -extfile host.ext -out host.pem";
  if (std::system(cmd.c_str()) == 0) return {};
  std::ifstream log(dir / "openssl.log");
  std::stringstream ss;
  ss << log.rdbuf();
  return "openssl could not make the test certificates: " + ss.str();
}

}  // namespace

NginxHost::NginxHost(fs::path root, NginxOptions opt) : root_(std::move(root)), https_(opt.https) {
  fs::path nginx = FindNginx();
  if (nginx.empty()) {
    error_ = "nginx is not installed (scripts/setup.sh installs it)";
    return;
  }
  std::random_device rd;
  // The random suffix gives hosts that run at the same time separate folders for their
  // configuration, logs and keys.
  work_ = fs::temp_directory_path() / ("ashfen-nginx-" + std::to_string(rd()));
  fs::create_directories(work_ / "logs");
  fs::create_directories(work_ / "tmp");
  std::string tls;
  if (opt.https) {
    // The assignment leaves error_ empty on success. On failure pid_ is still -1 at the return, so
    // ok() is false.
    if (error_ = MakeCertificates(work_); !error_.empty()) return;
    tls = " ssl" + std::string(opt.http2 ? " http2" : "") + ";\n    ssl_certificate " +
          (work_ / "host.pem").string() + ";\n    ssl_certificate_key " +
          (work_ / "host.key").string() +
          // This nginx offers only TLS 1.2 unless told; hosts on the Internet offer 1.3,
          // whose handshake costs one round trip less.
          ";\n    ssl_protocols TLSv1.2 TLSv1.3";
  }
  std::string proxy;
  // nginx prefers the longest matching prefix, so a request under "/slow/" goes to the proxy and
  // not to the try_files of "location /".
  if (!opt.proxyPrefix.empty()) {
    proxy = "    location " + opt.proxyPrefix + " { proxy_pass " + opt.proxyTo +
            "; proxy_buffering off; proxy_http_version 1.1; }\n";
  }
  // Each attempt takes a new port and rewrites the configuration; a positive pid_ ends the loop.
  // ok() looks at pid_ alone, so text that a failed attempt left in error_ does not count once a
  // later one succeeds.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    // The root is quoted: a served folder's name may hold spaces.
    std::ofstream conf(work_ / "nginx.conf");
    // Without daemon and master process, the forked child is itself the server, so the pid from
    // fork is the one to signal and wait for. Each request is written to three logs in different
    // formats, one for each kind of question asked later. The temp paths lie in the work folder,
    // so they need no system directories and go away with it.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (work_ / "nginx.pid").string() << ";\n"
         << "error_log " << (work_ / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  types { application/json json; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format ashfen '$request_method $uri $status';\n"
         << "  log_format ashfen_conn '$connection $server_protocol';\n"
         << "  access_log " << (work_ / "logs/conn.log").string() << " ashfen_conn;\n"
         << "  access_log " << (work_ / "logs/access.log").string() << " ashfen;\n"
         << "  log_format ashfen_bytes '$uri $body_bytes_sent';\n"
         << "  access_log " << (work_ / "logs/bytes.log").string() << " ashfen_bytes;\n"
         << "  client_body_temp_path " << (work_ / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (work_ / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (work_ / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (work_ / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (work_ / "tmp").string() << ";\n"
         << "  sendfile on;\n  keepalive_timeout 65;\n"
         << (opt.limitRate > 0 ? "  limit_rate " + std::to_string(opt.limitRate) + ";\n" : "")
         << "  server {\n    listen 127.0.0.1:" << port_ << tls << ";\n"
         << "    root \"" << root_.string() << "\";\n"
         << "    location / { try_files $uri =404; }\n"
         << proxy << "  }\n}\n";
    // Closing flushes the file; the child must find it complete.
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
      std::string confPath = (work_ / "nginx.conf").string();
      std::string prefix = work_.string() + "/";
      execl(nginx.c_str(), "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // exited: the port was taken
      if (Accepts(port_)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Back to -1, so that the loop tries again or, after the fifth attempt, ok() reports the
      // failure.
      pid_ = -1;
      std::ifstream log(work_ / "logs/error.log");
      std::stringstream ss;
      ss << log.rdbuf();
      error_ = "nginx did not start: " + ss.str();
    }
  }
}

// The server must be gone before its folder is removed, since it still writes logs there. work_ is
// empty when nginx was not found, and the error_code overload keeps a failed removal from throwing
// out of the destructor.
NginxHost::~NginxHost() {
  Stop();
  std::error_code ec;
  if (!work_.empty()) fs::remove_all(work_, ec);
}

// Asks nginx to quit, and kills it if it has not exited after five seconds. Either way waitpid
// collects the child, so no zombie stays behind. pid_ then becomes -1, which makes a second call
// do nothing and ok() false from here on.
void NginxHost::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGQUIT);
    int status;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

// Sums the second column of the lines whose path starts with prefix. With "/files/a 100", "/other
// 50" and "/files/b 20", the prefix "/files/" gives 120; an empty prefix matches every line.
int64_t NginxHost::BodyBytesSent(std::string_view prefix) const {
  std::ifstream log(work_ / "logs/bytes.log");
  std::string uri;
  int64_t n = 0, total = 0;
  while (log >> uri >> n) {
    if (uri.compare(0, prefix.size(), prefix) == 0) total += n;
  }
  return total;
}

std::string NginxHost::base() const {
  return (https_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/";
}

std::string NginxHost::caFile() const { return https_ ? (work_ / "ca.pem").string() : ""; }

// The first column is nginx's serial number of the connection, which requests on a kept-alive
// connection share. The lines "3 HTTP/1.1", "3 HTTP/1.1" and "4 HTTP/1.1" make two connections
// here and three in Requests().
int64_t NginxHost::Connections() const {
  std::ifstream log(work_ / "logs/conn.log");
  std::set<std::string> seen;
  std::string conn, proto;
  while (log >> conn >> proto) seen.insert(conn);
  return static_cast<int64_t>(seen.size());
}

int64_t NginxHost::Requests() const {
  std::ifstream log(work_ / "logs/conn.log");
  std::string conn, proto;
  int64_t n = 0;
  while (log >> conn >> proto) ++n;
  return n;
}

std::string NginxHost::Protocols() const {
  std::ifstream log(work_ / "logs/conn.log");
  std::set<std::string> seen;
  std::string conn, proto;
  while (log >> conn >> proto) seen.insert(proto);
  std::string out;
  for (const auto& p : seen) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string NginxHost::accessLog() const {
  std::ifstream log(work_ / "logs/access.log");
  std::stringstream ss;
  ss << log.rdbuf();
  return ss.str();
}

}  // namespace test
