#include <string_view>

#include "updater/merge.h"
#include "updater/mirrors.h"
#include "updater/updater.h"

namespace updater {

namespace {

constexpr int64_t manifestLimit = 64 << 20;
constexpr int64_t signatureLimit = 4096;
constexpr int64_t jsonLimit = 4 << 20;

}  // namespace

base::Result<Manifest> Updater::fetchManifestOnce(const base::Context& ctx,
                                                  const std::string& name) {
  if (base::Error err = ValidatePath(name); !err.ok()) return err;
  auto data = FetchSmall(ctx, *client_, mirrors_, name, manifestLimit, waits_.fetchPause);
  if (!data.ok()) return data.error();
  std::string sig;
  if (SignatureEnabled()) {
    auto got =
        FetchSmall(ctx, *client_, mirrors_, name + ".sig", signatureLimit, waits_.fetchPause);
    if (!got.ok()) return got.error();
    sig = std::move(*got);
  }
  return ParseManifest(*data, sig, pub_);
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
  return MergeManifests(list);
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
