#include "tools/pe_version.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tools {

const base::Error ErrNotWindowsExe = base::Error::New("это не исполняемый файл Windows");
const base::Error ErrNoVersionRecord = base::Error::New("в файле нет записи о версии");

namespace {

// Little-endian reads that never run past the end: every offset below comes from the file.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}

  std::optional<uint32_t> u16(uint64_t at) const { return read(at, 2); }
  std::optional<uint32_t> u32(uint64_t at) const { return read(at, 4); }
  bool has(uint64_t at, uint64_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  std::string_view view(uint64_t at, uint64_t n) const { return data_.substr(at, n); }

 private:
  std::optional<uint32_t> read(uint64_t at, int n) const {
    if (!has(at, static_cast<uint64_t>(n))) return std::nullopt;
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[at + i]);
    return v;
  }
  std::string_view data_;
};

base::Error damaged(std::string_view what) {
  return base::Errorf("повреждённый исполняемый файл Windows: {}", what);
}

struct Section {
  uint32_t va = 0, rawSize = 0, rawOffset = 0;
};

constexpr uint32_t rtVersion = 16;                   // the resource type of version records
constexpr uint32_t fixedInfoSignature = 0xFEEF04BD;  // opens VS_FIXEDFILEINFO
constexpr int maxSections = 96;                      // the loader's own limit

}  // namespace

base::Result<std::string> WindowsExeVersion(std::string_view data) {
  const Bytes b(data);
  if (data.substr(0, 2) != "MZ") return ErrNotWindowsExe;
  auto peAt = b.u32(0x3C);
  if (!peAt || !b.has(*peAt, 24) || b.view(*peAt, 4) != std::string_view("PE\0\0", 4)) {
    return ErrNotWindowsExe;
  }
  const uint64_t coff = *peAt + 4;
  const uint32_t sectionCount = *b.u16(coff + 2);
  const uint32_t optionalSize = *b.u16(coff + 16);
  const uint64_t opt = coff + 20;
  auto magic = b.u16(opt);
  if (!magic) return damaged("нет необязательного заголовка");
  // The data directories follow the fields whose width differs between 32 and 64 bits.
  uint64_t dirs;
  uint64_t dirCountAt;
  if (*magic == 0x10B) {
    dirCountAt = opt + 92, dirs = opt + 96;
  } else if (*magic == 0x20B) {
    dirCountAt = opt + 108, dirs = opt + 112;
  } else {
    return damaged(fmt::format("неизвестный вид заголовка {:#x}", *magic));
  }
  auto dirCount = b.u32(dirCountAt);
  if (!dirCount || dirs + 8 * 3 > opt + optionalSize) return ErrNoVersionRecord;
  if (*dirCount < 3) return ErrNoVersionRecord;
  auto resRva = b.u32(dirs + 8 * 2);
  auto resSize = b.u32(dirs + 8 * 2 + 4);
  if (!resRva || !resSize) return damaged("таблица каталогов обрывается");
  if (*resRva == 0 || *resSize == 0) return ErrNoVersionRecord;

  if (sectionCount > maxSections) return damaged("слишком много разделов");
  std::vector<Section> sections;
  const uint64_t table = opt + optionalSize;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = table + 40ull * i;
    if (!b.has(at, 40)) return damaged("таблица разделов обрывается");
    sections.push_back({*b.u32(at + 12), *b.u32(at + 16), *b.u32(at + 20)});
  }
  // A position in the loaded image, as a position in the file; n bytes must be there.
  auto fileOffset = [&](uint64_t rva, uint64_t n) -> std::optional<uint64_t> {
    for (const auto& s : sections) {
      if (rva < s.va || rva - s.va >= s.rawSize) continue;
      const uint64_t at = s.rawOffset + (rva - s.va);
      if (rva - s.va + n > s.rawSize || !b.has(at, n)) return std::nullopt;
      return at;
    }
    return std::nullopt;
  };
  auto root = fileOffset(*resRva, 16);
  if (!root) return damaged("раздел ресурсов вне файла");
  const uint64_t resBase = *root;

  // The resource tree has three levels: type, name, language. A version record is the
  // first name and the first language under the type RT_VERSION.
  // Returns the offset field of the wanted entry of the directory at dirAt.
  auto entry = [&](uint64_t dirAt, std::optional<uint32_t> id) -> base::Result<uint32_t> {
    auto named = b.u16(dirAt + 12);
    auto ids = b.u16(dirAt + 14);
    if (!named || !ids) return damaged("каталог ресурсов обрывается");
    const uint32_t count = *named + *ids;
    for (uint32_t i = 0; i < count; ++i) {
      auto name = b.u32(dirAt + 16 + 8ull * i);
      auto target = b.u32(dirAt + 16 + 8ull * i + 4);
      if (!name || !target) return damaged("каталог ресурсов обрывается");
      if (!id || *name == *id) return *target;
    }
    return ErrNoVersionRecord;
  };
  constexpr uint32_t subdir = 0x80000000u;
  uint64_t dir = resBase;
  std::optional<uint32_t> want = rtVersion;
  uint32_t leaf = 0;
  for (int level = 0; level < 3; ++level) {
    auto target = entry(dir, want);
    if (!target.ok()) return target.error();
    const bool isDir = (*target & subdir) != 0;
    if (isDir != (level < 2)) return damaged("дерево ресурсов нарушено");
    dir = resBase + (*target & ~subdir);
    leaf = *target;
    want.reset();
  }
  auto dataRva = b.u32(resBase + leaf);
  auto dataSize = b.u32(resBase + leaf + 4);
  if (!dataRva || !dataSize) return damaged("запись ресурса обрывается");

  // VS_VERSIONINFO: three 16-bit fields, the key "VS_VERSION_INFO" in UTF-16 with its
  // terminator, padding to four bytes, then the fixed record.
  static constexpr std::u16string_view key = u"VS_VERSION_INFO";
  constexpr uint64_t keyAt = 6;
  constexpr uint64_t fixedAt = (keyAt + 2 * (key.size() + 1) + 3) / 4 * 4;
  constexpr uint64_t fixedSize = 52;
  if (*dataSize < fixedAt + fixedSize) return damaged("запись о версии слишком коротка");
  auto info = fileOffset(*dataRva, fixedAt + fixedSize);
  if (!info) return damaged("запись о версии вне файла");
  for (size_t i = 0; i < key.size(); ++i) {
    if (*b.u16(*info + keyAt + 2 * i) != key[i]) return damaged("запись о версии без ключа");
  }
  const uint64_t fixed = *info + fixedAt;
  if (*b.u32(fixed) != fixedInfoSignature) return damaged("запись о версии без подписи");
  const uint32_t ms = *b.u32(fixed + 16);  // dwProductVersionMS
  const uint32_t ls = *b.u32(fixed + 20);  // dwProductVersionLS
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace tools
