#include "updater/updater.h"

#include <utility>

#include "base/fs.h"

namespace updater {

namespace {

// The transport settings of every request an updater makes. The idle pool is twice the
// number of download workers, so connections to the mirrors survive between tasks.
net::ClientOptions clientOptionsFor(const Options& opt, const std::string& caFile) {
  net::ClientOptions o;
  o.connectTimeout = std::chrono::seconds(15);
  o.tcpKeepAlive = std::chrono::seconds(30);
  o.responseHeaderTimeout = std::chrono::seconds(30);
  o.idleConnectionTimeout = std::chrono::seconds(90);
  // Long transfers are bounded by stall detection, not by a whole-request limit.
  o.requestTimeout = std::chrono::milliseconds(0);
  o.maxIdleConnections = 2 * opt.Connections;
  o.maxRedirects = 10;
  // Offered over TLS only; hosts that do not take it, and plain http, get HTTP/1.1.
  o.http2 = true;
  o.caFile = caFile;
  return o;
}

}  // namespace

Updater::Updater(Config cfg, Mirrors mirrors, std::string pub)
    : cfg_(std::move(cfg)),
      clientOpts_(clientOptionsFor(cfg_.Options, cfg_.CAFile)),
      client_(std::make_unique<net::Client>(clientOpts_)),
      mirrors_(std::move(mirrors)),
      pub_(std::move(pub)) {}

bool Updater::SignatureEnabled() const { return !pub_.empty(); }

base::Result<std::unique_ptr<Updater>> New(Config cfg) {
  auto mirrors = NewMirrors(cfg.Mirrors);
  if (!mirrors.ok()) return mirrors.error();
  auto pub = ParsePublicKey(cfg.PublicKey);
  if (!pub.ok()) return pub.error();
  cfg.Options.normalize();
  MirrorPolicy policy = mirrors->table().policy();
  policy.stall = cfg.Options.StallTimeout;
  mirrors->table().SetPolicy(policy);
  // What the last run learnt about the mirrors: the next one starts on the one that served
  // best and does not wait again for one that is blocked for this player.
  if (!cfg.GameDir.empty()) {
    mirrors->table().Load(mirrorFiguresPath(base::PathFromUtf8(cfg.GameDir)));
  }
  // The limiter starts without a cap; the launcher sets the user's limit right after.
  return std::unique_ptr<Updater>(
      new Updater(std::move(cfg), std::move(*mirrors), std::move(*pub)));
}

}  // namespace updater
