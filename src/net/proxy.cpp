/*
 * Chooses the proxy for a request from the system's settings. For answers from its per-origin
 * cache, then from automatic configuration, then from the fixed settings. Script answers and fixed
 * settings both pass through Bypassed and ProxyFromList, so they are read by the same rules. An
 * empty result means a direct connection throughout. The cache and the failure flag are shared
 * between threads under one mutex, while the settings are constant and read without it.
 */
#include "net/proxy.h"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace net {

namespace {

// The views point into list, so its text must outlive the result. Runs of separators give no empty
// entries: "a;; b" split at ";" and blank yields "a" and "b".
std::vector<std::string_view> Entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(separators, i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// '*' matches any run of characters; the rest compares without regard to ASCII case.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a '*': let that star take one more character and retry from just behind it.
      // For "*ab" on "aab", 'b' fails against the second 'a', so mark moves to 1 and "ab" then
      // fits. Going back to the latest star is enough, which avoids recursion.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsLoopback(std::string_view host) {
  return base::AsciiLower(std::string(host)) == "localhost" || host.starts_with("127.") ||
         host == "::1" || host == "[::1]";
}

}  // namespace

bool ProxyVariablesSet() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::string ProxyFromList(std::string_view list, std::string_view scheme) {
  std::string_view any, socks;
  for (std::string_view e : Entries(list, "; \t\r\n")) {
    auto eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (any.empty()) any = e;
      continue;
    }
    std::string key = base::AsciiLower(std::string(e.substr(0, eq)));
    std::string_view value = e.substr(eq + 1);
    if (value.empty()) continue;
    // Only the key is lowered, so scheme must arrive in lower case.
    if (key == scheme)
      return value.find("://") != std::string_view::npos ? std::string(value)
                                                         : fmt::format("http://{}", value);
    if (key == "socks" && socks.empty()) socks = value;
  }
  if (!any.empty())
    return any.find("://") != std::string_view::npos ? std::string(any)
                                                     : fmt::format("http://{}", any);
  if (!socks.empty()) return fmt::format("socks4://{}", socks);
  return {};
}

bool Bypassed(std::string_view bypass, std::string_view host, int port) {
  // "<-loopback>" switches off only the implied bypass at the end; an ordinary entry such as
  // "127.*" still matches.
  bool loopback = true;
  const std::string hostPort = fmt::format("{}:{}", host, port);
  for (std::string_view e : Entries(bypass, "; \t\r\n,")) {
    if (e == "<-loopback>") {
      loopback = false;
      continue;
    }
    if (e == "<local>") {
      // The colon test keeps an IPv6 address, which has no dots either, from passing as a local
      // name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
        return true;
      continue;
    }
    // "http://host" names a scheme too; the scheme is not known here, so it is dropped.
    if (auto sep = e.find("://"); sep != std::string_view::npos) e.remove_prefix(sep + 3);
    // Trying both forms lets an entry be limited to a port: "*.corp:8080" matches a.corp at 8080
    // but not at 80.
    if (GlobMatch(e, host) || GlobMatch(e, hostPort)) return true;
  }
  return loopback && IsLoopback(host);
}

SystemProxy::SystemProxy(platform::SystemProxySettings settings) : settings_(std::move(settings)) {}

std::string SystemProxy::Fixed(std::string_view scheme, std::string_view host, int port) const {
  if (settings_.proxy.empty() || Bypassed(settings_.bypass, host, port)) return {};
  return ProxyFromList(settings_.proxy, scheme);
}

std::string SystemProxy::For(const base::Context& ctx, std::string_view scheme,
                             std::string_view host, int port, std::string_view url) {
  const bool automatic = settings_.autoDetect || !settings_.scriptUrl.empty();
  // The loopback is this machine: no script is asked about it (detection alone can take
  // seconds where the network has no script).
  if (!automatic || (IsLoopback(host) && settings_.bypass.find("<-loopback>") == std::string::npos))
    return Fixed(scheme, host, port);
  // The path is not part of the key, so the answer for the first URL of an origin serves all its
  // later ones.
  const std::string origin = fmt::format("{}://{}:{}", scheme, host, port);
  std::lock_guard lock(mu_);
  // A stored empty string is a valid answer (direct), so presence in the map decides, not the
  // value.
  if (auto it = byOrigin_.find(origin); it != byOrigin_.end()) return it->second;
  std::string proxy;
  if (!scriptFailed_) {
    // Detection first, then the script's address, as the system tries them.
    base::Result<platform::ProxyAnswer> got = base::Errorf("no configuration script");
    // got starts as an error, so the script's address is tried both when detection is off and when
    // it failed.
    if (settings_.autoDetect) got = resolver_.ProxyFor(ctx, url, true, {});
    if (!got.ok() && !settings_.scriptUrl.empty())
      got = resolver_.ProxyFor(ctx, url, false, settings_.scriptUrl);
    if (got.ok()) {
      // A script's answer is checked against the bypass list that came with it, not the one in the
      // settings.
      if (!Bypassed(got->bypass, host, port)) proxy = ProxyFromList(got->proxy, scheme);
      byOrigin_[origin] = proxy;
      return proxy;
    }
    // Neither the flag nor the cache is touched here, so the next request for this origin asks the
    // script again.
    if (!ctx.Err().ok()) return Fixed(scheme, host, port);  // not the script's fault
    scriptFailed_ = true;
    static std::once_flag logged;  // once per run, not for each client
    std::call_once(logged, [&] {
      base::Logf(
          "Автоматическая настройка прокси не удалась ({}), используются постоянные "
          "настройки",
          got.error().text());
    });
  }
  proxy = Fixed(scheme, host, port);
  // The fallback is cached too; origins the script answered before it failed keep those answers.
  byOrigin_[origin] = proxy;
  return proxy;
}

std::string SystemProxy::Describe() const {
  std::vector<std::string> parts;
  if (settings_.autoDetect) parts.push_back("автоопределение");
  if (!settings_.scriptUrl.empty()) parts.push_back("сценарий " + settings_.scriptUrl);
  if (!settings_.proxy.empty()) {
    parts.push_back("прокси " + settings_.proxy +
                    (settings_.bypass.empty() ? "" : ", без прокси для " + settings_.bypass));
  }
  if (parts.empty()) return "системные настройки: без прокси";
  std::string out = "системные настройки: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

}  // namespace net
