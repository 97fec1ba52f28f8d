#include "updater/hash_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "updater/sha256.h"

namespace updater {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr int64_t hashBufferSize = 1 << 20;

// Reads what can be read: entries that are not objects are skipped, fields of the wrong
// type keep their zero value (and then never match a real file). A game folder has tens of
// thousands of files, so the document is read into a sorted map rather than the
// order-keeping kind, whose key lookups would make loading quadratic.
CacheFiles decodeFiles(std::string_view data) {
  CacheFiles files;
  auto doc = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return files;
  auto obj = doc.find("files");
  if (obj == doc.end() || !obj->is_object()) return files;
  auto int64At = [](const nlohmann::json& v, const char* key) -> int64_t {
    auto it = v.find(key);
    if (it == v.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      return static_cast<int64_t>(it->get<uint64_t>());
    }
    return 0;
  };
  for (auto& [key, v] : obj->items()) {
    if (!v.is_object()) continue;
    cacheEntry e;
    e.Size = int64At(v, "s");
    e.ModTime = int64At(v, "m");
    if (auto h = v.find("h"); h != v.end() && h->is_string()) e.SHA256 = h->get<std::string>();
    files.emplace(key, std::move(e));
  }
  return files;
}

// A text byte that the JSON encoder writes as it is: printable ASCII other than the quote,
// the backslash and the three characters it escapes for safe embedding.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Reads the file exactly as Save writes it, without building a document: about ten times
// faster than the general decoder, and with no memory beyond the entries themselves. Any
// other form, valid or not (white space, escapes, another member order, keys out of order),
// makes it give up, and the general decoder has the last word.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view s) : s_(s) {}

  bool Read(CacheFiles& files) {
    if (!literal(R"({"files":{)")) return false;
    if (literal("}}")) return i_ == s_.size();
    std::string key;
    for (;;) {
      cacheEntry e;
      if (!text(key) || (!files.empty() && key <= files.rbegin()->first)) return false;
      if (!literal(R"(:{"s":)") || !integer(e.Size) || !literal(R"(,"m":)") ||
          !integer(e.ModTime) || !literal(R"(,"h":)") || !text(e.SHA256) || !literal("}")) {
        return false;
      }
      files.emplace_hint(files.end(), key, std::move(e));
      if (literal(",")) continue;
      return literal("}}") && i_ == s_.size();
    }
  }

 private:
  bool literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  // A string of plain bytes and valid UTF-8 (but for the two separators the encoder escapes).
  bool text(std::string& out) {
    if (!literal("\"")) return false;
    static const auto plain = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = plainByte(static_cast<unsigned char>(c));
      return t;
    }();
    const size_t start = i_, end = s_.size();
    const char* p = s_.data();
    size_t i = i_;
    while (i < end && p[i] != '"') {
      auto c = static_cast<unsigned char>(p[i]);
      if (plain[c]) {
        ++i;
        continue;
      }
      if (c < 0x80) return false;
      char32_t cp = 0;
      size_t n = base::DecodeUtf8(s_, i, cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) return false;
      i += n;
    }
    if (i == end) return false;
    out.assign(p + start, i - start);
    i_ = i + 1;
    return true;
  }

  // A decimal integer in its one JSON form (no leading zeros, no "-0") that fits 64 bits.
  bool integer(int64_t& out) {
    const char* first = s_.data() + i_;
    const char* last = s_.data() + s_.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || p == first) return false;
    std::string_view digits(first, static_cast<size_t>(p - first));
    const bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || negative))) return false;
    i_ += static_cast<size_t>(p - first);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void appendText(std::string& out, const std::string& s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return plainByte(static_cast<unsigned char>(c)); })) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += base::EncodeJson(Json(s));
  }
}

