// NginxHost under Wine: a Windows program cannot start the Linux nginx, so nginx_broker
// starts it and answers for it (support/host_broker.h). Paths cross between the systems
// through Wine's own conversions.

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "support/host_broker.h"
#include "support/nginx_host.h"
#include "support/socket.h"

namespace test {

namespace fs = std::filesystem;

// The client's end of one broker connection. Requests and answers alternate on it and nothing
// locks it, so each answer must be read before the next request is sent. pending holds bytes
// received beyond the last answer; base and caFile are kept from the start answer.
struct NginxHost::Remote {
  sock::Handle conn = sock::kNone;
  std::string pending;
  std::string base;
  std::string caFile;

  ~Remote() {
    if (conn != sock::kNone) sock::Close(conn);
  }
  // The answer's fields after "ok"; empty on an error or a lost broker.
  std::vector<std::string> Ask(const std::vector<std::string>& request) {
    // An "ok" without further fields, as "stop" gets, also returns an empty vector, so callers
    // cannot tell it from a failure.
    std::vector<std::string> answer;
    if (!broker::SendLine(conn, request) || !broker::ReadLine(conn, &pending, &answer) ||
        answer[0] != "ok") {
      return {};
    }
    answer.erase(answer.begin());
    return answer;
  }
  std::string AskText(const std::vector<std::string>& request) {
    auto a = Ask(request);
    return a.empty() ? "" : a[0];
  }
  // -1 stands for no answer, which keeps a lost broker apart from a true count of 0.
  int64_t AskNumber(const std::vector<std::string>& request) {
    std::string v = AskText(request);
    return v.empty() ? -1 : std::stoll(v);
  }
};

namespace {

// Length -1 makes the count include the terminating null: "ab" gives n = 3 and a string of size 2,
// whose own terminator takes the null of the second call. An empty input gives 1 and a failure 0;
// both return an empty string.
std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Wine's own path conversions (kernel32 exports them only under Wine); empty elsewhere.
std::string UnixPathOf(const fs::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!fn) return {};
  // In the long form, which keeps a name's trailing dot (see support/deep_folder.h).
  std::wstring w = p.wstring();
  // Windows does not normalise paths behind this prefix, so dot parts and forward slashes must be
  // resolved first: "C:/a/../b" becomes "\\?\C:\b". Paths that already start with two backslashes
  // are passed as they are.
  if (p.is_absolute() && !w.starts_with(L"\\\\")) {
    w = L"\\\\?\\" + fs::path(p).lexically_normal().make_preferred().wstring();
  }
  char* unix = fn(w.c_str());
  if (!unix) return {};
  std::string out = unix;
  // Wine allocates the result on the process heap, so it is copied first and then freed there.
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

// The way back from UnixPathOf. An empty path stays empty, which keeps caFile() empty for plain
// http.
std::string WindowsPathOf(const std::string& unixPath) {
  using Fn = WCHAR*(CDECL*)(LPCSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  if (!fn || unixPath.empty()) return {};
  WCHAR* dos = fn(unixPath.c_str());
  if (!dos) return {};
  std::string out = Utf8(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

}  // namespace

// remote_ is created before anything can fail, so the other methods may dereference it even when
// no host was started.
NginxHost::NginxHost(fs::path root, NginxOptions opt)
    : root_(std::move(root)), https_(opt.https), remote_(std::make_unique<Remote>()) {
  const char* port = std::getenv(broker::kPortVariable);
  if (!port) {
    error_ =
        std::string(broker::kPortVariable) + " is not set: the Windows stage starts nginx_broker";
    return;
  }
  std::string unixRoot = UnixPathOf(root_);
  if (unixRoot.empty()) {
    error_ = "no Linux path for " + root_.string() + " (these tests run under Wine only)";
    return;
  }
  remote_->conn = sock::ConnectLoopback(std::atoi(port));
  if (remote_->conn == sock::kNone) {
    error_ = "nginx_broker does not answer on port " + std::string(port);
    return;
  }
  std::vector<std::string> answer;
  if (!broker::SendLine(remote_->conn,
                        {"start", std::to_string(opt.limitRate), opt.https ? "1" : "0",
                         opt.http2 ? "1" : "0", opt.proxyPrefix, opt.proxyTo, unixRoot}) ||
      !broker::ReadLine(remote_->conn, &remote_->pending, &answer)) {
    error_ = "nginx_broker closed the connection";
    return;
  }
  // For plain http the last field is empty but still counts: the line ends in a tab, and Split
  // makes an empty field after it, so a good answer has four fields either way.
  if (answer[0] != "ok" || answer.size() != 4) {
    error_ = answer.size() > 1 ? answer[1] : "nginx_broker failed";
    return;
  }
  pid_ = std::atoi(answer[1].c_str());
  remote_->base = answer[2];
  remote_->caFile = WindowsPathOf(answer[3]);
}

NginxHost::~NginxHost() = default;  // closing the connection stops nginx

// Only nginx is stopped. The connection stays open, so the broker keeps the host and its logs for
// later questions.
void NginxHost::Stop() {
  if (pid_ > 0) {
    remote_->Ask({"stop"});
    pid_ = -1;
  }
}

std::string NginxHost::base() const { return remote_->base; }
std::string NginxHost::caFile() const { return remote_->caFile; }

// Split has already cut the log at its tabs, one field per line. The log "a\nb\n" arrives as "a",
// "b" and an empty field, and that last one puts the final newline back.
std::string NginxHost::accessLog() const {
  std::string log;
  for (const auto& line : remote_->Ask({"log"})) log += (log.empty() ? "" : "\n") + line;
  return log;
}

int64_t NginxHost::Connections() const { return remote_->AskNumber({"connections"}); }
int64_t NginxHost::Requests() const { return remote_->AskNumber({"requests"}); }
std::string NginxHost::Protocols() const { return remote_->AskText({"protocols"}); }
int64_t NginxHost::BodyBytesSent(std::string_view prefix) const {
  return remote_->AskNumber({"bytes", std::string(prefix)});
}

}  // namespace test
