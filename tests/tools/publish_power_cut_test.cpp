// A power cut at every step of a publish over an earlier one: whatever the disk keeps, every
// manifest on the host (with its signature, when signed) is a complete one whose files, and
// the block maps it makes launchers look for, the host holds byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "tools/publish.h"
#include "tools/signing.h"
#include "updater/delta/block_map.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Makes tmp/client hold exactly files.
void writeClient(const test::TempDir& tmp, const Files& files) {
  fs::remove_all(tmp / "client");
  for (const auto& [rel, bytes] : files) tmp.Write("client/" + rel, bytes);
}

// The digests of a disk's contents, computed once per content: the disks share them.
class Digests {
 public:
  const std::string& of(const std::shared_ptr<const std::string>& bytes) {
    auto [it, fresh] = byContent_.try_emplace(bytes.get());
    if (fresh) {
      kept_.push_back(bytes);
      it->second = updater::Sha256Hex(*bytes);
    }
    return it->second;
  }

 private:
  std::map<const std::string*, std::string> byContent_;
  std::vector<std::shared_ptr<const std::string>> kept_;
};

// What is wrong with the manifest at name on disk, or "" when it is whole and verifies and
// the host holds all it names. allowed are the complete texts it may have.
std::string manifestProblems(const test::PowerCut::Disk& disk, const std::string& name,
                             const std::string& key, const std::set<std::string>& allowed,
                             Digests& digests) {
  const std::string& text = *disk.files.at(name).bytes;
  std::string sig;
  if (!key.empty()) {
    auto s = disk.files.find(name + ".sig");
    if (s == disk.files.end() || s->second.bytes == nullptr) return name + ": no signature";
    sig = *s->second.bytes;
  }
  auto m = updater::ParseManifest(text, sig, key);
  if (!m.ok()) return name + " is refused: " + m.error().text();
  if (!allowed.count(text)) return name + " is none of the manifests published";
  std::string out;
  for (const auto& e : m->Files) {
    const std::string at = e.remote(m->FilesRoot);
    auto f = disk.files.find(at);
    if (f == disk.files.end() || f->second.bytes == nullptr) {
      out += " missing " + at;
    } else if (static_cast<int64_t>(f->second.bytes->size()) != e.Size ||
               digests.of(f->second.bytes) != e.SHA256) {
      out += " wrong " + at;
    }
    if (e.Size < updater::blockMapMinSize) continue;
    auto map = disk.files.find(updater::BlockMapPath(e.SHA256));
    if (map == disk.files.end() || map->second.bytes == nullptr) {
      out += " no block map for " + at;
      continue;
    }
    auto parsed = updater::ParseBlockMap(*map->second.bytes);
    if (!parsed.ok() || parsed->SHA256 != e.SHA256) out += " bad block map for " + at;
  }
  return out.empty() ? "" : name + ":" + out;
}

