#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// A text in double quotes with quotes, backslashes, control characters and invalid UTF-8
// escaped, the way messages show file and manifest names.
std::string Quote(std::string_view s);

// Text from outside (manifest paths, news, error texts) made safe for a terminal: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become visible escapes ("\x1b",
// "\u009b"), so a hostile host cannot move the cursor or rewrite the screen. Line breaks
// and tabs stay when keepLines is set (multi-line error texts, the log).
std::string Printable(std::string_view text, bool keepLines = false);

// A list in its plain text form: the entries separated by single blanks inside brackets,
// as in "[a b c]".
std::string ListText(const std::vector<std::string>& items);

// Trims ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// ASCII-only lower case; other bytes pass unchanged.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace base
