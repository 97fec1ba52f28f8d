#include "updater/delta/block_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "base/fs.h"
#include "platform/file.h"
#include "updater/sha256.h"

namespace updater {

namespace {

constexpr std::string_view magic = "ARBLKMAP";
constexpr uint32_t formatVersion = 1;
constexpr size_t headerSize = 64;
constexpr size_t recordSize = 8;
constexpr int64_t minBlock = 1 << 10;
constexpr int64_t maxBlock = 1 << 20;

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // every target of this program is little-endian
  return v;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const base::Error errDamaged = base::Error::New("карта блоков повреждена");

}  // namespace

std::string BlockMapPath(std::string_view sha256) {
  return fmt::format("{}/{}", blockMapFolder, sha256);
}

int64_t BlockSizeFor(int64_t fileSize) {
  int64_t block = 4 << 10;
  for (int64_t limit = int64_t{1} << 30; fileSize > limit && block < (64 << 10); limit *= 4) {
    block *= 2;
  }
  return block;
}

int64_t BlockMapLimit(int64_t fileSize) {
  return static_cast<int64_t>(headerSize) +
         std::max<int64_t>(fileSize, 0) / minBlock * static_cast<int64_t>(recordSize);
}

namespace {

// The two halves of the weak sum of n bytes: a = the byte sum, b = byte i weighed by n - i.
// The running form (a += x; b += a) is one chain of dependent adds; eight bytes at a time
// shorten it eightfold.
void weakHalves(const unsigned char* p, size_t n, uint32_t& a, uint32_t& b) {
  a = b = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t x0 = p[i], x1 = p[i + 1], x2 = p[i + 2], x3 = p[i + 3], x4 = p[i + 4],
                   x5 = p[i + 5], x6 = p[i + 6], x7 = p[i + 7];
    b += 8 * a + 8 * x0 + 7 * x1 + 6 * x2 + 5 * x3 + 4 * x4 + 3 * x5 + 2 * x6 + x7;
    a += x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7;
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
}

}  // namespace

uint32_t WeakSum(const unsigned char* p, size_t n) {
  uint32_t a, b;
  weakHalves(p, n, a, b);
  return (a & 0xffff) | (b << 16);
}

void RollingSum::Reset(const unsigned char* p) { weakHalves(p, n_, a_, b_); }

uint32_t StrongSum(const unsigned char* p, size_t n) {
  // Four independent lanes, so the multiplies overlap instead of waiting on each other.
  constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t h[4] = {k1 ^ n, k2 ^ n, k1 + k2, k2 - k1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      uint64_t v = load64(p + i + 8 * l) * k2;
      v = (v << 31) | (v >> 33);
      h[l] = ((h[l] ^ (v * k1)) << 27 | (h[l] ^ (v * k1)) >> 37) * k1 + 0x52DCE729;
    }
  }
  uint64_t x = h[0] ^ ((h[1] << 7) | (h[1] >> 57)) ^ ((h[2] << 12) | (h[2] >> 52)) ^
               ((h[3] << 18) | (h[3] >> 46));
  for (; i < n; ++i) x = (x ^ p[i]) * k1;
  // The final mix spreads every input bit over the 32 bits that are kept.
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

std::string EncodeBlockMap(const BlockMap& m) {
  std::string out;
  out.reserve(headerSize + m.Weak.size() * recordSize);
  out.append(magic);
  put32(out, formatVersion);
  put32(out, static_cast<uint32_t>(m.BlockSize));
  put64(out, static_cast<uint64_t>(m.FileSize));
  for (size_t i = 0; i + 1 < m.SHA256.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(m.SHA256[i]) << 4 | hexValue(m.SHA256[i + 1])));
  }
  out.append({4, 4, 0, 0});  // sum widths, then two reserved bytes
  put32(out, static_cast<uint32_t>(m.Weak.size()));
  for (size_t i = 0; i < m.Weak.size(); ++i) {
    put32(out, m.Weak[i]);
    put32(out, m.Strong[i]);
  }
  return out;
}

