/*
 * Builds a signed release for tests: it hashes each file, lists them in a JSON manifest and hands
 * files, manifest and signature to a put callback. The two Publish overloads differ only in that
 * callback, one storing into a FakeHost, the other writing below a folder on disk. Both return the
 * manifest text that was signed.
 */
#include "support/demo_publisher.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "updater/sha256.h"

namespace test {

std::string DemoSign(std::string_view data) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(
      std::fopen(ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem", "r"), std::fclose);
  if (!f) throw std::runtime_error("demo key missing");
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the data goes through the one-shot
  // EVP_DigestSign.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
  // An Ed25519 signature is 64 bytes, which becomes 88 Base64 characters before the line break.
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::EncodeBase64(sig) + "\n";
}

namespace {

using PutFunc = std::function<void(const std::string& path, const std::string& bytes)>;

std::string publishWith(const PutFunc& put, const Publication& pub) {
  base::Json files = base::Json::array();
  for (const auto& f : pub.files) {
    base::Json e = {
        {"path", f.path}, {"size", f.content.size()}, {"sha256", updater::Sha256Hex(f.content)}};
    if (f.once) e["once"] = true;
    files.push_back(e);
    put("files/" + f.path, f.content);
  }
  base::Json m = {{"format", 1}, {"build", pub.build}, {"files", files}};
  if (!pub.deleted.empty()) m["delete"] = pub.deleted;
  if (!pub.launcher.is_null()) m["launcher"] = pub.launcher;
  // Encoded once, because the signature covers these exact bytes.
  std::string text = base::EncodeJson(m);
  put(pub.name, text);
  put(pub.name + ".sig", DemoSign(text));
  return text;
}

}  // namespace

std::string Publish(FakeHost& host, const Publication& pub) {
  return publishWith(
      [&](const std::string& path, const std::string& bytes) { host.Put(path, bytes); }, pub);
}

std::string Publish(const std::filesystem::path& root, const Publication& pub) {
  return publishWith(
      [&](const std::string& path, const std::string& bytes) {
        std::filesystem::path p = root / std::filesystem::u8path(path);
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is written out
        // when put returns; binary mode keeps the bytes as hashed.
        std::ofstream(p, std::ios::binary) << bytes;
      },
      pub);
}

}  // namespace test
