#pragma once

// Windows hands a program one command line, and the program splits it into arguments itself,
// nearly always by the rules of CommandLineToArgvW (the C runtime uses the same ones). These
// build a line that splits back into exactly the arguments given. Internal to
// src/platform/windows; free of <windows.h> so tests can check it directly.

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// One argument after the program name: unchanged when it needs nothing, otherwise in double
// quotes with inner quotes escaped and the backslashes before a quote doubled.
std::string QuoteArg(std::string_view arg);

// The whole line: the program in quotes (the first word is split by simpler rules that know
// no escapes, and a path can't hold a quote), then each argument quoted as needed.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::win
