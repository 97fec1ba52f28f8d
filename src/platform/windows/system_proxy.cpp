// The user's proxy settings and automatic configuration through WinHTTP, the system's own
// resolver: it detects the script (by DHCP and DNS), fetches and runs it, as the system's
// browser does.

#include "platform/system_proxy.h"

// win.h brings <windows.h>, which <winhttp.h> needs first.
#include "platform/windows/win.h"
//
#include <winhttp.h>

namespace platform {

namespace {

// WinHTTP hands out its strings from GlobalAlloc.
struct GlobalString {
  LPWSTR p = nullptr;
  ~GlobalString() {
    if (p != nullptr) ::GlobalFree(p);
  }
  std::string utf8() const { return p != nullptr ? win::Narrow(p) : std::string(); }
};

// A script that can't be fetched must not hold a request up for long.
constexpr int kResolveTimeoutMs = 5000;

}  // namespace

std::optional<SystemProxySettings> ReadSystemProxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&c)) return std::nullopt;
  GlobalString script{c.lpszAutoConfigUrl}, proxy{c.lpszProxy}, bypass{c.lpszProxyBypass};
  SystemProxySettings s;
  s.autoDetect = c.fAutoDetect != FALSE;
  s.scriptUrl = script.utf8();
  s.proxy = proxy.utf8();
  s.bypass = bypass.utf8();
  return s;
}

struct ProxyScriptResolver::Impl {
  HINTERNET session = nullptr;
  ~Impl() {
    if (session != nullptr) ::WinHttpCloseHandle(session);
  }
};

ProxyScriptResolver::ProxyScriptResolver() : impl_(std::make_unique<Impl>()) {
  // The session only fetches scripts; it goes direct, as the system does for them.
  impl_->session = ::WinHttpOpen(L"Ashfen-Rook", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (impl_->session != nullptr) {
    ::WinHttpSetTimeouts(impl_->session, kResolveTimeoutMs, kResolveTimeoutMs, kResolveTimeoutMs,
                         kResolveTimeoutMs);
  }
}

ProxyScriptResolver::~ProxyScriptResolver() = default;

base::Result<ProxyAnswer> ProxyScriptResolver::ProxyFor(const base::Context& ctx,
                                                        std::string_view url, bool detect,
                                                        std::string_view scriptUrl) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (impl_->session == nullptr) return win::OpError("WinHttpOpen", ::GetLastError());
  const std::wstring wurl = win::Widen(url);
  const std::wstring wscript = win::Widen(scriptUrl);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (detect) {
    o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = wscript.c_str();
  }
  o.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(impl_->session, wurl.c_str(), &o, &info)) {
    return win::OpError(detect ? "WinHttpGetProxyForUrl (detection)" : "WinHttpGetProxyForUrl",
                        ::GetLastError());
  }
  GlobalString proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  ProxyAnswer a;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    a.proxy = proxy.utf8();
    a.bypass = bypass.utf8();
  }
  return a;
}

}  // namespace platform
