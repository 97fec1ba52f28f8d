#include "updater/manifest/manifest.h"

#include <openssl/evp.h>

#include <unordered_set>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "updater/sha256.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

const Error ErrSignature = Error::New("подпись манифеста неверна — файл изменён или подменён");

const std::string emptySHA256 = Sha256Hex("");

namespace {

constexpr int64_t supportedFormat = 1;
constexpr std::string_view defaultFilesRoot = "files/";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Pure Ed25519 over the bytes exactly as served: no pre-hash, no context string.
bool verifyEd25519(std::string_view data, std::string_view sig, std::string_view key) {
  if (sig.size() != 64 || key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Reads a manifest document field by field. A value of the wrong type anywhere makes the
// whole document invalid, so a half-understood manifest is never acted on.
class reader {
 public:
  Error Read(const Json& doc, Manifest& m) {
    if (doc.is_null()) return Error();
    if (!doc.is_object()) return Error::New("the document is not a JSON object");
    field(doc, "format", m.Format, "");
    field(doc, "build", m.Build, "");
    field(doc, "files_root", m.FilesRoot, "");
    if (const Json* g = base::FindKey(doc, "generated"); g != nullptr && !g->is_null()) {
      if (!g->is_string()) {
        fail("generated", "a string");
      } else if (auto t = base::ParseRFC3339(g->get_ref<const std::string&>()); t.ok()) {
        m.Generated = *t;
      } else if (err_.ok()) {
        err_ = t.error();
      }
    }
    if (const Json* files = base::FindKey(doc, "files"); files != nullptr && !files->is_null()) {
      if (!files->is_array()) {
        fail("files", "an array");
      } else {
        m.Files.resize(files->size());
        for (size_t i = 0; i < files->size(); ++i) readEntry((*files)[i], i, m.Files[i]);
      }
    }
    if (const Json* del = base::FindKey(doc, "delete"); del != nullptr && !del->is_null()) {
      if (!del->is_array()) {
        fail("delete", "an array");
      } else {
        m.Delete.resize(del->size());
        for (size_t i = 0; i < del->size(); ++i) {
          const Json& v = (*del)[i];
          if (v.is_string()) {
            m.Delete[i] = v.get<std::string>();
          } else if (!v.is_null()) {
            fail(fmt::format("delete[{}]", i), "a string");
          }
        }
      }
    }
    if (const Json* l = base::FindKey(doc, "launcher"); l != nullptr && !l->is_null()) {
      if (!l->is_object()) {
        fail("launcher", "an object");
      } else {
        auto info = std::make_shared<LauncherInfo>();
        field(*l, "version", info->Version, "launcher.");
        field(*l, "path", info->Path, "launcher.");
        field(*l, "size", info->Size, "launcher.");
        field(*l, "sha256", info->SHA256, "launcher.");
        m.Launcher = std::move(info);
      }
    }
    return err_;
  }

 private:
  void readEntry(const Json& v, size_t i, FileEntry& e) {
    if (v.is_null()) return;
    std::string where = fmt::format("files[{}].", i);
    if (!v.is_object()) {
      fail(fmt::format("files[{}]", i), "an object");
      return;
    }
    field(v, "path", e.Path, where);
    field(v, "size", e.Size, where);
    field(v, "sha256", e.SHA256, where);
    field(v, "once", e.Once, where);
  }

  template <class T>
  void field(const Json& obj, std::string_view key, T& out, std::string_view where) {
    if (base::ReadField(obj, key, out)) return;
    if constexpr (std::is_same_v<T, int64_t>) {
      fail(fmt::format("{}{}", where, key), "a whole number within 64 bits");
    } else if constexpr (std::is_same_v<T, bool>) {
      fail(fmt::format("{}{}", where, key), "true or false");
    } else {
      fail(fmt::format("{}{}", where, key), "a string");
    }
  }

  void fail(std::string_view name, std::string_view want) {
    if (err_.ok()) err_ = base::Errorf("{} must be {}", name, want);
  }

  Error err_;  // the first problem found
};

Error badPath(std::string_view p) {
  return base::Errorf("недопустимый путь в манифесте: {}", base::Quote(p));
}

}  // namespace

std::string FileEntry::remote(std::string_view defaultRoot) const {
  std::string out(Root.empty() ? defaultRoot : std::string_view(Root));
  out += Path;
  return out;
}

int64_t Manifest::TotalSize() const {
  int64_t total = 0;
  for (const auto& f : Files) total += f.Size;
  return total;
}

base::Result<std::string> ParsePublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::string();
  auto key = base::DecodeBase64(text);
  if (!key.ok() || key->size() != 32) return Error::New("некорректный публичный ключ");
  return *key;
}

bool SignatureMatches(std::string_view data, std::string_view signatureFile, std::string_view key) {
  // A signature file may carry several signatures, one a line: while a publication
  // replaces a manifest, its file holds the new signature and the old one, so the pair on
  // the host verifies at every moment.
  // The whole text comes first: one signature may be broken over lines.
  auto whole = base::DecodeBase64(base::TrimSpace(signatureFile));
  if (whole.ok() && verifyEd25519(data, *whole, key)) return true;
  int lines = 0;
  std::string_view rest = signatureFile;
  while (!rest.empty() && lines < 4) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    ++lines;
    auto sig = base::DecodeBase64(line);
    if (sig.ok() && verifyEd25519(data, *sig, key)) return true;
  }
  return false;
}

