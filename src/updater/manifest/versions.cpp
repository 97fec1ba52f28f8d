/*
 * Orders two dotted version strings by cutting each into views of its parts and comparing those as
 * numbers from the left, so the first unequal pair decides.
 */
#include "updater/manifest/versions.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"

namespace updater {
namespace {

// The views point into the caller's text, and even an empty string yields one (empty) part.
std::vector<std::string_view> versionParts(std::string_view v) {
  v = base::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// A part as a signed decimal number; anything else reads as 0, and a number too large for
// 64 bits as the nearest limit.
int64_t partValue(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    negative = p.front() == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  constexpr uint64_t maxNegative = maxPositive + 1;
  const uint64_t limit = negative ? maxNegative : maxPositive;
  uint64_t v = 0;
  bool clamped = false;
  for (char c : p) {
    // Checked even after clamping, so a letter behind an overlong number still makes the part 0.
    if (c < '0' || c > '9') return 0;
    if (!clamped) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so the sum cannot pass the limit: at 922337203685477580 a
      // positive part still accepts 7, but 8 clamps.
      if (v > (limit - digit) / 10) {
        clamped = true;
        v = limit;
      } else {
        v = v * 10 + digit;
      }
    }
  }
  if (!negative) return static_cast<int64_t>(v);
  // The minimum's magnitude does not fit int64_t, so it is returned directly, not negated.
  return v == maxNegative ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace updater
