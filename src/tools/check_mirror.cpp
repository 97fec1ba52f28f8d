/*
 * Checks that one mirror really serves what a set of manifests promises. CheckMirror fetches and
 * parses each manifest, merges the listed contents by host path, then has parallel workers ask one
 * shared checker about each path. The checker fetches a block map for large enough contents, then
 * either asks for the size or, in full mode, downloads and hashes everything. Faults of the mirror
 * gather as texts in the report and do not stop the run; an unusable mirror address, a bad key or
 * cancellation returns an error and no report.
 */
#include "tools/check_mirror.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/parallel.h"
#include "base/text.h"
#include "updater/delta/block_map.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"
#include "updater/transfer/mirrors.h"

namespace tools {

namespace {

// 64 << 20 is 67,108,864 bytes and is computed as int before widening; from 2048 << 20 on, the
// shift would no longer fit in int.
constexpr int64_t manifestLimit = 64 << 20;
constexpr int64_t signatureLimit = 4096;
constexpr size_t checkers = 8;

// One content to check: where it lies, what it must be, and who lists it.
struct item {
  std::string remote;
  int64_t size = 0;
  std::string sha256;
  // Only the first manifest that lists the path is kept here, so problem texts name that one even
  // when several share the file.
  std::string listedBy;
};

// No waits between attempts: a mirror that needs them fails the check anyway, and the operator
// wants the answer now.
std::chrono::nanoseconds noPause(int) { return std::chrono::nanoseconds(0); }

// One instance serves all workers at once, so anything mutable added here needs mu_. The client
// and mirrors are held by reference and must outlive it.
class checker {
 public:
  checker(net::Client& client, const updater::Mirrors& mirrors, bool full)
      : client_(client), mirrors_(mirrors), full_(full) {}

  // Problems of one content, in the order they were found.
  std::vector<std::string> check(const base::Context& ctx, const item& it, bool& mapChecked) {
    std::vector<std::string> out;
    const std::string where = fmt::format("{} ({})", it.remote, it.listedBy);
    std::optional<updater::BlockMap> m;
    if (it.size >= updater::blockMapMinSize) {
      // Set before the fetch, so the report's Maps counts contents that call for a map, including
      // those whose map turned out missing or broken.
      mapChecked = true;
      m = map(ctx, it, where, out);
    }
    if (full_) {
      // Without a usable map the content is still hashed; the null pointer only skips the
      // comparison of block sums.
      whole(ctx, it, where, m ? &*m : nullptr, out);
    } else {
      size(ctx, it, where, out);
    }
    return out;
  }

 private:
  // The size from the answer to a request for the first byte.
  void size(const base::Context& ctx, const item& it, const std::string& where,
            std::vector<std::string>& out) {
    net::Request req{mirrors_.URL(0, 0, it.remote), {{"User-Agent", "AshfenRook-Launcher"}}};
    // An empty file has no first byte to ask for, so it is requested plainly and a 200 is its
    // normal answer.
    if (it.size > 0) req.headers.push_back({"Range", "bytes=0-0"});
    // Stays -1 when a 206 carries no usable Content-Range, which then shows up as a size mismatch,
    // since no listed size should equal it.
    int64_t got = -1;
    int status = 0;
    auto resp = client_.Get(
        ctx, req,
        [&](const net::Response& r) {
          status = r.status;
          if (r.status == 206) {
            // "bytes 0-0/SIZE"
            const std::string range = r.Get("Content-Range");
            const auto slash = range.rfind('/');
            if (slash != std::string::npos) got = std::atoll(range.c_str() + slash + 1);
          } else if (r.status == 200) {
            got = r.contentLength;
          }
          // Status and headers are all this check needs; stopping here spares the download when
          // the mirror ignores the range and starts sending the whole file.
          return net::ErrStopBody;
        },
        nullptr);
    if (!resp.ok()) {
      // A request that failed because of cancellation says nothing about the mirror, so it adds no
      // problem; CheckMirror returns the context's error instead.
      if (ctx.Err().ok()) out.push_back(fmt::format("{}: {}", where, resp.error().text()));
      return;
    }
    if (status == 404) {
      out.push_back(fmt::format("{}: нет на зеркале", where));
    } else if (status != 200 && status != 206) {
      out.push_back(fmt::format("{}: HTTP {}", where, status));
    } else if (got != it.size) {
      out.push_back(fmt::format("{}: размер {} вместо {}", where, got, it.size));
    } else if (status == 200 && it.size > 0) {
      std::lock_guard lock(mu_);
      if (!noRanges_) {
        noRanges_ = true;
        out.push_back(
            fmt::format("зеркало отдаёт {} целиком в ответ на запрос диапазона: докачка и загрузка "
                        "изменённых блоков на нём не работают",
                        it.remote));
      }
    }
  }

