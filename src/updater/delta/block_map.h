#pragma once

// The block map of a large file: what the launcher needs to find the file's blocks in an older
// version it already has, so that only the rest comes over the network. The publisher writes
// one beside the host's files; nothing on the host has to compute anything for a player.
//
// On the host a map lies at BlockMapPath(sha256) below each mirror's base, in a folder of its
// own: named by content, it serves every manifest that lists the file, and no client file or
// manifest can take its place (the publisher refuses a files root or a manifest there).
//
// The format (all integers little-endian):
//   0   8 bytes   magic "ARBLKMAP"
//   8   u32       format version, 1
//   12  u32       block size: a power of two from 1 KiB to 1 MiB
//   16  u64       file size
//   24  32 bytes  the file's SHA-256
//   56  u8, u8    bytes of the weak and of the strong sum per block: 4 and 4
//   58  u16       0
//   60  u32       number of blocks: file size / block size (whole blocks only)
//   64  per block: the weak rolling sum (u32), then the strong sum (u32)
// The tail after the last whole block has no entry: it is always fetched. The map carries no
// signature: the manifest's signed SHA-256 judges the assembled file, so a wrong map costs
// bandwidth, never correctness.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace updater {

inline constexpr std::string_view blockMapFolder = "blockmaps";
// Files smaller than this get no map: fetching them whole costs little more than a map.
inline constexpr int64_t blockMapMinSize = int64_t{4} << 20;

// "blockmaps/<sha256>", below a mirror's base.
std::string BlockMapPath(std::string_view sha256);

// The block size the publisher uses for a file of this size: 4 KiB up to 1 GiB, then doubled
// for every further fourfold of the size, at most 64 KiB. A map costs 8 bytes per block, so
// at 4 KiB it is 0.2 % of the file; a changed spot costs up to a block on each side of it, so
// small blocks find the most. Past 1 GiB the map would outgrow the few megabytes a change of
// a patch usually brings, and blocks grow with the square root of the size, which keeps the
// sum of map and re-fetched blocks near its least for a patch of about a hundred spots.
int64_t BlockSizeFor(int64_t fileSize);

// The largest map a file of this size can have (blocks of 1 KiB): the limit of its fetch.
int64_t BlockMapLimit(int64_t fileSize);

struct BlockMap {
  int64_t FileSize = 0;
  std::string SHA256;  // 64 lowercase hexadecimal characters
  int64_t BlockSize = 0;
  std::vector<uint32_t> Weak;    // one per whole block
  std::vector<uint32_t> Strong;  // one per whole block
};

// The weak sum of a window: two 16-bit halves, the byte sum and the sum of the byte sums,
// so that RollingSum can move the window by one byte in constant time.
uint32_t WeakSum(const unsigned char* p, size_t n);

class RollingSum {
 public:
  explicit RollingSum(size_t window) : n_(static_cast<uint32_t>(window)) {}
  void Reset(const unsigned char* p);  // the window of `window` bytes at p
  // Moves the window one byte on: `out` leaves at the front, `in` joins at the back.
  void Roll(unsigned char out, unsigned char in) {
    a_ += in - out;
    b_ += a_ - n_ * out;
  }
  uint32_t value() const { return (a_ & 0xffff) | (b_ << 16); }

 private:
  uint32_t n_;
  uint32_t a_ = 0, b_ = 0;  // modulo 2^32; value() keeps 16 bits of each
};

// The strong sum of a block: 32 bits of a 64-bit multiply-mix hash. Not cryptographic on
// purpose: it only confirms a weak match (the file's SHA-256 judges the result), and it must
// cost far less than a SHA-256 pass, or the publisher's map and the player's search would
// double the time of hashing.
uint32_t StrongSum(const unsigned char* p, size_t n);

std::string EncodeBlockMap(const BlockMap& m);
// Fails with "карта блоков повреждена" or "неизвестная версия карты блоков %d" for anything
// that is not a well-formed map of this format.
base::Result<BlockMap> ParseBlockMap(std::string_view data);

// Builds the map of a file from its bytes, given in order in pieces of any size.
class BlockMapBuilder {
 public:
  // Blocks of BlockSizeFor(fileSize) bytes unless another size is given.
  explicit BlockMapBuilder(int64_t fileSize, int64_t blockSize = 0);
  void Update(const char* p, size_t n);
  BlockMap Finish(std::string sha256);

 private:
  void block(const unsigned char* p);

  BlockMap m_;
  std::string pending_;  // the start of a block split between two pieces
};

// Reads a file once for both its SHA-256 and its block map (block size BlockSizeFor its size).
base::Result<BlockMap> HashFileWithMap(const base::Context& ctx, const std::filesystem::path& path);

}  // namespace updater
