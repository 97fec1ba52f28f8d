#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "platform/file.h"
#include "updater/manifest/fetch_limits.h"
#include "updater/manifest/manifest_times.h"
#include "updater/manifest/merge.h"
#include "updater/transfer/mirrors.h"
#include "updater/updater.h"

namespace updater {

namespace {

constexpr int64_t jsonLimit = 4 << 20;

}  // namespace

const base::Error ErrOutdatedManifest = base::Error::New(
    "сервер обновлений раздаёт устаревший манифест: он выпущен раньше уже полученного");

namespace {

// Where the accepted manifests' times are kept; empty while the game folder does not exist
// (nothing is installed there that a replay could roll back, and a check must not create it).
std::filesystem::path timesFile(const std::string& gameDir) {
  if (gameDir.empty()) return {};
  std::filesystem::path dir = base::PathFromUtf8(gameDir);
  auto info = platform::Stat(dir);
  if (!info.ok() || !info->isDir) return {};
  return manifestTimesPath(dir);
}

// The first mirror's signature of a manifest, asked for beside the manifest itself: that
// mirror nearly always serves both, and the pair then costs one round trip instead of two.
// Only the manifest's first answer from that mirror uses it; any other answer, and this one
// when the early request failed, fetches its own signature as before.
class earlySignature {
 public:
  using Fetch = std::function<base::Result<std::string>(const base::Context&)>;
  earlySignature(const base::Context& ctx, Fetch fetch)
      : derived_(base::WithCancel(ctx)),
        thread_([this, fetch = std::move(fetch)] { got_ = fetch(derived_.ctx); }) {}
  ~earlySignature() { derived_.cancel(); }  // then thread_, destroyed first, joins
  earlySignature(const earlySignature&) = delete;
  earlySignature& operator=(const earlySignature&) = delete;

  // The signature for a manifest from mirror; empty when that one must fetch its own.
  std::optional<std::string> take(int mirror) {
    if (mirror != 0 || taken_) return std::nullopt;
    taken_ = true;
    thread_.join();
    if (!got_ || !got_->ok()) return std::nullopt;
    return std::move(**got_);
  }

