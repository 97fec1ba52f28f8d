#include "updater/mirrors.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "net/errors.h"

namespace updater {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host name or address may hold (unreserved, sub-delimiters, escapes).
bool isHostChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Judges whether s parses as a URL reference: no control characters, well-formed percent
// escapes, a valid scheme before the first colon of the first segment, and a well-formed
// authority (host characters, a bracketed IPv6 literal, a numeric port).
bool parsesAsURLReference(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() + 0 || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  std::string_view rest = s;
  size_t stop = s.find_first_of(":/?#");
  if (stop != std::string_view::npos && s[stop] == ':') {
    std::string_view scheme = s.substr(0, stop);
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    rest = s.substr(stop + 1);
  }
  if (!base::HasPrefix(rest, "//")) return true;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (base::HasPrefix(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? after : after.substr(1);
    for (char c : authority.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return false;
  } else {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), isHostChar)) return false;
  }
  return std::all_of(port.begin(), port.end(), isDigit);
}

// Whether requests can go to the address at all: the client speaks http and https only.
bool usableScheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::AsciiLower(s.substr(0, colon));
  return (scheme == "http" || scheme == "https") && s.substr(colon + 1).starts_with("//");
}

bool keptInSegment(unsigned char c) {
  return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Mirrors::Mirrors(Mirrors&& other) noexcept
    : bases_(std::move(other.bases_)), next_(other.next_.load(std::memory_order_relaxed)) {}

int Mirrors::Start() {
  // Relaxed: the counter only spreads transfers over mirrors and guards nothing else.
  uint32_t n = next_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(n % static_cast<uint32_t>(bases_.size()));
}

std::string Mirrors::URL(int start, int attempt, std::string_view path) const {
  auto i = (static_cast<uint64_t>(start) + static_cast<uint64_t>(attempt)) % bases_.size();
  return bases_[i] + escapePath(path);
}

const base::Error ErrTryNextMirror = base::Error::New("попробовать следующее зеркало");

base::Result<Mirrors> NewMirrors(const std::vector<std::string>& list) {
  std::vector<std::string> bases;
  for (const auto& entry : list) {
    std::string_view s = base::TrimSpace(entry);
    if (s.empty()) continue;
    if (!parsesAsURLReference(s)) return base::Errorf("неверный адрес зеркала {}", base::Quote(s));
    if (!usableScheme(s)) {
      base::Logf("зеркало {} не будет работать: нужен адрес http:// или https://", base::Quote(s));
    }
    std::string b(s);
    if (!base::HasSuffix(b, "/")) b += '/';
    bases.push_back(std::move(b));
  }
  if (bases.empty()) return base::Errorf("не задан ни один адрес хостинга");
  return Mirrors(std::move(bases));
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || keptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

base::Error sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  return d <= d.zero() ? ctx.Err() : ctx.WaitFor(d);
}

std::chrono::nanoseconds retryPause(int attempt) {
  using namespace std::chrono_literals;
  if (attempt <= 0) return 0ns;
  if (attempt >= 6) return 8s;  // 6² × 300 ms is past the cap; also keeps the square small
  return std::min<std::chrono::nanoseconds>(attempt * attempt * 300ms, 8s);
}

const base::Error ErrNotOnHost = base::Error::New("нет на хостинге");

base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const PauseFunc& pause) {
  return FetchSmall(ctx, client, mirrors, name, limit, SmallFetch{pause, 0, nullptr});
}

base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const SmallFetch& how) {
  const PauseFunc& pause = how.pause ? how.pause : PauseFunc(retryPause);
  const int attempts =
      how.attempts > 0 ? std::min(how.attempts, 2 * mirrors.Len()) : 2 * mirrors.Len();
  // One byte past the limit tells "exactly the limit" from "too large" without reading on.
  const int64_t readLimit = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  base::Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      if (base::Error err = sleepCtx(ctx, pause(i)); !err.ok()) return err;
    }
    // From the first mirror unless told otherwise: small files are not spread over the
    // rotation.
    const int mirror = static_cast<int>((static_cast<int64_t>(how.start) + i) % mirrors.Len());
    std::string url = mirrors.URL(mirror, 0, name);
    if (!how.cacheable) {
      url += url.find('?') == std::string::npos ? '?' : '&';
      // A query that changes every second keeps caches on the way from serving a stale file.
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch());
      url += fmt::format("t={}", now.count());
    }

    net::Request req{std::move(url),
                     {{"User-Agent", "AshfenRook-Launcher"}, {"Cache-Control", "no-cache"}}};
    auto got = client.GetBody(ctx, req, readLimit);
    if (!got.ok()) {
      // Also an address the client cannot use: that mirror is skipped, the others may work.
      last = got.error();
      continue;
    }
    if (got->response.status == 404 && how.missingIsFinal) {
      return base::Wrapf(ErrNotOnHost, "{}: {}", name, ErrNotOnHost);
    }
    if (got->response.status != 200) {
      base::Error status = net::StatusError(got->response.status);
      last = base::Wrapf(status, "{}: {}", name, status);
      continue;
    }
    if (static_cast<int64_t>(got->data.size()) > limit)
      return base::Errorf("{}: слишком большой файл", name);
    if (how.accept) {
      if (base::Error err = how.accept(got->data, mirror); !err.ok()) {
        if (!base::Is(err, ErrTryNextMirror)) return err;
        last = err;
        continue;
      }
    }
    return std::move(got->data);
  }
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  return base::Wrapf(last, "не удалось получить {}: {}", name, last);
}

}  // namespace updater
