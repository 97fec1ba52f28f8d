#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"
#include "updater/transfer/download_internal.h"

namespace updater::testing {

// Bytes that differ at every offset, so a chunk written at the wrong place shows in the hash.
inline std::string Pattern(int64_t n, uint32_t seed = 1) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline FileEntry Entry(std::string_view path, const std::string& data) {
  FileEntry e;
  e.Path = std::string(path);
  e.Size = static_cast<int64_t>(data.size());
  e.SHA256 = Sha256Hex(data);
  return e;
}

inline FileEntry Entry(std::string_view path, int64_t size, std::string sha) {
  FileEntry e;
  e.Path = std::string(path);
  e.Size = size;
  e.SHA256 = std::move(sha);
  return e;
}

// A part file and record below dir as an interrupted run leaves them, with the given chunks
// done; sha empty: the data's own.
inline void LeaveParts(const test::TempDir& dir, std::string_view rel, const std::string& data,
                       std::vector<bool> done, std::string sha = "", int64_t chunk = 1 << 20,
                       int64_t partSize = -1) {
  std::string part(static_cast<size_t>(partSize < 0 ? data.size() : partSize), '\0');
  for (size_t i = 0; i < done.size(); ++i) {
    if (!done[i]) continue;
    const size_t off = i * static_cast<size_t>(chunk);
    part.replace(off, std::min<size_t>(chunk, data.size() - off), data, off, chunk);
  }
  dir.Write(std::string(rel) + ".part", part);
  partMeta pm{static_cast<int64_t>(data.size()), sha.empty() ? Sha256Hex(data) : sha, chunk,
              std::move(done)};
  dir.Write(std::string(rel) + ".part.json", base::EncodeJson(toJson(pm)));
}

// Faults of the fake host, one kind each.
using Fault = test::FakeHost::Fault;
inline Fault Plain() { return Fault(); }
inline Fault Status(int status) {
  Fault f;
  f.status = status;
  return f;
}
inline Fault IgnoreRange() {
  Fault f;
  f.ignoreRange = true;
  return f;
}
inline Fault StallBeforeHeaders() {
  Fault f;
  f.stallBeforeHeaders = true;
  return f;
}
inline Fault StallAfter(int64_t n) {
  Fault f;
  f.stallAfter = n;
  return f;
}
inline Fault CloseAfter(int64_t n, bool omitLength = false) {
  Fault f;
  f.closeAfter = n;
  f.omitLength = omitLength;
  return f;
}
inline Fault DeclaredLength(int64_t n) {
  Fault f;
  f.declaredLength = n;
  return f;
}
inline Fault ExtraBytes(int64_t n) {
  Fault f;
  f.extraBytes = n;
  return f;
}

}  // namespace updater::testing
