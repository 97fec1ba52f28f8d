#include "updater/delta_plan.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace updater {

namespace {

// The map's blocks by weak sum: a table with at least four slots per block, so that most
// windows of the old file are turned away by one look at an empty slot.
class weakIndex {
 public:
  explicit weakIndex(const BlockMap& m) : m_(m) {
    const size_t n = m.Weak.size();
    bits_ = 10;
    while ((size_t{1} << bits_) < 4 * n && bits_ < 28) ++bits_;
    // Sixteen bits per block turn away about 94 % of windows with one look into a table
    // small enough for the processor's cache; the slots then sort out the rest.
    filterBits_ = 16;
    while ((size_t{1} << filterBits_) < 16 * n && filterBits_ < 30) ++filterBits_;
    filter_.assign((size_t{1} << filterBits_) / 64, 0);
    for (uint32_t w : m.Weak) {
      const uint32_t f = filterSlot(w);
      filter_[f / 64] |= uint64_t{1} << (f % 64);
    }
    start_.assign((size_t{1} << bits_) + 1, 0);
    for (uint32_t w : m.Weak) ++start_[slot(w) + 1];
    for (size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
    order_.resize(n);
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < n; ++i) order_[fill[slot(m.Weak[i])]++] = static_cast<uint32_t>(i);
  }

  // Calls f(block) for every block whose weak sum is w.
  template <class F>
  bool any(uint32_t w, F&& f) const {
    const size_t s = slot(w);
    bool hit = false;
    for (uint32_t k = start_[s]; k < start_[s + 1]; ++k) {
      if (m_.Weak[order_[k]] == w) hit = f(order_[k]) || hit;
    }
    return hit;
  }
  bool maybe(uint32_t w) const {
    const uint32_t f = filterSlot(w);
    return (filter_[f / 64] >> (f % 64)) & 1;
  }

 private:
  size_t slot(uint32_t w) const { return (w * 0x9E3779B1u) >> (32 - bits_); }
  uint32_t filterSlot(uint32_t w) const { return (w * 0x85EBCA77u) >> (32 - filterBits_); }

  const BlockMap& m_;
  int bits_;
  std::vector<uint32_t> start_;  // blocks of slot s are order_[start_[s] .. start_[s+1])
  std::vector<uint32_t> order_;
  int filterBits_;
  std::vector<uint64_t> filter_;  // bit filterSlot(w) set for every block's weak sum w
};

}  // namespace

base::Result<std::vector<int64_t>> findBlocks(const base::Context& ctx, const BlockMap& map,
                                              const std::filesystem::path& old) {
  std::vector<int64_t> found(map.Weak.size(), -1);
  auto in = platform::File::Open(old, platform::File::Mode::kRead);
  if (!in.ok()) return in.error();
  auto size = in->Size();
  if (!size.ok()) return size.error();
  const int64_t bs = map.BlockSize;
  if (*size < bs || map.Weak.empty()) return found;

  const weakIndex index(map);
  // The buffer holds the window and the byte after it; it is refilled from the window's start.
  std::string buf(static_cast<size_t>(std::max<int64_t>(4 << 20, 4 * bs)), '\0');
  int64_t bufAt = 0, bufLen = 0;
  auto ensure = [&](int64_t pos) -> base::Error {
    const int64_t need = std::min(pos + bs + 1, *size);
    if (need <= bufAt + bufLen) return base::Error();
    const int64_t keep = bufAt + bufLen - pos;
    if (keep > 0) std::memmove(buf.data(), buf.data() + (pos - bufAt), static_cast<size_t>(keep));
    bufAt = pos;
    bufLen = std::max<int64_t>(keep, 0);
    while (bufAt + bufLen < need) {
      auto n = in->ReadAt(buf.data() + bufLen, static_cast<int64_t>(buf.size()) - bufLen,
                          bufAt + bufLen);
      if (!n.ok()) return n.error();
      if (*n == 0) return base::Errorf("файл укоротился во время чтения");
      bufLen += *n;
    }
    return base::Error();
  };

  RollingSum sum(static_cast<size_t>(bs));
  bool fresh = true;
  int64_t nextCheck = 0;
  for (int64_t pos = 0; pos + bs <= *size;) {
    if (pos >= nextCheck) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      nextCheck = pos + (16 << 20);
    }
    if (base::Error err = ensure(pos); !err.ok()) return err;
    const auto* w = reinterpret_cast<const unsigned char*>(buf.data() + (pos - bufAt));
    if (fresh) {
      sum.Reset(w);
      fresh = false;
    }
    const uint32_t weak = sum.value();
    if (index.maybe(weak)) {
      bool strongDone = false;
      uint32_t strong = 0;
      // Every block with these sums is here: a file with repeated blocks (zeros, padding)
      // finds all of them in one window.
      const bool matched = index.any(weak, [&](uint32_t b) {
        if (!strongDone) {
          strong = StrongSum(w, static_cast<size_t>(bs));
          strongDone = true;
        }
        if (map.Strong[b] != strong) return false;
        if (found[b] < 0) found[b] = pos;
        return true;
      });
      if (matched) {
        pos += bs;
        fresh = true;
        continue;
      }
    }
    if (pos + bs >= *size) break;
    // Roll on without leaving this loop while no block can match and the buffer holds the
    // next byte: the common case of changed data, one table look per byte.
    const int64_t last = std::min(*size, bufAt + bufLen) - bs - 1;  // last pos that can roll
    do {
      sum.Roll(w[0], w[bs]);
      ++w;
      ++pos;
    } while (pos < last && !index.maybe(sum.value()));
  }
  return found;
}

deltaPlan planSegments(const BlockMap& map, const std::vector<int64_t>& found, int64_t mergeGap) {
  deltaPlan p;
  auto add = [&](int64_t off, int64_t len, int64_t from) {
    if (len <= 0) return;
    if (!p.segments.empty()) {
      deltaSegment& last = p.segments.back();
      const bool bothFetched = last.from < 0 && from < 0;
      const bool contiguous = last.from >= 0 && from == last.from + last.len;
      if (bothFetched || contiguous) {
        last.len += len;
        return;
      }
    }
    p.segments.push_back({off, len, from});
  };
  const int64_t bs = map.BlockSize;
  for (size_t i = 0; i < found.size(); ++i) add(static_cast<int64_t>(i) * bs, bs, found[i]);
  const int64_t whole = static_cast<int64_t>(found.size()) * bs;
  add(whole, map.FileSize - whole, -1);

  // Short copies between two fetches join them.
  std::vector<deltaSegment> merged;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    deltaSegment s = p.segments[i];
    const bool between = i > 0 && i + 1 < p.segments.size() && p.segments[i - 1].from < 0 &&
                         p.segments[i + 1].from < 0;
    if (s.from >= 0 && between && s.len <= mergeGap) s.from = -1;
    if (!merged.empty() && merged.back().from < 0 && s.from < 0) {
      merged.back().len += s.len;
    } else {
      merged.push_back(s);
    }
  }
  p.segments = std::move(merged);
  for (const auto& s : p.segments) {
    if (s.from >= 0) p.reused += s.len;
  }
  return p;
}

}  // namespace updater
