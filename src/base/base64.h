#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Decodes standard Base64 (RFC 4648 alphabet with "=" padding). Strict: the length must be
// a multiple of four, padding may only end the text, and the unused bits of the last
// character must be zero, so every byte string has exactly one accepted spelling. Line
// breaks (CR, LF) anywhere are skipped; any other character outside the alphabet fails.
Result<std::string> DecodeBase64(std::string_view text);

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view data);

}  // namespace base
