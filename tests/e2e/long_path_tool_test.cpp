// The Windows tool with its client, host and game folders each deeper than the old
// 260-character limit and named in Cyrillic, against a real nginx: it publishes, syncs a
// fresh game, after being killed in the middle of a file resumes from the part file, and
// cleans an old release off the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win.h"
#include "support/deep_folder.h"
#include "support/nginx_host.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1 << 20;

std::string content(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

std::string read(const fs::path& p) {
  auto r = platform::ReadFile(p);
  return r.ok() ? *r : "<" + r.error().text() + ">";
}

// One run of ashfen.exe with its output (both streams) in a file, so no pipe can fill while
// the test waits. The destructor ends a run that is still going.
class ToolRun {
 public:
  ToolRun(const std::vector<std::string>& args, const fs::path& out) : out_(out) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    platform::win::Handle file(::CreateFileW(out.c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = file.get();
    std::wstring line = platform::win::Widen(platform::win::CommandLine(ASHFEN_TOOL_EXE, args));
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = platform::win::Handle(pi.hProcess);
    }
  }
  ~ToolRun() {
    if (process_.valid() && !Wait(0ms)) Kill();
  }

  bool started() const { return process_.valid(); }
  // The exit code, or nothing while it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (!process_.valid()) return -1;
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }
  // Ends it at once, as a crash or a power cut would.
  void Kill() {
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }
  std::string out() const { return read(out_); }

 private:
  fs::path out_;
  platform::win::Handle process_;
};

class LongPathTool : public ::testing::Test {
 protected:
  // Runs the tool to its end; its exit code and output.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    ToolRun r(args, outFile());
    EXPECT_TRUE(r.started());
    auto code = r.Wait(60s);
    EXPECT_TRUE(code.has_value()) << "ashfen did not finish: " << args[0];
    return {code.value_or(-1), r.out()};
  }
  fs::path outFile() { return tmp_.path() / ("out-" + std::to_string(++runs_) + ".txt"); }

  std::vector<std::string> sync(const fs::path& game, const std::string& base,
                                std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"sync", "--game-dir", base::PathToUtf8(game), "--mirror", base};
    args.insert(args.end(), {"--manifest", "manifest.json", "--public-key", "", "--chunk-size",
                             "1048576", "--stall-timeout", "5", "--json"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  test::TempDir tmp_;
  int runs_ = 0;
};

TEST_F(LongPathTool, PublishesSyncsResumesAndCleansBelowFoldersDeeperThanTheOldLimit) {
  const fs::path deep = test::DeepFolder(tmp_ / "Ashfen");
  const fs::path client = deep / base::PathFromUtf8("Клиент");
  const fs::path host = deep / base::PathFromUtf8("Хостинг");
  const std::vector<std::pair<std::string, std::string>> files{
      {"Ashfen-Rook.exe", "MZ game"},
      {"Data/ruRU/realmlist.wtf", "set realmlist old\r\n"},
      {"Interface/Заставка/Экран.blp", content('z', 70'000)},
      {"big.bin", content('b', 3 * MiB)},
  };
  for (const auto& [rel, data] : files) {
    const fs::path p = client / base::PathFromUtf8(rel);
    ASSERT_TRUE(platform::MakeDirs(p.parent_path()).ok());
    ASSERT_TRUE(platform::WriteFile(p, data).ok());
  }
  ASSERT_TRUE(platform::MakeDirs(host).ok());
  auto [published, pubOut] = run({"publish", "--client", base::PathToUtf8(client), "--host",
                                  base::PathToUtf8(host), "--name", "manifest.json"});
  ASSERT_EQ(published, 0) << pubOut;
  test::NginxHost nginx(host);
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  // A fresh game folder.
  const fs::path fresh = deep / base::PathFromUtf8("Игра");
  auto [synced, syncOut] = run(sync(fresh, nginx.base()));
  ASSERT_EQ(synced, 0) << syncOut;
  for (const auto& [rel, data] : files) {
    EXPECT_EQ(read(fresh / base::PathFromUtf8(rel)), data) << rel;
  }

  // One connection at 1 MiB/s: the first chunk lands, then the tool is killed mid-file.
  const fs::path resumed = deep / base::PathFromUtf8("Вторая игра");
  {
    ToolRun slow(sync(resumed, nginx.base(), {"--connections", "1", "--limit-mb", "1"}), outFile());
    ASSERT_TRUE(slow.started());
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!platform::Stat(resumed / "big.bin.part.json").ok() &&
           std::chrono::steady_clock::now() < until && !slow.Wait(10ms)) {
    }
    ASSERT_TRUE(platform::Stat(resumed / "big.bin.part.json").ok()) << slow.out();
    slow.Kill();
  }
  ASSERT_TRUE(platform::Stat(resumed / "big.bin.part").ok());
  // Held to 1 MiB/s again so that a download report comes before the end.
  auto [again, againOut] = run(sync(resumed, nginx.base(), {"--limit-mb", "1"}));
  ASSERT_EQ(again, 0) << againOut;
  int64_t firstDone = -1;
  for (size_t at = 0, end; at < againOut.size(); at = end + 1) {
    end = std::min(againOut.find('\n', at), againOut.size());
    auto e = base::ParseJson(std::string_view(againOut).substr(at, end - at));
    if (e.ok() && e->value("event", "") == "progress" && e->value("phase", "") == "download") {
      firstDone = e->value("done", int64_t{-1});
      break;
    }
  }
  EXPECT_GE(firstDone, MiB) << "the chunks already on disk were fetched again\n" << againOut;
  EXPECT_EQ(read(resumed / "big.bin"), files.back().second);
  EXPECT_FALSE(platform::Stat(resumed / "big.bin.part.json").ok());
  EXPECT_FALSE(platform::Stat(resumed / "big.bin.part").ok());

  // A second publication, then clean with no grace: the first release folder goes.
  auto releases = [&] {
    std::vector<std::string> names;
    auto entries = platform::ListFolder(host / "files");
    for (const auto& e : entries.ok() ? *entries : std::vector<platform::FolderEntry>{})
      names.push_back(base::PathToUtf8(e.name));
    return names;
  };
  const auto first = releases();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(
      platform::WriteFile(client / "Data/ruRU/realmlist.wtf", "set realmlist new\r\n").ok());
  auto [republished, repubOut] = run({"publish", "--client", base::PathToUtf8(client), "--host",
                                      base::PathToUtf8(host), "--name", "manifest.json"});
  ASSERT_EQ(republished, 0) << repubOut;
  ASSERT_EQ(releases().size(), 2u);
  auto [cleaned, cleanOut] = run({"clean", "--host", base::PathToUtf8(host), "--grace", "0"});
  ASSERT_EQ(cleaned, 0) << cleanOut;
  const auto left = releases();
  ASSERT_EQ(left.size(), 1u) << cleanOut;
  EXPECT_NE(left[0], first[0]) << cleanOut;
}

}  // namespace
