#include "platform/windows/command_line.h"

namespace platform::win {

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; then each one needs a partner,
    // and the quote its own.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows the trailing backslashes, so they double too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

}  // namespace platform::win
