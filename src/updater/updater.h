#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "updater/manifest.h"
#include "updater/mirrors.h"
#include "updater/progress.h"
#include "updater/rate_limiter.h"

namespace updater {

struct Config {
  std::vector<std::string> Mirrors;
  std::string PublicKey;  // Base64; empty switches signature checks off
  std::string GameDir;
  updater::Options Options;
};

// The updater's front: made per update run or check, shared by all of that run's transfers.
class Updater {
 public:
  // Safe for concurrent use: Sync, Pending and the fetches may run at once.
  bool SignatureEnabled() const;
  RateLimiter& Limiter() { return limiter_; }
  const Config& config() const { return cfg_; }

  // Fetches an edition's manifests with their signatures (one retry after a bad
  // signature) and merges them.
  base::Result<Manifest> FetchManifests(const base::Context& ctx,
                                        const std::vector<std::string>& names);
  base::Result<Manifest> FetchManifest(const base::Context& ctx);
  // A JSON document of at most 4 MiB from the mirrors.
  base::Result<base::Json> FetchJSON(const base::Context& ctx, const std::string& name);

  // Brings the game folder to the manifest; returns the number of files scheduled for
  // download (also on a download error).
  std::pair<int64_t, base::Error> Sync(const base::Context& ctx, const Manifest& m, bool force,
                                       const ProgressFunc& progress);
  struct PendingCount {
    int64_t files = 0;
    int64_t bytes = 0;
  };
  base::Result<PendingCount> Pending(const base::Context& ctx, const Manifest& m);

  // Downloads the launcher build and swaps it for the running executable; returns the
  // path that now holds the new build.
  base::Result<std::filesystem::path> SelfUpdate(const base::Context& ctx,
                                                 const LauncherInfo& launcher,
                                                 const ProgressFunc& progress);

 private:
  friend base::Result<std::unique_ptr<Updater>> New(Config cfg);
  Updater(Config cfg, Mirrors mirrors, std::string pub);

  Config cfg_;  // options normalised
  std::unique_ptr<net::Client> client_;
  Mirrors mirrors_;
  RateLimiter limiter_;
  std::string pub_;
};

// Builds an updater: mirrors, key, normalised options and an HTTP client.
base::Result<std::unique_ptr<Updater>> New(Config cfg);

// True when the manifest publishes a launcher newer than current.
bool NeedsSelfUpdate(const std::string& current, const Manifest& m);

// Removes what the previous self-update left beside the executable, giving the old process
// about ten seconds to let go of it.
void CleanupSelfUpdate();

}  // namespace updater
