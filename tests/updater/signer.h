#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace updater {

// Signs like the update host's publishing tool: pure Ed25519 over the bytes, Base64 text.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  explicit Signer(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

  std::string PublicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }

  std::string Sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return base::EncodeBase64(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The demo key of the source tree, whose public half is the compiled-in manifest key.
inline Signer DemoSigner() {
  FILE* f = std::fopen(ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem", "r");
  if (f == nullptr) throw std::runtime_error("demo signing key not found");
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (pkey == nullptr) throw std::runtime_error("demo signing key unreadable");
  return Signer(pkey);
}

}  // namespace updater
