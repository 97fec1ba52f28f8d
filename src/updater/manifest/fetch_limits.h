#pragma once

// The largest bodies the manifest fetches take, shared by the fetch in turn and the fetch
// from every mirror at once.

#include <cstdint>

namespace updater {

inline constexpr int64_t manifestLimit = 64 << 20;
inline constexpr int64_t signatureLimit = 4096;

}  // namespace updater
