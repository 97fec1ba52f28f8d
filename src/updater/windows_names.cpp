#include "updater/windows_names.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "base/unicode.h"

namespace updater {

namespace {

// Windows opens these as devices in every folder, whatever follows the first dot; the
// superscript digits are devices too.
bool reservedDevice(std::string_view seg) {
  std::string_view stem = seg.substr(0, seg.find('.'));
  // Trailing blanks before the dot are dropped too ("NUL .txt" is NUL).
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = base::AsciiLower(stem);
  constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto p : plain) {
    if (lower == p) return true;
  }
  if (lower.size() < 4) return false;
  std::string_view head = std::string_view(lower).substr(0, 3);
  if (head != "com" && head != "lpt") return false;
  std::string_view digit = std::string_view(lower).substr(3);
  if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";  // ¹ ² ³
}

base::Error refused(std::string_view path, std::string_view why) {
  return base::Errorf("путь {} нельзя создать в Windows: {}", base::Quote(path), why);
}

}  // namespace

base::Error CheckWindowsName(std::string_view path) {
  size_t units = 0;
  for (size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeUtf8(path, i, cp);
    if (n == 0) return refused(path, "имя не в UTF-8");
    if (cp < 0x20 || cp == 0x7f) return refused(path, "управляющий символ в имени");
    if (cp < 0x80 &&
        std::string_view("<>:\"|?*\\").find(static_cast<char>(cp)) != std::string_view::npos) {
      return refused(path, "символы < > : \" | ? * в именах запрещены");
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) {
      return refused(path, fmt::format("имя {} кончается точкой или пробелом", base::Quote(seg)));
    }
    if (reservedDevice(seg)) {
      return refused(path, fmt::format("{} — имя устройства", base::Quote(seg)));
    }
    start = end + 1;
  }
  if (units > windowsPathLimit) {
    return refused(path, fmt::format("длина {} символов, а с папкой игры помещается не больше {}",
                                     units, windowsPathLimit));
  }
  return base::Error();
}

}  // namespace updater