// The cache file: compact, keys in ascending byte order, each entry's members in the order
// s, m, h; texts escaped as the launcher's JSON encoder escapes them.
std::string encodeFiles(const CacheFiles& files) {
  std::string out;
  out.reserve(files.size() * 128 + 16);
  out += R"({"files":{)";
  bool first = true;
  for (const auto& [key, e] : files) {
    if (!first) out += ',';
    first = false;
    appendText(out, key);
    out += R"(:{"s":)";
    out += fmt::format_int(e.Size).str();
    out += R"(,"m":)";
    out += fmt::format_int(e.ModTime).str();
    out += R"(,"h":)";
    appendText(out, e.SHA256);
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace

HashCache::HashCache(HashCache&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lock(other.mu_);
  files_ = std::move(other.files_);
  changes_ = other.changes_;
  savedChanges_ = other.savedChanges_;
}

HashCache LoadCache(const fs::path& gameDir) {
  fs::path path = gameDir / ".launcher" / "cache.json";
  auto data = platform::ReadFile(path);
  if (!data.ok()) return HashCache(path, {});
  CacheFiles files;
  if (CanonicalReader(*data).Read(files)) {
    HashCache cache(path, std::move(files));
    cache.savedChanges_ = 0;  // the file says exactly this
    return cache;
  }
  return HashCache(path, decodeFiles(*data));
}

Error HashCache::Save() {
  // Held from the encoding to the rename, so overlapping saves land in the order they
  // encoded.
  std::lock_guard saving(saveMu_);
  std::string data;
  int64_t encoded = 0;
  {
    std::lock_guard lock(mu_);
    if (changes_ == savedChanges_) return Error();
    encoded = changes_;
    data = encodeFiles(files_);
  }
  if (Error err = platform::MakeDirs(path_.parent_path()); !err.ok()) return err;
  // Trusted without a second look at the files, so it must survive a power cut whole.
  if (Error err = platform::WriteFileDurable(path_, data); !err.ok()) return err;
  std::lock_guard lock(mu_);
  savedChanges_ = encoded;
  return Error();
}

bool HashCache::RememberedSinceSave() const {
  std::lock_guard lock(mu_);
  return changes_ > std::max<int64_t>(savedChanges_, 0);
}

std::pair<std::string, bool> HashCache::lookup(std::string_view key,
                                               const platform::FileInfo& info) {
  std::lock_guard lock(mu_);
  auto it = files_.find(key);
  if (it == files_.end() || it->second.Size != info.size || it->second.ModTime != info.modTimeNs) {
    return {std::string(), false};
  }
  return {it->second.SHA256, true};
}

std::optional<bool> HashCache::Matches(std::string_view key, const platform::FileInfo& info,
                                       std::string_view want) {
  std::lock_guard lock(mu_);
  auto it = files_.find(key);
  if (it == files_.end() || it->second.Size != info.size || it->second.ModTime != info.modTimeNs) {
    return std::nullopt;
  }
  return it->second.SHA256 == want;
}

void HashCache::Remember(std::string_view key, const fs::path& full, std::string hash) {
  auto info = platform::Stat(full);
  if (!info.ok()) return;
  Remember(key, *info, std::move(hash));
}

void HashCache::Remember(std::string_view key, const platform::FileInfo& info, std::string hash) {
  cacheEntry e{info.size, info.modTimeNs, std::move(hash)};
  std::lock_guard lock(mu_);
  auto it = files_.find(key);
  if (it == files_.end()) {
    files_.emplace(std::string(key), std::move(e));
  } else if (it->second.Size != e.Size || it->second.ModTime != e.ModTime ||
             it->second.SHA256 != e.SHA256) {
    it->second = std::move(e);
  } else {
    return;  // the file already says this
  }
  ++changes_;
}

CacheFiles HashCache::Snapshot() const {
  std::lock_guard lock(mu_);
  return files_;
}

HashBuffer::HashBuffer() : buf_(std::make_unique_for_overwrite<char[]>(hashBufferSize)) {}

int64_t HashBuffer::size() const { return hashBufferSize; }

base::Result<std::string> HashFile(const base::Context& ctx, const fs::path& path,
                                   const std::function<void(int64_t)>& onRead) {
  HashBuffer buf;
  return HashFile(ctx, path, onRead, buf);
}

base::Result<std::string> HashFile(const base::Context& ctx, const fs::path& path,
                                   const std::function<void(int64_t)>& onRead, HashBuffer& buffer) {
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) return file.error();
  char* buf = buffer.data();
  Sha256 sum;
  for (int64_t offset = 0;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    auto n = file->ReadAt(buf, hashBufferSize, offset);
    if (!n.ok()) return n.error();
    if (*n == 0) return sum.HexDigest();
    sum.Update(buf, static_cast<size_t>(*n));
    offset += *n;
    if (onRead) onRead(*n);
  }
}

}  // namespace updater