base::Result<Manifest> ParseManifest(std::string_view data, std::string_view signature,
                                     std::string_view key) {
  if (!key.empty() && !SignatureMatches(data, signature, key)) return ErrSignature;

  Manifest m;
  {
    Error err;
    if (base::HasPrefix(data, "\xEF\xBB\xBF")) {
      err = Error::New("invalid JSON: byte order mark before the document");
    } else if (auto doc = base::ParseJson(data); !doc.ok()) {
      err = doc.error();
    } else {
      err = reader().Read(*doc, m);
    }
    if (!err.ok()) return base::Wrapf(err, "манифест повреждён: {}", err);
  }

  if (m.Format != supportedFormat) {
    return base::Errorf("неподдерживаемый формат манифеста {} (нужен {}) — обновите лаунчер",
                        m.Format, supportedFormat);
  }

  if (m.FilesRoot.empty()) m.FilesRoot = defaultFilesRoot;
  if (!base::HasSuffix(m.FilesRoot, "/")) m.FilesRoot += '/';
  if (Error err = ValidatePath(std::string_view(m.FilesRoot).substr(0, m.FilesRoot.size() - 1));
      !err.ok()) {
    return err;
  }

  std::unordered_set<std::string> seen;
  seen.reserve(m.Files.size());
  for (auto& e : m.Files) {
    e.Root = m.FilesRoot;
    if (Error err = ValidatePath(e.Path); !err.ok()) return err;
    if (!seen.insert(foldPath(e.Path)).second) {
      return base::Errorf("файл {} указан в манифесте дважды", base::Quote(e.Path));
    }
    if (e.Size < 0 || e.SHA256.size() != 64) {
      return base::Errorf("некорректная запись манифеста: {}", base::Quote(e.Path));
    }
  }

  // Only once every path is known: a part file's name may come before its file's.
  for (const auto& e : m.Files) {
    if (Error err = CheckOwnName(e.Path, seen); !err.ok()) return err;
  }

  for (const auto& d : m.Delete) {
    if (Error err = ValidatePath(d); !err.ok()) return err;
    if (Error err = CheckOwnName(d, {}); !err.ok()) return err;
  }
  return m;
}

Error ValidatePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return badPath(p);
  for (char c : p) {
    if (c == '\\' || c == ':' || c == '\0') return badPath(p);
  }
  // With no leading "/", a path is canonical exactly when no segment is empty (doubled or
  // trailing "/"), "." or ".."; the last two are refused even where canonical, so one
  // segment check covers both rules.
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return badPath(p);
    if (end == std::string_view::npos) return Error();
    start = end + 1;
  }
}

base::Result<fs::path> SafeJoin(const fs::path& root, std::string_view rel) {
  if (Error err = ValidatePath(rel); !err.ok()) return err;
  fs::path relPath = base::PathFromUtf8(rel);
  relPath.make_preferred();
  fs::path joined = (root / relPath).lexically_normal();
  // The path rule already keeps ".." out; this is the last guard before the disk, for
  // anything the rule and the platform's own path syntax might disagree on.
  fs::path back = joined.lexically_relative(root.lexically_normal());
  if (back.empty() || *back.begin() == "..") {
    return base::Errorf("путь {} выходит за папку игры", base::Quote(rel));
  }
  return joined;
}

SafeJoiner::SafeJoiner(const fs::path& root) : root_(root.lexically_normal()) {
  if (root_ == ".") root_.clear();
}

base::Result<fs::path> SafeJoiner::Join(std::string_view rel) const {
  if (Error err = ValidatePath(rel); !err.ok()) return err;
  // A path that passed the rule has no "", "." or ".." segment, so joining it to a normal
  // root gives a normal path inside the root: what SafeJoin's lexical checks would confirm.
  fs::path relPath = base::PathFromUtf8(rel);
  relPath.make_preferred();
  if (root_.empty()) return relPath;
  return root_ / relPath;
}

std::string foldPath(std::string_view p) { return base::LowerUnicode(p); }

Error CheckOwnName(std::string_view path, const std::unordered_set<std::string>& listed) {
  constexpr std::string_view stateDir = ".launcher";
  std::string folded = foldPath(path);
  std::string_view f = folded;
  if (f == stateDir || (base::HasPrefix(f, stateDir) && f[stateDir.size()] == '/')) {
    return base::Errorf("путь {} в манифесте занят папкой состояния лаунчера {}", base::Quote(path),
                        stateDir);
  }
  for (std::string_view suffix : {std::string_view(".part"), std::string_view(".part.json")}) {
    if (!base::HasSuffix(f, suffix)) continue;
    std::string_view owner = f.substr(0, f.size() - suffix.size());
    if (!listed.contains(std::string(owner))) continue;
    // The owner as written, unless folding changed the length of the name.
    std::string_view shown = owner;
    if (path.size() == f.size()) shown = path.substr(0, owner.size());
    return base::Errorf("путь {} в манифесте совпадает с именем служебного файла загрузки для {}",
                        base::Quote(path), base::Quote(shown));
  }
  return Error();
}

}  // namespace updater
