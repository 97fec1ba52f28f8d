#include "platform/system_proxy.h"

namespace platform {

// Linux desktops keep no proxy setting that programs share; the environment's variables
// are the convention, and libcurl reads them itself.
std::optional<SystemProxySettings> ReadSystemProxy() { return std::nullopt; }

struct ProxyScriptResolver::Impl {};

ProxyScriptResolver::ProxyScriptResolver() = default;
ProxyScriptResolver::~ProxyScriptResolver() = default;

base::Result<ProxyAnswer> ProxyScriptResolver::ProxyFor(const base::Context&, std::string_view,
                                                        bool, std::string_view) {
  return base::Errorf("no proxy configuration scripts on this system");
}

}  // namespace platform
