#include "updater/delta/weak_filter.h"

namespace updater {

namespace {

// A bitmap of at least slotsPerSum slots per sum; returns the shift that makes a slot.
int fill(std::vector<uint32_t>& words, const std::vector<uint32_t>& weak, size_t slotsPerSum,
         uint32_t mix) {
  int bits = 12;
  while ((size_t{1} << bits) < slotsPerSum * weak.size() && bits < 32) ++bits;
  words.assign(size_t{1} << (bits - 5), 0);
  const int shift = 32 - bits;
  for (uint32_t w : weak) {
    const uint32_t slot = w * mix >> shift;
    words[slot >> 5] |= uint32_t{1} << (slot & 31);
  }
  return shift;
}

}  // namespace

weakFilter::weakFilter(const std::vector<uint32_t>& weak)
    : firstShift_(fill(first_, weak, 32, firstMix)),
      secondShift_(fill(second_, weak, 16, secondMix)) {}

size_t rollToMaybe(RollingSum& sum, const unsigned char* p, size_t steps, size_t window,
                   const weakFilter& filter) {
  // A local copy, so that the sums stay in registers.
  RollingSum s = sum;
  const unsigned char* at = p;
  const unsigned char* stop = p + steps;
  do {
    s.Roll(at[0], at[window]);
    ++at;
  } while (at < stop && !filter.maybe(s.value()));
  sum = s;
  return static_cast<size_t>(at - p);
}

}  // namespace updater
