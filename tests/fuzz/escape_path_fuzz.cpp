// escapePath: the address path holds only characters that are safe in an address, and
// decoding it gives the manifest path back byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/transfer/mirrors.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  std::string e = updater::escapePath(p);
  std::string back;
  for (size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=@/").find(c) != std::string_view::npos;
    if (plain) {
      back += c;
      continue;
    }
    fuzz::check(c == '%' && i + 2 < e.size(), "only escapes besides the plain characters");
    int hi = hexValue(e[i + 1]), lo = hexValue(e[i + 2]);
    fuzz::check(hi >= 0 && lo >= 0, "escapes are two uppercase hexadecimal digits");
    back += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  fuzz::check(back == p, "decoding the address path gives the manifest path back");
  return 0;
}
