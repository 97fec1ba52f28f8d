#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace updater {

// Streaming SHA-256 over OpenSSL. Move-only; one instance per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t n);
  // The digest as 64 lowercase hexadecimal characters; ends the stream.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of data as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view data);

}  // namespace updater
