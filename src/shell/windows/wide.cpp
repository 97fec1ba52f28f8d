/*
 * Copies a COM string into UTF-8 first, then frees the original.
 */
#include "shell/windows/wide.h"

#include <objbase.h>

namespace shell::win {

std::string TakeCoTaskString(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  CoTaskMemFree(s);
  return out;
}

}  // namespace shell::win
