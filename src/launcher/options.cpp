/*
 * Turns the argument list into an Options value in a single left-to-right pass. ParseOptions
 * splits off the dashes and an attached value, then hands the value to ParseBool or ParseInt. Both
 * give an empty optional for text they don't accept, which ends the pass with the fields set so
 * far kept.
 */
#include "launcher/options.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace launcher {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A signed 64-bit integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal); underscores may separate digits only when a prefix is used.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so 0X1F reads like 0x1F.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // Only the leading zero goes: 010 becomes base 8 with digits 10, which is 8.
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  std::string digits;
  char last = prefixed ? '0' : '_';  // an underscore may follow the prefix
  for (char c : s) {
    if (c == '_') {
      // 0x_1F passes and gives 31, while 1_000 and 0x1__F are refused.
      if (!prefixed || last == '_') return std::nullopt;
    } else {
      digits += c;
    }
    last = c;
  }
  if (prefixed && !s.empty() && last == '_') return std::nullopt;
  if (digits.empty()) {
    if (base == 8 && s.empty()) return 0;  // a lone "0"
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The whole text has to be consumed, or 12ab would pass as 12.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further: a magnitude of 2^63 is valid here and yields
    // INT64_MIN, but is refused without the minus sign.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options opt;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') break;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "updated") {
      if (!value) {
        opt.updated = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) break;
      opt.updated = *b;
    } else if (name == "wait-pid") {
      if (!value) {
        if (i + 1 >= args.size()) break;
        // Consumes the next argument whatever it looks like, so a value of -5 isn't mistaken for
        // an option. The view points into args, which outlives it.
        value = args[++i];
      }
      auto n = ParseInt(*value);
      if (!n) break;
      opt.waitPid = *n;
    } else {
      break;  // not defined, or a request for help
    }
  }
  return opt;
}

}  // namespace launcher
