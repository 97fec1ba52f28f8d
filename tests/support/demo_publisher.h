#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_host.h"

namespace test {

// Signs data as the update host's publishing does: pure Ed25519 with the demo key from
// demo/, the signature in standard Base64 followed by a line break.
std::string DemoSign(std::string_view data);

struct ClientFile {
  std::string path;
  std::string content;
  bool once = false;
};

// A manifest for files, with their contents served under "files/" of host.
struct Publication {
  std::string name = "manifest.json";
  std::string build = "test-build";
  std::vector<ClientFile> files;
  std::vector<std::string> deleted;
  base::Json launcher;  // null: none
};

// Puts the files, the manifest and its signature on host. Returns the manifest's text.
std::string Publish(FakeHost& host, const Publication& pub);

}  // namespace test
