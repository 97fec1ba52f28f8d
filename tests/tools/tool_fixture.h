#pragma once

// What the tests of the command-line tool share: one run of the executable with its output in
// files, and a host folder served by a real nginx with scratch folders beside it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/temp_dir.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

extern char** environ;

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
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ToolRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + n after signal n), or nothing while it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    waitUntil(
        [&] {
          if (status_ || pid_ <= 0) return true;
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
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
    std::vector<std::string> args{cmd,    "--game-dir",   game().string(), "--mirror",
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
