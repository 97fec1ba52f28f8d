#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tools {

// An Ed25519 private key for signing manifests (pure Ed25519: no pre-hashing, no context),
// over OpenSSL. Move-only; Sign may be called from several threads at once.
class SigningKey {
 public:
  // A fresh key from the system's random source.
  static base::Result<SigningKey> Generate();
  // Reads a key file: the 32-byte seed in standard Base64 on one line (what keygen writes),
  // or an Ed25519 private key in PEM (PKCS#8, unencrypted). Errors name the file.
  static base::Result<SigningKey> Load(const std::filesystem::path& path);

  // The 32-byte seed, the form keygen writes.
  std::string Seed() const;
  // The 32-byte public key; EncodeBase64 gives the 44 characters the launcher is built with.
  std::string PublicKey() const;
  // The 64-byte signature of data.
  base::Result<std::string> Sign(std::string_view data) const;

  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The content of a ".sig" file for data: the Base64 signature and a line break.
base::Result<std::string> SignatureFile(const SigningKey& key, std::string_view data);

// Writes a manifest and its signature file (sigFile, what SignatureFile gives) so that the
// pair on disk verifies at every moment, however the writing ends: first the signature file
// gets the new signature in front of the ones that vouch for the manifest now there (or
// alone, when there are none), then the manifest is replaced, then the signature file keeps
// the new signature alone. Each step is flushed to the disk and goes through a rename
// (platform::WriteFileDurable). publicKey (raw) is the signing key's: the old signatures
// kept are those that verify the manifest on disk with it; when none does (a manifest
// signed with another key, or none there), every old line is kept, up to three.
base::Error WriteSignedManifest(const std::filesystem::path& manifest, std::string_view text,
                                std::string_view sigFile, std::string_view publicKey);

}  // namespace tools
