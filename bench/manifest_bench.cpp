// ParseManifest on a large signed manifest beside Python's json module on the same file.
// (Scan and the hash cache file are in scan_bench.)
//
//   manifest_bench [--entries=50000] [--runs=5]

#include <fmt/core.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "bench_util.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace fs = std::filesystem;

namespace {

// Times updater::ParseManifest on a generated manifest held in memory, with a public key and with
// an empty one, next to the bare JSON decoder and, where python3 is found, Python's json.load. A
// throwaway Ed25519 key signs the exact bytes that makeManifest produced, and the same bytes go to
// a scratch file for Python to read. Each case is a callable that bench::Measure runs and that
// tells by its bool whether the run succeeded; the rows end up in one table.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
  std::string pub;  // raw 32 bytes
};

KeyPair newKey() {
  KeyPair k;
  k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k.key) return k;
  // In and out: the buffer's capacity going in, the length written coming out. A raw Ed25519
  // public key is 32 bytes.
  size_t n = 32;
  k.pub.resize(n);
  EVP_PKEY_get_raw_public_key(k.key.get(), reinterpret_cast<unsigned char*>(k.pub.data()), &n);
  return k;
}

// Base64 of the pure Ed25519 signature with a line break, as the host publishes it.
std::string sign(const KeyPair& k, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // one-shot EVP_DigestSign is used: the plain algorithm can't be fed piece by piece.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  return base::EncodeBase64(sig) + "\n";
}

// A manifest of n entries shaped like a game client's: nested folders, a few names in
// Cyrillic (the case fold has to handle them), a few once-files.
std::string makeManifest(int64_t n) {
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b),
                 R"({{"format":1,"build":"bench-build","generated":"2024-05-01T12:00:00Z",)"
                 R"("files_root":"files/","files":[)");
  // State of a xorshift generator. It must start non-zero, as zero would stay zero; the fixed
  // start makes the manifest for a given n identical in every run.
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // One entry in ten gets a Cyrillic path. The index in the name keeps paths distinct: 1007
    // gives data/Локаль/Звуки/001/звук_001007.ogg, 1000 gives
    // data/Part01/Textures/001/tex_001000.blp.
    std::string path =
        i % 10 == 7
            ? fmt::format("data/Локаль/Звуки/{:03}/звук_{:06}.ogg", i / 1000, i)
            : fmt::format("data/Part{:02}/Textures/{:03}/tex_{:06}.blp", i % 37, i / 1000, i);
    std::string hash = updater::Sha256Hex(std::to_string(x));
    // The comma goes before every entry but the first, so none trails the last. Sizes stay below
    // 50,000,000, and 50,000 entries hold 100 once-files.
    fmt::format_to(std::back_inserter(b), R"({}{{"path":"{}","size":{},"sha256":"{}"{}}})",
                   i ? "," : "", path, x % 50'000'000, hash, i % 500 == 0 ? R"(,"once":true)" : "");
  }
  fmt::format_to(std::back_inserter(b), R"(],"delete":["data/old.bin"]}})");
  return fmt::to_string(b);
}

void manifestTable(const bench::ScratchDir& dir, int64_t n, int runs) {
  KeyPair key = newKey();
  if (!key.key) {
    fmt::print(stderr, "cannot make an Ed25519 key\n");
    std::exit(1);
  }
  const std::string data = makeManifest(n);
  const std::string sig = sign(key, data);
  const fs::path file = dir.path() / "manifest.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << data;

  // Takes a key and returns the callable to measure. The view k is copied because this parameter
  // is gone by the time the callable runs; data, sig and the bytes behind k must outlive it.
  auto parse = [&](std::string_view k) {
    return [&, k] {
      auto m = updater::ParseManifest(data, sig, k);
      if (!m.ok()) {
        fmt::print(stderr, "ParseManifest: {}\n", m.error().text());
        return false;
      }
      // A parse that succeeds but yields another number of entries counts as a failed run.
      return static_cast<int64_t>(m->Files.size()) == n;
    };
  };
  std::vector<bench::Row> rows;
  const double w = static_cast<double>(n);
  rows.push_back({"ParseManifest, signed", bench::Measure(runs, parse(key.pub)), w,
                  "from memory; signature checked"});
  rows.push_back({"ParseManifest, no key", bench::Measure(runs, parse("")), w, ""});
  rows.push_back({"base::ParseJson only",
                  bench::Measure(runs, [&] { return base::ParseJson(data).ok(); }), w,
                  "the JSON decoding inside"});
  if (bench::HaveProgram("python3")) {
    // Python's own clock around json.load, and the whole program as a peer would run it.
    bench::Samples inside;
    auto whole = bench::Measure(runs, [&] {
      auto r = bench::Run({"python3", "-c",
                           "import json,sys,time\n"
                           "t=time.perf_counter(); json.load(open(sys.argv[1]))\n"
                           "print(time.perf_counter()-t)",
                           file.string()},
                          true);
      // Checked before the output is read, since std::stod throws when it finds no number.
      if (r.status != 0) return false;
      inside.seconds.push_back(std::stod(r.out));
      return true;
    });
    rows.push_back({"python3 json.load", inside, w, "its own clock, file read included"});
    auto cmd = bench::Measure(runs, [&] {
      return bench::Run(
                 {"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file.string()})
                 .status == 0;
    });
    rows.push_back({"python3 -c '...json.load...'", cmd, w, "whole program, start-up included"});
  }
  bench::PrintTable(fmt::format("Parsing a manifest of {} entries ({:.1f} MiB), Ed25519-signed", n,
                                bench::MiB(static_cast<int64_t>(data.size()))),
                    "entries", rows);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const int64_t entries = flags.Int("entries", 50'000);
  // Zero or a negative --runs still gives one run.
  const int runs = static_cast<int>(std::max<int64_t>(1, flags.Int("runs", 5)));
  for (const auto& f : flags.Unused()) fmt::print(stderr, "manifest_bench: unknown flag --{}\n", f);

  bench::ScratchDir dir;
  manifestTable(dir, entries, runs);
  return 0;
}
