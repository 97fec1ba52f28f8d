#include "updater/delta/delta_plan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "base/parallel.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "updater/delta/weak_filter.h"

namespace updater {

namespace {

// The map's blocks by weak sum: a table with at least four slots per block, behind the filter.
class weakIndex {
 public:
  explicit weakIndex(const BlockMap& m) : m_(m), filter_(m.Weak) {
    const size_t n = m.Weak.size();
    bits_ = 10;
    while ((size_t{1} << bits_) < 4 * n && bits_ < 28) ++bits_;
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
  bool maybe(uint32_t w) const { return filter_.maybe(w); }
  const weakFilter& filter() const { return filter_; }

 private:
  size_t slot(uint32_t w) const { return (w * 0x85EBCA77u) >> (32 - bits_); }

  const BlockMap& m_;
  int bits_;
  std::vector<uint32_t> start_;  // blocks of slot s are order_[start_[s] .. start_[s+1])
  std::vector<uint32_t> order_;
  weakFilter filter_;
};

// Where each block's window begins first; parts of the file are searched side by side.
using firstWindows = std::vector<std::atomic<int64_t>>;

void keepEarliest(std::atomic<int64_t>& first, int64_t pos) {
  int64_t seen = first.load(std::memory_order_relaxed);
  while ((seen < 0 || pos < seen) &&
         !first.compare_exchange_weak(seen, pos, std::memory_order_relaxed)) {
  }
}

// Searches the windows that begin in [begin, end).
base::Error searchPart(const base::Context& ctx, const BlockMap& map, const weakIndex& index,
                       const platform::File& in, int64_t size, int64_t begin, int64_t end,
                       firstWindows& found) {
  const int64_t bs = map.BlockSize;
  // The buffer holds the window and the byte after it; it is refilled from the window's start.
  std::string buf(static_cast<size_t>(std::max<int64_t>(4 << 20, 4 * bs)), '\0');
  int64_t bufAt = 0, bufLen = 0;
  auto ensure = [&](int64_t pos) -> base::Error {
    const int64_t need = std::min(pos + bs + 1, size);
    if (need <= bufAt + bufLen) return base::Error();
    const int64_t keep = bufAt + bufLen - pos;
    if (keep > 0) std::memmove(buf.data(), buf.data() + (pos - bufAt), static_cast<size_t>(keep));
    bufAt = pos;
    bufLen = std::max<int64_t>(keep, 0);
    while (bufAt + bufLen < need) {
      auto n =
          in.ReadAt(buf.data() + bufLen, static_cast<int64_t>(buf.size()) - bufLen, bufAt + bufLen);
      if (!n.ok()) return n.error();
      if (*n == 0) return base::Errorf("файл укоротился во время чтения");
      bufLen += *n;
    }
    return base::Error();
  };

  RollingSum sum(static_cast<size_t>(bs));
  bool fresh = true;
  int64_t nextCheck = begin;
  for (int64_t pos = begin; pos < end;) {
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
        keepEarliest(found[b], pos);
        return true;
      });
      if (matched) {
        pos += bs;
        fresh = true;
        continue;
      }
    }
    if (pos + 1 >= end) break;
    // Roll on while no block can match and the buffer holds the next byte: the common case
    // of changed data.
    const int64_t last = std::min(std::min(size, bufAt + bufLen) - bs - 1, end - 1);
    const size_t rolled = rollToMaybe(sum, w, static_cast<size_t>(std::max<int64_t>(last - pos, 0)),
                                      static_cast<size_t>(bs), index.filter());
    pos += static_cast<int64_t>(rolled);
  }
  return base::Error();
}

}  // namespace

base::Result<std::vector<int64_t>> findBlocks(const base::Context& ctx, const BlockMap& map,
                                              const std::filesystem::path& old, int64_t partBytes) {
  std::vector<int64_t> found(map.Weak.size(), -1);
  auto in = platform::File::Open(old, platform::File::Mode::kRead);
  if (!in.ok()) return in.error();
  auto size = in->Size();
  if (!size.ok()) return size.error();
  const int64_t bs = map.BlockSize;
  if (*size < bs || map.Weak.empty()) return found;

  const weakIndex index(map);
  firstWindows first(found.size());
  for (auto& f : first) f.store(-1, std::memory_order_relaxed);
  // The windows' beginnings in parts; a block that begins in one part and ends in the next
  // is found by the first, whose last windows read on into the next part's bytes.
  const int64_t windows = *size - bs + 1;
  const int64_t parts =
      std::clamp<int64_t>((windows + partBytes - 1) / std::max<int64_t>(partBytes, 1), 1, 8);
  const int64_t step = (windows + parts - 1) / parts;
  const size_t workers = static_cast<size_t>(std::clamp(platform::CpuCount(), 1, 8));
  base::Error err = base::ParallelFor(
      ctx, static_cast<size_t>(parts), workers, [&](const base::Context& c, size_t i) {
        const int64_t begin = static_cast<int64_t>(i) * step;
        return searchPart(c, map, index, *in, *size, begin, std::min(begin + step, windows), first);
      });
  if (!err.ok()) return err;
  for (size_t b = 0; b < found.size(); ++b) found[b] = first[b].load(std::memory_order_relaxed);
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