base::Result<BlockMap> ParseBlockMap(std::string_view data) {
  if (data.size() < headerSize || data.substr(0, magic.size()) != magic) return errDamaged;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (uint64_t version = get(p + 8, 4); version != formatVersion) {
    return base::Errorf("неизвестная версия карты блоков {}", version);
  }
  BlockMap m;
  m.BlockSize = static_cast<int64_t>(get(p + 12, 4));
  const uint64_t size = get(p + 16, 8);
  if (m.BlockSize < minBlock || m.BlockSize > maxBlock || (m.BlockSize & (m.BlockSize - 1)) != 0 ||
      size > static_cast<uint64_t>(INT64_MAX) || p[56] != 4 || p[57] != 4 || get(p + 58, 2) != 0) {
    return errDamaged;
  }
  m.FileSize = static_cast<int64_t>(size);
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 24; i < 56; ++i) {
    m.SHA256.push_back(hex[p[i] >> 4]);
    m.SHA256.push_back(hex[p[i] & 15]);
  }
  const uint64_t count = get(p + 60, 4);
  if (count != size / static_cast<uint64_t>(m.BlockSize) ||
      data.size() != headerSize + count * recordSize) {
    return errDamaged;
  }
  m.Weak.resize(count);
  m.Strong.resize(count);
  for (size_t i = 0; i < count; ++i) {
    m.Weak[i] = static_cast<uint32_t>(get(p + headerSize + i * recordSize, 4));
    m.Strong[i] = static_cast<uint32_t>(get(p + headerSize + i * recordSize + 4, 4));
  }
  return m;
}

BlockMapBuilder::BlockMapBuilder(int64_t fileSize, int64_t blockSize) {
  m_.FileSize = fileSize;
  m_.BlockSize = blockSize > 0 ? blockSize : BlockSizeFor(fileSize);
  m_.Weak.reserve(static_cast<size_t>(fileSize / m_.BlockSize));
  m_.Strong.reserve(static_cast<size_t>(fileSize / m_.BlockSize));
}

void BlockMapBuilder::block(const unsigned char* p) {
  const auto n = static_cast<size_t>(m_.BlockSize);
  m_.Weak.push_back(WeakSum(p, n));
  m_.Strong.push_back(StrongSum(p, n));
}

void BlockMapBuilder::Update(const char* data, size_t n) {
  const auto bs = static_cast<size_t>(m_.BlockSize);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (!pending_.empty()) {
    const size_t take = std::min(n, bs - pending_.size());
    pending_.append(data, take);
    p += take;
    n -= take;
    if (pending_.size() < bs) return;
    block(reinterpret_cast<const unsigned char*>(pending_.data()));
    pending_.clear();
  }
  for (; n >= bs; p += bs, n -= bs) block(p);
  pending_.assign(reinterpret_cast<const char*>(p), n);
}

BlockMap BlockMapBuilder::Finish(std::string sha256) {
  // Whole blocks only: a tail is always fetched. A file that grew after its size was taken
  // gives more blocks than its size allows; the caller's hash check catches that change.
  m_.Weak.resize(static_cast<size_t>(m_.FileSize / m_.BlockSize));
  m_.Strong.resize(m_.Weak.size());
  m_.SHA256 = std::move(sha256);
  return std::move(m_);
}

base::Result<BlockMap> HashFileWithMap(const base::Context& ctx,
                                       const std::filesystem::path& path) {
  auto in = platform::File::Open(path, platform::File::Mode::kRead);
  if (!in.ok()) return in.error();
  auto size = in->Size();
  if (!size.ok()) return size.error();
  Sha256 sum;
  BlockMapBuilder map(*size);
  // The map's sums run beside the SHA-256 on another core, each piece read once: a publish
  // of a few large files then takes little longer than one without maps.
  std::string buf(4 << 20, '\0');
  int64_t off = 0;
  for (;;) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    auto n = in->ReadAt(buf.data(), static_cast<int64_t>(buf.size()), off);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    const auto len = static_cast<size_t>(*n);
    auto sums = std::async(std::launch::async, [&] { map.Update(buf.data(), len); });
    sum.Update(buf.data(), len);
    sums.get();
    off += *n;
  }
  if (off != *size) return base::Errorf("{} изменился во время чтения", base::PathToUtf8(path));
  return map.Finish(sum.HexDigest());
}

}  // namespace updater
