#pragma once

// The current user's proxy settings as the system keeps them, and the system's own resolver
// for automatic configuration. Only Windows has them: there a player sets the proxy in the
// system's settings, not in the environment. On Linux the proxy comes from the environment
// alone, so ReadSystemProxy returns nothing there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace platform {

struct SystemProxySettings {
  bool autoDetect = false;  // find a configuration script on the network
  std::string scriptUrl;    // the address of a configuration script
  // A fixed proxy: "host:port", or one per scheme: "http=host:port;https=host:port".
  std::string proxy;
  // Where the fixed proxy is not used, separated by ";": "<local>" (names without a dot),
  // "*.corp.example", "10.*".
  std::string bypass;
};

// The current user's settings; nothing when the system keeps none (Linux) or they can't be
// read.
std::optional<SystemProxySettings> ReadSystemProxy();

// What a configuration script says for one address, in the form of
// SystemProxySettings::proxy and ::bypass; an empty proxy means a direct connection.
struct ProxyAnswer {
  std::string proxy;
  std::string bypass;
};

// Runs the automatic configuration of the settings through the system's resolver, which
// finds, fetches and runs the script (and keeps them between calls).
class ProxyScriptResolver {
 public:
  ProxyScriptResolver();
  ~ProxyScriptResolver();
  ProxyScriptResolver(const ProxyScriptResolver&) = delete;
  ProxyScriptResolver& operator=(const ProxyScriptResolver&) = delete;

  // Detection when `detect`, else the script at scriptUrl. Fails when no script is found,
  // fetched or run. The system's call can't be interrupted: ctx is checked before it, and
  // the call itself is bounded by its own time-outs of a few seconds.
  base::Result<ProxyAnswer> ProxyFor(const base::Context& ctx, std::string_view url, bool detect,
                                     std::string_view scriptUrl);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
