#include "updater/transfer/mirrors.h"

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
    : bases_(std::move(other.bases_)),
      next_(other.next_.load(std::memory_order_relaxed)),
      table_(std::move(other.table_)) {}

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

namespace {

// The mirrors of a small fetch in the order of its attempts: from `start` in configured
// order, those benched in the table after the others, and the whole round twice.
std::vector<int> attemptOrder(const Mirrors& mirrors, int start, int attempts) {
  std::vector<int> round;
  for (int i = 0; i < mirrors.Len(); ++i) {
    round.push_back(static_cast<int>((static_cast<int64_t>(start) + i) % mirrors.Len()));
  }
  std::stable_partition(round.begin(), round.end(),
                        [&](int m) { return !mirrors.table().Benched(m); });
  std::vector<int> order;
  for (int i = 0; i < attempts; ++i) order.push_back(round[static_cast<size_t>(i) % round.size()]);
  return order;
}

// One attempt's answer: its status and, for a 200, at most readLimit bytes of the body.
struct smallAnswer {
  int status = 0;
  std::string data;
  base::Error err;
};

smallAnswer askOnce(const base::Context& ctx, net::Client& client, const Mirrors& mirrors,
                    int mirror, const net::Request& req, int64_t readLimit,
                    std::chrono::nanoseconds stall) {
  // Cancelled alone by the mirror table's watch, so a silent mirror ends only this attempt.
  auto [reqCtx, cancelReq] = base::WithCancel(ctx);
  auto watched = mirrors.table().Begin(mirror, 0, stall, cancelReq);
  smallAnswer out;
  auto onHeaders = [&](const net::Response& r) -> base::Error {
    watched->Headers();
    out.status = r.status;
    return r.status == 200 ? base::Error() : net::ErrStopBody;
  };
  auto onBody = [&](std::string_view piece) -> base::Error {
    watched->Bytes(static_cast<int64_t>(piece.size()));
    const auto room = static_cast<size_t>(readLimit) - out.data.size();
    if (piece.size() >= room) {
      out.data.append(piece.substr(0, room));
      return net::ErrStopBody;
    }
    out.data.append(piece);
    return base::Error();
  };
  auto resp = client.Get(reqCtx, req, onHeaders, onBody);
  if (resp.ok()) {
    if (out.status == 200) watched->Succeeded();
    return out;
  }
  out.err = resp.error();
  if (!ctx.Err().ok()) return out;
  if (auto verdict = watched->verdict()) {
    out.err = watched->verdictError();
    watched->Failed(*verdict, out.err);
  } else if (auto fault = transportFault(out.err)) {
    watched->Failed(*fault, out.err);
  }
  return out;
}

}  // namespace

const base::Error errStall = base::Error::Wrap("соединение зависло (нет данных)", net::ErrTimedOut);
const base::Error errSilent = base::Error::Wrap("зеркало не отвечает", net::ErrTimedOut);
const base::Error errSlow = base::Error::New("зеркало работает слишком медленно");

base::Result<std::string> FetchSmall(const base::Context& ctx, net::Client& client,
                                     const Mirrors& mirrors, std::string_view name, int64_t limit,
                                     const SmallFetch& how) {
  const PauseFunc& pause = how.pause ? how.pause : PauseFunc(retryPause);
  const int attempts = how.exactly        ? 1
                       : how.attempts > 0 ? std::min(how.attempts, 2 * mirrors.Len())
                                          : 2 * mirrors.Len();
  const auto stall = how.stall.count() > 0 ? how.stall : mirrors.table().policy().stall;
  // One byte past the limit tells "exactly the limit" from "too large" without reading on.
  const int64_t readLimit = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  // From the first mirror unless told otherwise: small files are not spread over the
  // rotation.
  const std::vector<int> order = how.exactly ? std::vector<int>{how.start % mirrors.Len()}
                                             : attemptOrder(mirrors, how.start, attempts);
  base::Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      if (base::Error err = sleepCtx(ctx, pause(i)); !err.ok()) return err;
    }
    const int mirror = order[static_cast<size_t>(i)];
    std::string url = mirrors.At(mirror, name);
    if (!how.cacheable) {
      url += url.find('?') == std::string::npos ? '?' : '&';
      // A query that changes every second keeps caches on the way from serving a stale file.
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch());
      url += fmt::format("t={}", now.count());
    }

    net::Request req{std::move(url),
                     {{"User-Agent", "AshfenRook-Launcher"}, {"Cache-Control", "no-cache"}}};
    smallAnswer got = askOnce(ctx, client, mirrors, mirror, req, readLimit, stall);
    if (!got.err.ok()) {
      // Also an address the client cannot use: that mirror is skipped, the others may work.
      last = got.err;
      if (!ctx.Err().ok()) break;
      continue;
    }
    if ((got.status == 404 || got.status == 403) && how.missingIsFinal) {
      return base::Wrapf(ErrNotOnHost, "{}: {}", name, ErrNotOnHost);
    }
    if (got.status != 200) {
      base::Error status = net::StatusError(got.status);
      last = base::Wrapf(status, "{}: {}", name, status);
      mirrors.table().Failed(mirror, MirrorFault::kStatus, last);
      continue;
    }
    if (static_cast<int64_t>(got.data.size()) > limit)
      return base::Errorf("{}: слишком большой файл", name);
    if (how.accept) {
      if (base::Error err = how.accept(got.data, mirror); !err.ok()) {
        if (!base::Is(err, ErrTryNextMirror)) return err;
        last = err;
        continue;
      }
    }
    return std::move(got.data);
  }
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  return base::Wrapf(last, "не удалось получить {}: {}", name, last);
}

}  // namespace updater