  // Downloads and hashes the content; with a map, also rebuilds its sums from the bytes.
  void whole(const base::Context& ctx, const item& it, const std::string& where,
             const updater::BlockMap* m, std::vector<std::string>& out) {
    net::Request req{mirrors_.URL(0, 0, it.remote), {{"User-Agent", "AshfenRook-Launcher"}}};
    updater::Sha256 sum;
    std::optional<updater::BlockMapBuilder> blocks;
    if (m != nullptr) blocks.emplace(it.size, m->BlockSize);
    int64_t got = 0;
    auto resp = client_.Get(
        ctx, req,
        [&](const net::Response& r) {
          return r.status == 200 ? base::Error() : base::Errorf("HTTP {}", r.status);
        },
        [&](std::string_view piece) {
          got += static_cast<int64_t>(piece.size());
          // Tested before hashing, so an oversized answer is cut off early: with size 10 and two
          // pieces of 6 bytes, the second makes 12 and ends the transfer. A short answer can only
          // be noticed after the end, below.
          if (got > it.size) return base::Errorf("больше {} байт", it.size);
          sum.Update(piece.data(), piece.size());
          if (blocks) blocks->Update(piece.data(), piece.size());
          return base::Error();
        });
    if (!resp.ok()) {
      if (ctx.Err().ok()) out.push_back(fmt::format("{}: {}", where, resp.error().text()));
      return;
    }
    if (got != it.size) {
      out.push_back(fmt::format("{}: размер {} вместо {}", where, got, it.size));
      return;
    }
    if (sum.HexDigest() != it.sha256) {
      out.push_back(fmt::format("{}: содержимое не совпадает с манифестом (SHA-256)", where));
      return;
    }
    if (blocks) {
      // Reached only once size and SHA-256 match, so a difference here points at the published map
      // and not at the file.
      updater::BlockMap built = blocks->Finish(it.sha256);
      if (built.Weak != m->Weak || built.Strong != m->Strong) {
        out.push_back(fmt::format("{}: суммы блоков не совпадают с файлом {}",
                                  updater::BlockMapPath(it.sha256), it.remote));
      }
    }
  }

  // The map, when it is there and its header matches the entry.
  std::optional<updater::BlockMap> map(const base::Context& ctx, const item& it,
                                       const std::string& where, std::vector<std::string>& out) {
    const std::string name = updater::BlockMapPath(it.sha256);
    updater::SmallFetch how;
    how.pause = noPause;
    how.missingIsFinal = true;
    how.cacheable = true;
    auto raw =
        updater::FetchSmall(ctx, client_, mirrors_, name, updater::BlockMapLimit(it.size), how);
    if (!raw.ok()) {
      if (!ctx.Err().ok()) return std::nullopt;
      if (base::Is(raw.error(), updater::ErrNotOnHost)) {
        out.push_back(fmt::format("{}: нет карты блоков {}", where, name));
      } else {
        out.push_back(fmt::format("{}: {}", where, raw.error().text()));
      }
      return std::nullopt;
    }
    auto m = updater::ParseBlockMap(*raw);
    if (!m.ok()) {
      out.push_back(fmt::format("{}: {}", name, m.error().text()));
      return std::nullopt;
    }
    // A map can parse well and still describe another file; its block size is later used to
    // rebuild the sums, so it must belong to this content.
    if (m->FileSize != it.size || m->SHA256 != it.sha256) {
      out.push_back(fmt::format("{}: заголовок карты не совпадает с файлом {}", name, it.remote));
      return std::nullopt;
    }
    return std::move(*m);
  }

