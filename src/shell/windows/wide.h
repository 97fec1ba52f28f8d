#pragma once

// UTF-8 (the project's texts) to and from UTF-16 (the Windows and WebView2 APIs): the
// platform module's conversions, plus WebView2's way of handing out strings.

#include <string>

#include "platform/windows/win.h"

namespace shell::win {

using platform::win::Narrow;
using platform::win::Widen;

// Takes a string the callee allocated with CoTaskMemAlloc (WebView2's LPWSTR
// out-parameters), frees it and returns it in UTF-8. Null gives "".
std::string TakeCoTaskString(LPWSTR s);

}  // namespace shell::win
