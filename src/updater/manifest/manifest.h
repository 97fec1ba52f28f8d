#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace updater {

// One file of the game client as a manifest publishes it.
struct FileEntry {
  std::string Path;    // relative to the game folder, "/" between segments, case as written
  int64_t Size = 0;    // bytes, never negative after parsing
  std::string SHA256;  // 64 hexadecimal characters; only lowercase ever matches a local hash
  bool Once = false;   // installed only when missing; an existing copy is left alone
  std::string Root;    // the normalised files root of the manifest the entry came from

  // The entry's path below a mirror's base address: Root + Path, or defaultRoot + Path
  // when the entry carries no root (a launcher build, for example).
  std::string remote(std::string_view defaultRoot) const;
};

// The launcher build that goes with a manifest. Not checked by ParseManifest.
struct LauncherInfo {
  std::string Version;  // dotted, compared with CompareVersions
  std::string Path;     // relative to the mirror base address, not under the files root
  int64_t Size = 0;
  std::string SHA256;
};

// One published state of (a part of) the game client.
struct Manifest {
  int64_t Format = 0;
  std::string Build;
  base::Time Generated;   // zero when the manifest names no time
  std::string FilesRoot;  // after parsing never empty and always ending in "/"
  std::vector<FileEntry> Files;
  std::vector<std::string> Delete;
  // Absent when null. Shared: a merged manifest points at the winning input's record.
  std::shared_ptr<const LauncherInfo> Launcher;

  // The sum of Size over Files.
  int64_t TotalSize() const;
};

// The one error of a signature that is malformed or does not match the manifest's bytes.
// ParseManifest returns this very value, so callers can recognise it with base::Is.
extern const base::Error ErrSignature;

// SHA-256 of empty input as lowercase hex; the only digest a file of size 0 may carry.
extern const std::string emptySHA256;

// Reads the manifest public key: Base64 of 32 bytes, surrounding white space ignored. An
// empty text gives an empty key (signatures are not checked) and no error.
base::Result<std::string> ParsePublicKey(std::string_view text);

// Whether a signature file holds key's Ed25519 signature of data exactly as served: its
// whole text as one signature, or any of its first four lines (key: the raw 32 bytes).
bool SignatureMatches(std::string_view data, std::string_view signatureFile, std::string_view key);

// Verifies, decodes, validates and normalises one manifest. With a non-empty key the
// signature file (Base64 of an Ed25519 signature over data exactly as served; or up to four
// such lines, any of which may match) is checked
// first, before any JSON is read, and a failure is ErrSignature itself. With an empty key
// the signature is ignored. No partial manifest comes back on error. Safe to call from
// several threads at once.
base::Result<Manifest> ParseManifest(std::string_view data, std::string_view signature,
                                     std::string_view key);

// The path rule for every path taken from a manifest or a state file: relative, "/"
// separated, canonical, no empty, "." or ".." segment, and no backslash, colon or NUL.
// Letters of any script, spaces and any length are fine.
base::Error ValidatePath(std::string_view p);

// Turns a manifest path into a path inside root, refusing one that would leave it.
// rel is UTF-8; the result uses the platform's separators.
base::Result<std::filesystem::path> SafeJoin(const std::filesystem::path& root,
                                             std::string_view rel);

// SafeJoin for many paths under one root, with the root's normal form worked out once
// (a scan joins tens of thousands of paths). Same results and errors as SafeJoin.
class SafeJoiner {
 public:
  explicit SafeJoiner(const std::filesystem::path& root);
  base::Result<std::filesystem::path> Join(std::string_view rel) const;

 private:
  std::filesystem::path root_;  // lexically normal; empty stands for "."
};

// The key under which paths that differ only in letter case are the same file.
std::string foldPath(std::string_view p);

// The downloader keeps its own files in the game folder: ".launcher/" and, beside each file
// it fetches, NAME.part and NAME.part.json. Fails, naming path, when path is one of those
// names: inside (or the same as) ".launcher", or another listed path plus ".part" or
// ".part.json". listed holds the foldPath keys of every listed path.
base::Error CheckOwnName(std::string_view path, const std::unordered_set<std::string>& listed);

}  // namespace updater
