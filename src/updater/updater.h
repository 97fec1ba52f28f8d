#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http_client.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/manifest_times.h"
#include "updater/progress.h"
#include "updater/rate_limiter.h"
#include "updater/transfer/downloader.h"
#include "updater/transfer/mirrors.h"

namespace updater {

struct Config {
  std::vector<std::string> Mirrors;
  std::string PublicKey;  // Base64; empty switches signature checks off
  std::string GameDir;
  updater::Options Options;
  // A PEM file of the certificate authorities that https mirrors are checked against,
  // instead of the system's; empty: the system's.
  std::string CAFile = {};
};

// The updater's front: made per update run or check, shared by all of that run's transfers.
//
// What lives where:
//   updater.cpp          New, the constructor and the transport settings
//   manifest_fetch.cpp   FetchManifests, FetchManifest, FetchJSON
//   sync.cpp             Sync and Pending, with the installed-files list (sync.h)
//   self_update.cpp      SelfUpdate, NeedsSelfUpdate and the clean-up after a self-update
//   downloader.h         the transfers that Sync and SelfUpdate hand their files to
class Updater {
 public:
  // The waits of an updater. Tests shorten them right after New, before any call.
  struct Waits {
    std::chrono::nanoseconds signatureRetry = std::chrono::seconds(3);  // after a bad signature
    PauseFunc fetchPause = retryPause;     // between attempts of a small fetch
    PauseFunc downloadPause = retryPause;  // between attempts of a download task
    std::chrono::nanoseconds cacheSavePeriod = std::chrono::seconds(10);  // during downloads
    // For another process's sync of the same game folder to end, before Sync gives up.
    std::chrono::nanoseconds folderLockWait = std::chrono::seconds(3);
  };

  // Safe for concurrent use: Sync, Pending and the fetches may run at once.
  bool SignatureEnabled() const;
  RateLimiter& Limiter() { return limiter_; }
  const Config& config() const { return cfg_; }
  const net::ClientOptions& clientOptions() const { return clientOpts_; }
  Waits& waits() { return waits_; }
  // What the run learnt about each mirror.
  MirrorTable& mirrorTable() { return mirrors_.table(); }

  // Fetches an edition's manifests with their signatures (one retry after a bad
  // signature) and merges them. With signatures on, a manifest older than the one accepted
  // before for the game folder is refused (ErrOutdatedManifest once every mirror has been
  // asked), and the newest accepted time is kept in the game folder's ".launcher".
  base::Result<Manifest> FetchManifests(const base::Context& ctx,
                                        const std::vector<std::string>& names);
  base::Result<Manifest> FetchManifest(const base::Context& ctx);
  // A JSON document of at most 4 MiB from the mirrors.
  base::Result<base::Json> FetchJSON(const base::Context& ctx, const std::string& name);

  // What Sync did: the files it scheduled for download, counted also when a download
  // failed, so a caller can say how far it got.
  struct SyncResult {
    int64_t files = 0;
    base::Error err;
  };
  // Brings the game folder to the manifest; when err is ok, all files were downloaded.
  // One sync per game folder, across processes: while another holds the folder's lock
  // (".launcher/sync.lock") this one waits up to Waits::folderLockWait, then fails with
  // "папку игры уже обновляет другой процесс" (wrapping platform::ErrLocked).
  SyncResult Sync(const base::Context& ctx, const Manifest& m, bool force,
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
  // With several mirrors: the manifest (and its signature) from every mirror at once, the
  // newest good one of those that answer soon after the first; a mirror that serves a bad,
  // replayed or older manifest is that mirror's failure. Empty when none answered well.
  std::optional<Manifest> fetchFromEveryMirror(const base::Context& ctx, const std::string& name,
                                               base::Time newest);

  // Constant after construction.
  Config cfg_;  // options normalised
  net::ClientOptions clientOpts_;
  std::unique_ptr<net::Client> client_;
  Mirrors mirrors_;  // the start counter is atomic
  RateLimiter limiter_;
  std::string pub_;  // raw key bytes; empty when signatures are off
  Waits waits_;
  // Times of manifests accepted before the game folder existed; Sync writes them.
  HeldTimes heldTimes_;
};

// A signed manifest older than the newest one accepted for the game folder under its name
// came from every mirror that answered (a replay, or a host that was rolled back).
extern const base::Error ErrOutdatedManifest;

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

}  // namespace updater
