#pragma once

// What the tests of the command-line tool share: one run of the executable with its output in
// files, and a host folder served by a real nginx with scratch folders beside it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "build_config.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/nginx_host.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace tooltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until pred holds, checking every few milliseconds; false after limit.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A path as the tool's arguments carry it.
inline std::string u8(const fs::path& p) { return base::PathToUtf8(p); }

inline std::string readFile(const fs::path& p) {
  auto r = platform::ReadFile(p);
  return r.ok() ? *r : std::string();
}

// One run of the tool. Standard output and error go to files, so neither can fill a pipe
// while the test waits; standard input is empty.
class ToolRun {
 public:
  // wrapper: a program (full path) and its arguments that run the tool, e.g. as another user.
  ToolRun(const std::vector<std::string>& args, const fs::path& outDir,
          const std::vector<std::string>& wrapper = {}) {
    static int serial = 0;
    ++serial;
    out_ = outDir / fmt::format("out-{}.txt", serial);
    err_ = outDir / fmt::format("err-{}.txt", serial);
    std::vector<std::string> argv = wrapper;
    argv.push_back(ASHFEN_TOOL_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process::Setup setup;
    setup.argv = argv;
    proc_ = test::Process::Start(setup, {out_, err_});
    EXPECT_NE(proc_, nullptr) << "could not start " << argv[0];
  }

  int pid() const { return proc_ ? proc_->pid() : -1; }
  // The exit status (-1 after a signal or Kill), or nothing while it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    return proc_ ? proc_->Wait(limit) : std::optional<int>(-1);
  }
  // Ctrl-C: SIGINT, or the console's Ctrl-C event on Windows.
  bool Interrupt() { return proc_ && proc_->Interrupt(); }
  // Ends it at once, as a crash or a power cut would.
  void Kill() {
    if (proc_) proc_->Kill();
  }
  std::string out() const { return lines(readFile(out_)); }
  std::string err() const { return lines(readFile(err_)); }

 private:
  // The Windows tool writes its text as Windows programs do, each line ending in "\r\n".
  static std::string lines(std::string text) {
#ifdef _WIN32
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
      text.erase(at, 1);
    }
#endif
    return text;
  }

  std::unique_ptr<test::Process> proc_;  // the destructor ends a run still going
  fs::path out_, err_;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

inline std::vector<base::Json> jsonLines(const std::string& text) {
  std::vector<base::Json> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto j = base::ParseJson(std::string_view(text).substr(at, end - at));
    EXPECT_TRUE(j.ok()) << "not JSON: " << text.substr(at, end - at);
    if (j.ok()) lines.push_back(*j);
    at = end + 1;
  }
  return lines;
}

// The states of a --json run, in order, as "state: message".
inline std::vector<std::string> states(const std::vector<base::Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("event", "") == "state") {
      out.push_back(e.value("state", "") + ": " + e.value("message", ""));
    }
  }
  return out;
}

inline std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

inline std::string content(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// The files root a manifest on disk names ("files/rNAME/" as publish writes it).
inline std::string filesRootOf(const fs::path& manifest) {
  auto m = updater::ParseManifest(readFile(manifest), "", "");
  return m.ok() ? m->FilesRoot : std::string();
}

inline constexpr int64_t MiB = 1 << 20;
// The public half of demo/demo-signing-key.pem.
inline constexpr const char* demoPublicKey = "kN2tVHu6EjrnW/+JWyjW8HMtzLdQKbRjC6Ra65NtVxA=";

// A host folder served by nginx, a scratch folder for clients, games and outputs.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(www());
    nginx_ = std::make_unique<test::NginxHost>(www());
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }

  fs::path www() const { return tmp_ / "www"; }
  fs::path client() const { return tmp_ / "client"; }
  fs::path game() const { return tmp_ / "game"; }
  std::string base() const { return nginx_->base(); }

  Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s,
          const std::vector<std::string>& wrapper = {}) {
    ToolRun r(args, tmp_.path(), wrapper);
    auto status = r.Wait(limit);
    EXPECT_TRUE(status.has_value())
        << "ashfen did not finish: " << fmt::format("{}", fmt::join(args, " "));
    return {status.value_or(-1), r.out(), r.err()};
  }

  void writeClient(const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, data] : files) tmp_.Write("client/" + rel, data);
  }

  // The player-side selection against this host, with the key the host signs with.
  std::vector<std::string> select(const std::string& cmd, const std::string& pub,
                                  std::vector<std::string> more = {}) const {
    std::vector<std::string> args{cmd,    "--game-dir",   u8(game()),      "--mirror",
                                  base(), "--manifest",   "manifest.json", "--public-key",
                                  pub,    "--chunk-size", "1048576",       "--stall-timeout",
                                  "5"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  test::TempDir tmp_;
  std::unique_ptr<test::NginxHost> nginx_;
};

}  // namespace tooltest
