#include "tools/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/file.h"
#include "updater/manifest/manifest.h"

namespace tools {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The newest OpenSSL error as text, for messages that would otherwise only say "failed".
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  // Empties the rest of this thread's error queue, so a later failure doesn't report a leftover
  // from this one.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Refuses to ask for a pass phrase: the tool runs in scripts, where a prompt would hang.
int noPassphrase(char*, int, int, void*) { return 0; }

constexpr size_t seedSize = 32;

}  // namespace

struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
SigningKey::~SigningKey() = default;
// A moved-from key holds a null impl_, so it may only be destroyed or assigned to.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

base::Result<SigningKey> SigningKey::Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Errorf("не удалось создать ключ: {}", opensslReason());
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return SigningKey(std::move(impl));
}

base::Result<SigningKey> SigningKey::Load(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path, 64 * 1024);
  if (!text.ok())
    return base::Wrapf(text.error(), "ключ {}: {}", base::PathToUtf8(path), text.error());
  Pkey key;
  if (text->find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
      return base::Errorf("ключ {}: не удалось прочитать PEM ({})", base::PathToUtf8(path),
                          opensslReason());
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
      return base::Errorf("ключ {}: это не ключ Ed25519", base::PathToUtf8(path));
    }
  } else {
    auto seed = base::DecodeBase64(base::TrimSpace(*text));
    if (!seed.ok() || seed->size() != seedSize) {
      return base::Errorf(
          "ключ {}: нужен закрытый ключ Ed25519 — 32 байта в Base64 (ashfen keygen) или PEM",
          base::PathToUtf8(path));
    }
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed->data()),
                                           seed->size()));
    if (!key) return base::Errorf("ключ {}: {}", base::PathToUtf8(path), opensslReason());
  }
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return SigningKey(std::move(impl));
}

std::string SigningKey::Seed() const {
  std::string out(seedSize, '\0');
  size_t n = out.size();
  EVP_PKEY_get_raw_private_key(impl_->key.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::string SigningKey::PublicKey() const {
  std::string out(32, '\0');
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(impl_->key.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

base::Result<std::string> SigningKey::Sign(std::string_view data) const {
  // Each call has its own context, so concurrent calls share only the key.
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named here.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1) {
    return base::Errorf("не удалось подписать: {}", opensslReason());
  }
  std::string sig(64, '\0');
  size_t n = sig.size();
  // Ed25519 signs in one shot, so all the data must be in memory; n goes in as capacity and
  // returns as length.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Errorf("не удалось подписать: {}", opensslReason());
  }
  sig.resize(n);
  return sig;
}

base::Result<std::string> SignatureFile(const SigningKey& key, std::string_view data) {
  auto sig = key.Sign(data);
  if (!sig.ok()) return sig.error();
  // 64 signature bytes become 88 Base64 characters, 89 with the line break.
  return base::EncodeBase64(*sig) + "\n";
}

base::Error WriteSignedManifest(const std::filesystem::path& manifest, std::string_view text,
                                std::string_view sigFile, std::string_view publicKey) {
  std::filesystem::path sigPath = manifest;
  sigPath += ".sig";
  auto old = platform::ReadFile(sigPath, 4096);
  auto current = platform::ReadFile(manifest);
  // The old signature file need not be the one the manifest on disk was published with: a
  // publication stopped between its first two steps leaves the new signature in front of a
  // manifest it does not match. Only the lines that verify what is on disk now are kept.
  std::vector<std::string> lines, vouching;
  std::string_view rest = old.ok() ? std::string_view(*old) : std::string_view();
  while (!rest.empty() && lines.size() < 3) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line == base::TrimSpace(sigFile)) continue;
    lines.emplace_back(line);
    if (current.ok() && updater::SignatureMatches(*current, line, publicKey)) {
      vouching.emplace_back(line);
    }
  }
  const std::vector<std::string>& kept = vouching.empty() ? lines : vouching;
  // Without an old signature the new one goes first as it is: a signature without its
  // manifest harms no one, a manifest without its signature is refused.
  std::string first(sigFile);
  for (const auto& line : kept) first += line + "\n";
  if (auto err = platform::WriteFileDurable(sigPath, first); !err.ok()) return err;
  if (auto err = platform::WriteFileDurable(manifest, text); !err.ok()) return err;
  if (kept.empty()) return base::Error();
  return platform::WriteFileDurable(sigPath, sigFile);
}

}  // namespace tools