 private:
  base::Derived derived_;
  bool taken_ = false;
  std::optional<base::Result<std::string>> got_;  // written by thread_ only, read after its join
  std::jthread thread_;                           // started last, joined first
};

}  // namespace

base::Result<Manifest> Updater::fetchManifestOnce(const base::Context& ctx,
                                                  const std::string& name) {
  if (base::Error err = ValidatePath(name); !err.ok()) return err;
  // A signed manifest older than one accepted before is a replay: that mirror failed, the
  // next one is asked. Each manifest is checked against the signature of the mirror that
  // served it (tried first for the signature, too).
  const std::filesystem::path times =
      SignatureEnabled() ? timesFile(cfg_.GameDir) : std::filesystem::path();
  base::Time newest;
  if (!times.empty()) {
    auto known = loadManifestTimes(times);
    if (auto it = known.find(name); it != known.end()) newest = it->second;
  }
  auto remember = [&](const Manifest& m) {
    // A fresh install keeps the time once it has made the folder.
    if (times.empty() && SignatureEnabled() && !cfg_.GameDir.empty()) {
      heldTimes_.Hold(name, m.Generated);
    }
    if (times.empty() || !(newest < m.Generated)) return;
    if (base::Error err = rememberManifestTime(times, name, m.Generated); !err.ok()) {
      base::Logf("{}: время манифеста не сохранено: {}", name, err.text());
    }
  };
  if (mirrors_.Len() > 1) {
    if (auto m = fetchFromEveryMirror(ctx, name, newest)) {
      remember(*m);
      return std::move(*m);
    }
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    // No good answer at once: the mirrors are asked in turn, with the pauses of a single one.
  }
  if (!SignatureEnabled()) {
    Manifest parsed;
    SmallFetch how{waits_.fetchPause, 0, nullptr};
    if (mirrors_.Len() > 1) {
      // One mirror's broken manifest sends the fetch on to the next.
      how.accept = [&](std::string_view data, int mirror) -> base::Error {
        auto m = ParseManifest(data, "", pub_);
        if (!m.ok()) {
          mirrors_.table().Failed(mirror, MirrorFault::kSignature, m.error());
          return base::Wrapf(ErrTryNextMirror, "{}", m.error().text());
        }
        parsed = std::move(*m);
        return base::Error();
      };
    }
    auto data = FetchSmall(ctx, *client_, mirrors_, name, manifestLimit, how);
    if (!data.ok()) return data.error();
    if (how.accept) return parsed;
    return ParseManifest(*data, "", pub_);
  }

  Manifest accepted;
  bool sawOutdated = false;
  base::Error firstBad;  // the first bad manifest's error, when there are several mirrors
  earlySignature early(ctx, [&](const base::Context& c) {
    SmallFetch once;
    once.pause = waits_.fetchPause;
    once.attempts = 1;
    return FetchSmall(c, *client_, mirrors_, name + ".sig", signatureLimit, once);
  });
  auto accept = [&](std::string_view data, int mirror) -> base::Error {
    std::optional<std::string> sig = early.take(mirror);
    if (!sig) {
      auto fetched = FetchSmall(ctx, *client_, mirrors_, name + ".sig", signatureLimit,
                                SmallFetch{waits_.fetchPause, mirror, nullptr});
      if (!fetched.ok()) return fetched.error();
      sig = std::move(*fetched);
    }
    auto m = ParseManifest(data, *sig, pub_);
    if (!m.ok()) {
      // With one mirror its answer is the answer. With several, one broken or hostile mirror
      // must not block every player: the others are asked, and only when none has a good
      // manifest does the first mirror's error end the fetch.
      if (mirrors_.Len() == 1) return m.error();
      base::Logf("{}: зеркало {} раздаёт негодный манифест: {}", name,
                 mirrors_.bases()[static_cast<size_t>(mirror)], m.error().text());
      mirrors_.table().Failed(mirror, MirrorFault::kSignature, m.error());
      if (firstBad.ok()) firstBad = m.error();
      return base::Wrapf(ErrTryNextMirror, "{}", m.error().text());
    }
    if (IsOutdated(m->Generated, newest)) {
      base::Logf("{}: зеркало {} раздаёт манифест старше уже полученного", name,
                 mirrors_.bases()[static_cast<size_t>(mirror)]);
      mirrors_.table().Failed(mirror, MirrorFault::kOutdated, ErrOutdatedManifest);
      sawOutdated = true;
      return base::Wrapf(ErrTryNextMirror, "{}", ErrOutdatedManifest.text());
    }
    accepted = std::move(*m);
    return base::Error();
  };
  auto data = FetchSmall(ctx, *client_, mirrors_, name, manifestLimit,
                         SmallFetch{waits_.fetchPause, 0, accept});
  if (!data.ok()) {
    if (!ctx.Err().ok()) return data.error();
    // No mirror had a good manifest: the first bad one's error, as with a single mirror.
    if (!firstBad.ok()) return firstBad;
    // No mirror had a current manifest and one had an old one: said plainly, rather than as
    // whatever failed last.
    if (sawOutdated && !base::Is(data.error(), ErrSignature)) return ErrOutdatedManifest;
    return data.error();
  }
  remember(accepted);
  return accepted;
}

base::Result<Manifest> Updater::FetchManifests(const base::Context& ctx,
                                               const std::vector<std::string>& names) {
  if (names.empty()) return base::Errorf("не указан ни один манифест");
  std::vector<Manifest> list;
  list.reserve(names.size());
  for (const auto& name : names) {
    auto m = fetchManifestOnce(ctx, name);
    // A mirror caught mid-publication can serve a new manifest with the old signature;
    // a short pause and one more fetch usually sees both halves of the same version.
    if (!m.ok() && base::Is(m.error(), ErrSignature)) {
      if (base::Error err = sleepCtx(ctx, waits_.signatureRetry); !err.ok()) return err;
      m = fetchManifestOnce(ctx, name);
    }
    if (!m.ok()) return base::Wrapf(m.error(), "{}: {}", name, m.error());
    list.push_back(std::move(*m));
  }
  // A single manifest is used exactly as published: merging would rewrite its build label
  // and filter its deletions.
  if (list.size() == 1) return std::move(list.front());
  return MergeChecked(list, names);
}

base::Result<Manifest> Updater::FetchManifest(const base::Context& ctx) {
  return FetchManifests(ctx, {"manifest.json"});
}

base::Result<base::Json> Updater::FetchJSON(const base::Context& ctx, const std::string& name) {
  auto data = FetchSmall(ctx, *client_, mirrors_, name, jsonLimit, waits_.fetchPause);
  if (!data.ok()) return data.error();
  return base::ParseJson(*data);
}

}  // namespace updater
