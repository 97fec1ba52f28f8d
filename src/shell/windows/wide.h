#pragma once

// UTF-8 (the project's texts) to and from UTF-16 (the Windows and WebView2 APIs).

#include <windows.h>

#include <string>
#include <string_view>

namespace shell::win {

// Invalid input turns into U+FFFD rather than failing: these texts are shown or compared,
// never used to name files that must round-trip.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// Takes a string the callee allocated with CoTaskMemAlloc (WebView2's LPWSTR
// out-parameters), frees it and returns it in UTF-8. Null gives "".
std::string TakeCoTaskString(LPWSTR s);

}  // namespace shell::win
