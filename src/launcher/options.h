#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// The launcher's command line.
struct Options {
  bool updated = false;  // started by a finished self-update
  int64_t waitPid = 0;   // previous launcher process to wait for; 0 or less: none
};

// Reads options from the arguments after the program name. Each option takes one or two
// dashes; "updated" stands alone or takes "=value"; "wait-pid" takes "=value" or the next
// argument, in decimal or with a 0x, 0o, 0b (or leading 0) prefix. Parsing stops silently
// at the first non-option, at "--", at an unknown option (help included) and at a
// malformed value; what was read before stays, the rest keeps its default.
Options ParseOptions(const std::vector<std::string>& args);

}  // namespace launcher
