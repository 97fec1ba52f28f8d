#pragma once

// The delta search's first look at each window of an old file: a bitmap of the map's weak
// sums, and the roll that moves the window on until that bitmap lets one through. Almost
// every window of changed data ends here, so this is the search's hot loop.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater/delta/block_map.h"

namespace updater {

// Two bitmaps of the weak sums, each with its own mix of the sum's bits: the first with at
// least 32 slots per sum, small enough for the processor's second-level cache with a 400 MiB
// file's map, turns away all but about 2-3 % of the windows that match nothing; the second,
// with 16, all but about 6 % of those. A window that passes both is looked up.
class weakFilter {
 public:
  explicit weakFilter(const std::vector<uint32_t>& weak);

  bool maybe(uint32_t w) const {
    return test(first_, w * firstMix >> firstShift_) &&
           test(second_, w * secondMix >> secondShift_);
  }

 private:
  static constexpr uint32_t firstMix = 0x9E3779B1u, secondMix = 0xC2B2AE3Du;
  static bool test(const std::vector<uint32_t>& words, uint32_t slot) {
    return (words[slot >> 5] >> (slot & 31)) & 1;
  }

  std::vector<uint32_t> first_, second_;
  int firstShift_, secondShift_;
};

// Rolls sum's window (of `window` bytes at p) on, one byte at a time, until the filter may
// know the window's weak sum or it has rolled `steps` times (at least once in any case).
// Reads p[0 .. max(steps, 1) + window - 1]. Returns the bytes rolled; sum then holds the
// window that begins there. (Eight windows at once with AVX2 was tried: the two bitmap
// looks per byte bound it, not the sums, and it ran no faster.)
size_t rollToMaybe(RollingSum& sum, const unsigned char* p, size_t steps, size_t window,
                   const weakFilter& filter);

}  // namespace updater
