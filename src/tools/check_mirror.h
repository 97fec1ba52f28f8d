#pragma once

// The check an operator runs after copying the host folder to a mirror or a CDN origin:
// does the mirror serve what the manifests promise, to a launcher that trusts nothing else?

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace tools {

struct MirrorCheck {
  std::string Mirror;                  // base address
  std::vector<std::string> Manifests;  // names below it
  std::string PublicKey;               // Base64; empty: signatures are not checked
  bool Full = false;                   // download and hash every file, check maps block by block
};

struct MirrorReport {
  int64_t Files = 0;  // distinct contents checked (the launcher build included)
  int64_t Bytes = 0;
  int64_t Maps = 0;                   // block maps checked
  std::vector<std::string> Problems;  // one line each, in a stable order
};

// Each manifest with its signature (as the launcher checks them), then every listed file:
// present with its size (one request for its first byte), and for a file that should have a
// block map, the map present with a header that matches the entry. With Full every file is
// downloaded and hashed and every map compared with the one its content gives. Fails only
// when the mirror address is unusable or ctx ends (its error unwrapped); everything the
// mirror does wrong is a problem of the report.
base::Result<MirrorReport> CheckMirror(const base::Context& ctx, net::Client& client,
                                       const MirrorCheck& check);

}  // namespace tools
