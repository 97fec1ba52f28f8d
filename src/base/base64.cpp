/*
 * Converts between raw bytes and standard padded base64 text, both ways through one alphabet, from
 * which the reverse table is built at compile time. Decoding drops line breaks, then accepts just
 * one spelling of each byte string and returns an error for anything else; encoding cannot fail
 * and adds no line breaks. Empty input gives empty output in both directions.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, since 0 is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto table = decodeTable();

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0)
    return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Elsewhere '=' looks up as -1, so "QQ=A" is rejected at index 2.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t d = table[static_cast<unsigned char>(clean[i + static_cast<size_t>(k)])];
      if (d < 0) {
        return Errorf("illegal base64 data at input byte {}", i + static_cast<size_t>(k));
      }
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    // Two characters carry 12 bits but yield one byte, so the low four must be zero: "QQ==" gives
    // 0x410000 and decodes to "A", while "QR==" gives 0x411000 and fails.
    if (pad == 2 && (v & 0xFFFF) != 0)
      return Error::New("illegal base64 data: non-zero padding bits");
    if (pad == 1 && (v & 0xFF) != 0)
      return Error::New("illegal base64 data: non-zero padding bits");
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the unsigned char step, bytes from 0x80 up could sign-extend and overwrite their
    // neighbours' bits.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int k = 0; k < 4; ++k) out += alphabet[(v >> (18 - 6 * k)) & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace base
