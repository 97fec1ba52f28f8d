#pragma once

// Which proxy a request goes through when the environment names none: the system's
// settings (Windows), read once per client. A proxy variable (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, either case) always wins; libcurl then reads the variables itself.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/system_proxy.h"

namespace net {

// True when a proxy variable is set (not empty).
bool ProxyVariablesSet();

// The proxy for scheme ("http", "https") from a list in the system's form: "host:port"
// for every scheme, "http=host:port;https=host:port" per scheme ("socks=host:port" for all
// the others), or several of them, of which the first that fits wins. Returns a proxy
// address for libcurl ("http://host:port", "socks4://host:port"); empty for none.
std::string ProxyFromList(std::string_view list, std::string_view scheme);

// Whether host (at port) is on a bypass list in the system's form: entries separated by
// ";" (or blanks or commas), "*" matching any run of characters, compared without regard to
// case with the host and with "host:port"; "<local>" matches names without a dot. The
// loopback addresses are always bypassed, as the system does, unless the list says
// "<-loopback>".
bool Bypassed(std::string_view bypass, std::string_view host, int port);

// The system's proxy for each address, decided once per origin and kept.
class SystemProxy {
 public:
  explicit SystemProxy(platform::SystemProxySettings settings);

  // libcurl's proxy for the request (empty: a direct connection). Automatic configuration
  // that fails (no script found, or it doesn't load) falls back to the fixed proxy, and
  // is not tried again by this object. The loopback is never asked about.
  std::string For(const base::Context& ctx, std::string_view scheme, std::string_view host,
                  int port, std::string_view url);

  // One line for the log: what the settings say.
  std::string Describe() const;

 private:
  std::string Fixed(std::string_view scheme, std::string_view host, int port) const;

  const platform::SystemProxySettings settings_;
  platform::ProxyScriptResolver resolver_;

  std::mutex mu_;  // guards everything below; held while the system resolves, so one
                   // origin is resolved once even when requests start together
  bool scriptFailed_ = false;
  std::map<std::string, std::string> byOrigin_;
};

}  // namespace net
