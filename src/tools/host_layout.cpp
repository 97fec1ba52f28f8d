/*
 * Converts between the system clock and base::Time, dates manifests, builds and recognizes release
 * folder names, and keeps the ledger of retired files roots. Every conversion shifts by the same
 * offset, since base::Time counts its seconds from year 1. RootBase relies on IsReleaseName to
 * tell a release folder from a plain root. RecordRetired starts from what LoadRetired accepts, so
 * both see the ledger through the same filter.
 */
#include "tools/host_layout.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "updater/manifest/manifest.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr int64_t unixEpoch = 62135596800;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Time FromSystem(std::chrono::system_clock::time_point t) {
  // Floor, not truncation, keeps the nanoseconds non-negative before 1970: a quarter second before
  // the epoch gives second -1 and 750000000 ns.
  auto sec = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - sec).count();
  return base::Time{sec.time_since_epoch().count() + unixEpoch, static_cast<int32_t>(ns)};
}

std::chrono::system_clock::time_point ToSystem(base::Time t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.sec - unixEpoch)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(t.nsec));
}

std::string FormatRFC3339(base::Time t) {
  std::time_t unix = static_cast<std::time_t>(t.sec - unixEpoch);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(unix));
}

base::Time NextGenerated(base::Time previous, std::chrono::system_clock::time_point now,
                         bool& clockBehind) {
  base::Time t = FromSystem(now);
  t.nsec = 0;
  clockBehind = false;
  if (!previous.IsZero() && !(previous < t)) {
    // Whole seconds: the manifest writes none of a fraction, and must still be later.
    // Publications in quick succession push the time a second or two ahead of the clock by
    // themselves; that is no clock behind.
    clockBehind = previous.sec > t.sec + 2;
    // With previous at 12:00:05 and now at 12:00:03.7, t is cut to 12:00:03 and the result is
    // 12:00:06, clockBehind still false; a previous of 12:00:06 would set it.
    t = base::Time{previous.sec + 1, 0};
  }
  return t;
}

std::string NewReleaseName(base::Time generated) {
  std::time_t unix = static_cast<std::time_t>(generated.sec - unixEpoch);
  std::random_device rd;
  // The mask leaves 24 bits, which fill exactly the six lower-case digits IsReleaseName expects; a
  // change of format here must be made there too.
  return fmt::format("r{:%Y%m%d-%H%M%S}-{:06x}", fmt::gmtime(unix), rd() & 0xffffff);
}

bool IsReleaseName(std::string_view seg) {
  // r + 8 digits + - + 6 digits + - + 6 hexadecimal digits
  if (seg.size() != 23 || seg[0] != 'r' || seg[9] != '-' || seg[16] != '-') return false;
  if (!digits(seg.substr(1, 8)) || !digits(seg.substr(10, 6))) return false;
  for (char c : seg.substr(17)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string RootBase(std::string_view root) {
  std::string_view r = root;
  if (r.ends_with('/')) r.remove_suffix(1);
  size_t slash = r.rfind('/');
  std::string_view last = slash == std::string_view::npos ? r : r.substr(slash + 1);
  // "files/r20270103-120000-0a1b2c/" gives "files/", while a release folder right under the host
  // gives an empty string, which callers must handle.
  if (!IsReleaseName(last)) return std::string(root);
  return std::string(r.substr(0, r.size() - last.size()));
}

std::map<std::string, base::Time> LoadRetired(const fs::path& host) {
  std::map<std::string, base::Time> out;
  auto data = platform::ReadFile(host / rootsLedger, 4 << 20);
  if (!data.ok()) return out;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const auto& [root, v] : doc->items()) {
    // Only files roots as a manifest may give them: clean deletes below these.
    if (!v.is_string() || !root.ends_with('/')) continue;
    if (!updater::ValidatePath(std::string_view(root).substr(0, root.size() - 1)).ok()) continue;
    auto t = base::ParseRFC3339(v.get<std::string>());
    if (t.ok()) out[root] = *t;
  }
  return out;
}

base::Error RecordRetired(const fs::path& host, const std::string& root, base::Time when) {
  auto all = LoadRetired(host);
  auto [it, fresh] = all.emplace(root, when);
  if (!fresh) {
    // An equal or earlier time leaves the file untouched, so the grace period never starts sooner
    // than already noted.
    if (!(it->second < when)) return base::Error();
    it->second = when;
  }
  base::Json doc = base::Json::object();
  // The whole ledger is rewritten from the parsed map: entries LoadRetired skipped are not carried
  // over, and fractions of a second are dropped.
  for (const auto& [r, t] : all) doc[r] = FormatRFC3339(t);
  return platform::WriteFileDurable(host / rootsLedger, doc.dump(2) + "\n");
}

}  // namespace tools