TEST(PublishPowerCut, EveryCutLeavesEachManifestDescribingWhatTheHostHolds) {
  const size_t big = static_cast<size_t>(updater::blockMapMinSize) + 1000;  // has a block map
  const Files v1 = {{"Data/big.mpq", pattern(big, 1)},
                    {"keep.dat", "the same in both builds"},  // linked from the first release
                    {"a.txt", "first a"},
                    {"gone.txt", "only in the first build"}};
  const Files v2 = {{"Data/big.mpq", pattern(big, 2)},
                    {"keep.dat", "the same in both builds"},
                    {"a.txt", "second a"},
                    {"new/b.txt", "new in the second build"}};
  auto signingKey = SigningKey::Generate();
  ASSERT_TRUE(signingKey.ok()) << signingKey.error().text();

  struct Case {
    const char* what;
    std::vector<std::string> before;  // manifests published with the first build
    std::string name;                 // the one then published with the second
    bool sign;
  };
  const Case cases[] = {
      {"over itself", {"manifest.json"}, "manifest.json", false},
      {"over itself, signed", {"manifest.json"}, "manifest.json", true},
      {"a new name beside another, signed", {"manifest.json"}, "sd/manifest-sd.json", true},
      {"a second name over itself beside the first",
       {"manifest.json", "manifest-sd.json"},
       "manifest-sd.json",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path host = tmp / "host";
    auto job = [&](const std::string& name, const std::string& build) {
      PublishJob j;
      j.Client = tmp / "client";
      j.Host = host;
      j.Name = name;
      j.Build = build;
      j.Key = c.sign ? &*signingKey : nullptr;
      return j;
    };
    const std::string key = c.sign ? signingKey->PublicKey() : "";

    writeClient(tmp, v1);
    std::map<std::string, std::set<std::string>> allowed;  // manifest -> its complete texts
    for (const auto& name : c.before) {
      auto done = RunPublish(base::Context::Background(), job(name, "1"));
      ASSERT_TRUE(done.ok()) << done.error().text();
      allowed[name].insert(tmp.Read("host/" + name));
    }

    writeClient(tmp, v2);
    std::vector<test::PowerCut::Disk> disks;
    {
      test::PowerCut cut(host);
      auto done = RunPublish(base::Context::Background(), job(c.name, "2"));
      ASSERT_TRUE(done.ok()) << done.error().text();
      disks = cut.Disks();
    }
    const std::string newText = tmp.Read("host/" + c.name);
    allowed[c.name].insert(newText);
    ASSERT_GT(disks.size(), 4u);
    std::cerr << c.what << ": " << disks.size() << " disks\n";

    Digests digests;
    bool newSeen = false;
    for (const auto& disk : disks) {
      SCOPED_TRACE(disk.what);
      for (const auto& [name, texts] : allowed) {
        if (!disk.files.count(name)) {
          // Only a manifest the host never had before may be missing.
          EXPECT_EQ(std::count(c.before.begin(), c.before.end(), name), 0) << name << " is lost";
          continue;
        }
        EXPECT_EQ(manifestProblems(disk, name, key, texts, digests), "");
        newSeen = newSeen || (name == c.name && *disk.files.at(name).bytes == newText);
      }
    }
    EXPECT_TRUE(newSeen) << "no disk has the new manifest";
  }
}

// A signed publication cut short, then the next one, cut anywhere: the signature file the
// first left may lead with a signature of a manifest that never reached the host, and the
// second must keep the one that vouches for the manifest that did.
TEST(PublishPowerCut, APublicationAfterOneCutShortKeepsTheHostsManifestSigned) {
  auto signingKey = SigningKey::Generate();
  ASSERT_TRUE(signingKey.ok()) << signingKey.error().text();
  const std::string key = signingKey->PublicKey();
  test::TempDir tmp;
  auto job = [&](const fs::path& host, const std::string& build) {
    PublishJob j;
    j.Client = tmp / "client";
    j.Host = host;
    j.Name = "manifest.json";
    j.Build = build;
    j.Key = &*signingKey;
    return j;
  };
  writeClient(tmp, {{"a.txt", "first"}});
  ASSERT_TRUE(RunPublish(base::Context::Background(), job(tmp / "host", "1")).ok());
  writeClient(tmp, {{"a.txt", "second"}});
  std::vector<test::PowerCut::Disk> firstCuts;
  {
    test::PowerCut cut(tmp / "host");
    ASSERT_TRUE(RunPublish(base::Context::Background(), job(tmp / "host", "2")).ok());
    firstCuts = cut.Disks();
  }

  writeClient(tmp, {{"a.txt", "third"}});
  // One host per pair of manifest and signature file the first cuts leave.
  std::set<std::pair<std::string, std::string>> seen;
  Digests digests;
  for (const auto& first : firstCuts) {
    auto m = first.files.find("manifest.json");
    auto sig = first.files.find("manifest.json.sig");
    if (m == first.files.end() || sig == first.files.end() || !m->second.bytes ||
        !sig->second.bytes || !seen.insert({*m->second.bytes, *sig->second.bytes}).second) {
      continue;
    }
    SCOPED_TRACE("first cut " + first.what);
    const std::string hostName = "host-" + std::to_string(seen.size());
    const fs::path host = tmp / hostName;
    test::PowerCut::Materialise(first, host);
    const std::set<std::string> allowed = {*m->second.bytes};
    ASSERT_EQ(manifestProblems(first, "manifest.json", key, allowed, digests), "");
    std::vector<test::PowerCut::Disk> secondCuts;
    {
      test::PowerCut cut(host);
      auto done = RunPublish(base::Context::Background(), job(host, "3"));
      ASSERT_TRUE(done.ok()) << done.error().text();
      secondCuts = cut.Disks();
    }
    std::set<std::string> texts = allowed;
    texts.insert(tmp.Read(hostName + "/manifest.json"));
    for (const auto& second : secondCuts) {
      SCOPED_TRACE("second cut " + second.what);
      EXPECT_EQ(manifestProblems(second, "manifest.json", key, texts, digests), "");
    }
  }
  // The states that matter: the old manifest under the new signature file, and the new one.
  EXPECT_GE(seen.size(), 3u);
}

}  // namespace
}  // namespace tools
