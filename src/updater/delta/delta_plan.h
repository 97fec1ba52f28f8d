#pragma once

// Where each byte of a new file comes from: a block already in an older version on disk, or
// the network. The search slides a window over the old file one byte at a time, so a block
// is found at any offset (after an insertion or removal), and confirms every weak match with
// the strong sum before it trusts it.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updater/delta/block_map.h"

namespace updater {

// Runs of the new file, in order and without gaps, covering the whole file.
struct deltaSegment {
  int64_t off = 0;  // first byte in the new file
  int64_t len = 0;
  int64_t from = -1;  // first byte in the old file, or -1: fetched from the host
};

struct deltaPlan {
  std::filesystem::path old;  // the older version the copies come from
  std::vector<deltaSegment> segments;
  int64_t reused = 0;  // bytes copied from old
};

// Old files are searched in parts of at least this many window beginnings, side by side on
// the processor's cores: a smaller file is not worth a second thread.
inline constexpr int64_t searchPartBytes = 32 << 20;

// For every whole block of the map, the offset in the old file where the first window with
// both of its sums begins, or -1. Reads the old file once, in parts of partBytes (at most
// eight); returns ctx's error unwrapped when it ends.
base::Result<std::vector<int64_t>> findBlocks(const base::Context& ctx, const BlockMap& map,
                                              const std::filesystem::path& old,
                                              int64_t partBytes = searchPartBytes);

// Segments from the blocks found: neighbouring copies from neighbouring old bytes are one
// segment, and so are neighbouring fetches; a copy of at most mergeGap bytes between two
// fetches is fetched with them, since one request costs more than a few kilobytes.
deltaPlan planSegments(const BlockMap& map, const std::vector<int64_t>& found, int64_t mergeGap);

inline constexpr int64_t deltaMergeGap = 4 << 10;

}  // namespace updater
