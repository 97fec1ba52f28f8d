#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "updater/downloader.h"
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
  // The waits of an updater. Tests shorten them right after New, before any call.
  struct Waits {
    std::chrono::nanoseconds signatureRetry = std::chrono::seconds(3);  // after a bad signature
    PauseFunc fetchPause = retryPause;     // between attempts of a small fetch
    PauseFunc downloadPause = retryPause;  // between attempts of a download task
    std::chrono::nanoseconds cacheSavePeriod = std::chrono::seconds(10);  // during downloads
  };

  // Safe for concurrent use: Sync, Pending and the fetches may run at once.
  bool SignatureEnabled() const;
  RateLimiter& Limiter() { return limiter_; }
  const Config& config() const { return cfg_; }
  const net::ClientOptions& clientOptions() const { return clientOpts_; }
  Waits& waits() { return waits_; }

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
  // The same for the executable at exe (links resolved where possible) instead of the
  // running one; tests swap a stand-in in a temporary folder.
  base::Result<std::filesystem::path> SelfUpdate(const base::Context& ctx,
                                                 const LauncherInfo& launcher,
                                                 const ProgressFunc& progress,
                                                 const std::filesystem::path& exe);

 private:
  friend base::Result<std::unique_ptr<Updater>> New(Config cfg);
  Updater(Config cfg, Mirrors mirrors, std::string pub);

  base::Result<Manifest> fetchManifestOnce(const base::Context& ctx, const std::string& name);

  // Constant after construction.
  Config cfg_;  // options normalised
  net::ClientOptions clientOpts_;
  std::unique_ptr<net::Client> client_;
  Mirrors mirrors_;  // the start counter is atomic
  RateLimiter limiter_;
  std::string pub_;  // raw key bytes; empty when signatures are off
  Waits waits_;
};

// Builds an updater: mirrors, key, normalised options and an HTTP client.
base::Result<std::unique_ptr<Updater>> New(Config cfg);

// True when the manifest publishes a launcher newer than current.
bool NeedsSelfUpdate(const std::string& current, const Manifest& m);

// Removes what the previous self-update left beside the executable, giving the old process
// about ten seconds to let go of it.
void CleanupSelfUpdate();
// The same for the executable at exe, with wait called between attempts (250 ms in real
// use). Returns the number of removal attempts made.
int cleanupSelfUpdate(const std::filesystem::path& exe,
                      const std::function<void(std::chrono::milliseconds)>& wait);

// The installed-files list ("installed.json" in the game folder's ".launcher"): the manifest
// paths the launcher has placed, so that files dropped by later manifests can be removed.
// loadList never fails: a missing or broken file, or entries that break the path rule, are
// left out. saveList keeps the first spelling of paths equal but for letter case, writes
// `null` for an empty list, and replaces the file by a rename.
std::vector<std::string> loadList(const std::filesystem::path& path);
base::Error saveList(const std::filesystem::path& path, const std::vector<std::string>& list);

}  // namespace updater