  net::Client& client_;
  const updater::Mirrors& mirrors_;
  const bool full_;

  std::mutex mu_;
  bool noRanges_ = false;  // guarded by mu_: reported once
};

}  // namespace

base::Result<MirrorReport> CheckMirror(const base::Context& ctx, net::Client& client,
                                       const MirrorCheck& check) {
  auto mirrors = updater::NewMirrors({check.Mirror});
  if (!mirrors.ok()) return mirrors.error();
  auto key = updater::ParsePublicKey(check.PublicKey);
  if (!key.ok()) return key.error();
  MirrorReport report;

  // Every content once, whoever lists it; files of several manifests share the host.
  std::map<std::string, item> items;
  // Two manifests that give one host path different contents cannot both be served right:
  // one of them fails every sync that needs that file.
  auto add = [&](item it) {
    // The first entry for a path stays and is the one checked. An identical repeat is dropped
    // silently; a differing one is only reported, so its own size and hash are never compared with
    // the mirror.
    auto [at, fresh] = items.try_emplace(it.remote, it);
    if (fresh || (at->second.size == it.size && at->second.sha256 == it.sha256)) return;
    report.Problems.push_back(fmt::format(
        "{}: {} и {} указывают для него разное содержимое (размер {} и {}, SHA-256 {} и {})",
        it.remote, at->second.listedBy, it.listedBy, at->second.size, it.size,
        at->second.sha256.substr(0, 12), it.sha256.substr(0, 12)));
  };
  for (const auto& name : check.Manifests) {
    auto data = updater::FetchSmall(ctx, client, *mirrors, name, manifestLimit, noPause);
    if (!data.ok()) {
      if (!ctx.Err().ok()) return ctx.Err();
      report.Problems.push_back(data.error().text());
      // The remaining manifests are still read, but files listed only in this one are not checked.
      continue;
    }
    std::string sig;
    if (!key->empty()) {
      auto s = updater::FetchSmall(ctx, client, *mirrors, name + ".sig", signatureLimit, noPause);
      if (!s.ok()) {
        if (!ctx.Err().ok()) return ctx.Err();
        report.Problems.push_back(s.error().text());
        continue;
      }
      sig = std::move(*s);
    }
    auto m = updater::ParseManifest(*data, sig, *key);
    if (!m.ok()) {
      report.Problems.push_back(fmt::format("{}: {}", name, m.error().text()));
      continue;
    }
    for (const auto& e : m->Files) {
      add(item{e.remote(m->FilesRoot), e.Size, e.SHA256, name});
    }
    if (m->Launcher) {
      const auto& l = *m->Launcher;
      add(item{l.Path, l.Size, l.SHA256, name});
    }
  }

  std::vector<const item*> todo;
  // The pointers stay valid because items is not changed from here on.
  for (const auto& [remote, it] : items) todo.push_back(&it);
  std::vector<std::vector<std::string>> found(todo.size());
  // Workers write neighbouring elements at the same time. With char each has its own memory;
  // vector<bool> packs flags into shared words and would race.
  std::vector<char> mapped(todo.size(), 0);
  checker c(client, *mirrors, check.Full);
  if (base::Error err = base::ParallelFor(ctx, todo.size(), checkers,
                                          [&](const base::Context& x, size_t i) {
                                            bool m = false;
                                            found[i] = c.check(x, *todo[i], m);
                                            mapped[i] = m;
                                            return x.Err();
                                          });
      !err.ok()) {
    return err;
  }
  // The checker keeps quiet about cancelled requests, so results gathered after a cancellation
  // could look like a mirror without problems.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  for (size_t i = 0; i < todo.size(); ++i) {
    report.Files++;
    report.Bytes += todo[i]->size;
    report.Maps += mapped[i];
    // Merged after the workers finish and in path order, so the order of the texts does not depend
    // on which worker was faster.
    for (auto& p : found[i]) report.Problems.push_back(std::move(p));
  }
  return report;
}

}  // namespace tools
