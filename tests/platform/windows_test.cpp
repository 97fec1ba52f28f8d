// Windows behaviour of the platform module: names outside ASCII, command-line quoting,
// sharing and read-only marks, and starting and watching processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/instance_names.h"
#include "platform/windows/start.h"
#include "platform/windows/win.h"
#include "support/temp_dir.h"

// After win.h, which brings <windows.h>: the shell header needs it first.
#include <shellapi.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits a command line with the shell's own parser, so the tests compare against Windows and not
// against a second home-made set of rules. A failed split gives an empty list. The whole argv
// array is one allocation, which is why a single LocalFree ends it. An empty line would give the
// path of this program instead of nothing.
std::vector<std::string> splitCommandLine(const wchar_t* line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line, &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// When this binary is started as a child by the tests below, it reports what it sees and
// waits to be told to end: --child <report file> <ready event> <go event> <args...>.
constexpr std::string_view childFlag = "--child";

// Runs while globals are initialised, before main, so a child never gets as far as the test
// runner. In an ordinary run the flag is absent and this just yields false; in a child the
// function does not return, because ExitProcess ends it with code 3. The entries of argv are the
// program, the flag, the report file, the two event names, and then the arguments under test.
[[maybe_unused]] const bool childRan = [] {
  auto argv = splitCommandLine(::GetCommandLineW());
  if (argv.size() < 4 || argv[1] != childFlag) return false;
  base::Json report = base::Json::object();
  // Only what follows the five fixed entries is reported, so the parent can compare it directly
  // with the list it passed.
  report["args"] = std::vector<std::string>(argv.begin() + 5, argv.end());
  std::error_code ec;
  report["cwd"] = base::PathToUtf8(fs::current_path(ec));
  auto exe = ExecutablePath();
  report["exe"] = exe.ok() ? base::PathToUtf8(*exe) : exe.error().text();
  // The parent gets no process number from StartDetached, so the child has to tell it.
  report["pid"] = ProcessId();
  (void)platform::WriteFile(base::PathFromUtf8(argv[2]), base::EncodeJson(report));
  // Signalled only after the report has been written, so a parent woken by it can read the file
  // straight away. Each event is opened with just the right it needs: setting this one, waiting on
  // the other.
  win::Handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, win::Widen(argv[3]).c_str()));
  // The wait on this event is limited to 10 s, so a child whose parent failed early still goes
  // away by itself.
  win::Handle go(::OpenEventW(SYNCHRONIZE, FALSE, win::Widen(argv[4]).c_str()));
  ::SetEvent(ready.get());
  ::WaitForSingleObject(go.get(), 10000);
  ::ExitProcess(3);
}();

// Checks the quoting twice: each argument against its exact text, then all of them joined into one
// line and split again by Windows. The second half catches arguments that look right alone but run
// into their neighbours.
TEST(CommandLine, QuotesSoTheChildSplitsItBack) {
  struct Case {
    std::string arg, want;
  };
  // An empty argument needs its quotes, or it would vanish and shift the ones after it.
  // Backslashes count only before a quote: in the case with an inner quote, the one backslash is
  // doubled and one more escapes the quote, which makes three.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},                 // backslashes alone stay literal
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // ... but not before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},                           // ... nor before an inner quote
      {"Привет мир", "\"Привет мир\""},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(win::QuoteArg(c.arg), c.want);
    all.push_back(c.arg);
  }
  const std::string program = R"(C:\Program Files\Игра\game.exe)";
  std::wstring line = win::Widen(win::CommandLine(program, all));
  std::vector<std::string> want = {program};
  want.insert(want.end(), all.begin(), all.end());
  EXPECT_EQ(splitCommandLine(line.c_str()), want);
}

// The installed-programs entry follows a self-update only for the installed copy.
TEST(NoteInstalledVersion, UpdatesOnlyTheEntryOfThisFolder) {
  // The process number keeps runs at the same time from sharing an entry. The entry sits under the
  // current user's key.
  const std::wstring name = L"AshfenRookLauncherTest" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
  struct Entry {
    HKEY h = nullptr;
    ~Entry() {
      if (h != nullptr) ::RegCloseKey(h);
    }
  } entry;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &entry.h, nullptr),
            ERROR_SUCCESS);
  // Declared after entry, so it is destroyed first: the key is deleted while its handle is still
  // open, and Windows drops it when that handle closes. It also cleans up when an assertion leaves
  // the test early.
  struct Removed {
    std::wstring path;
    ~Removed() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()); }
  } removed{path};
  // The registry wants the size in bytes with the closing zero included: "1.0.0" takes (5 + 1) * 2
  // = 12.
  auto set = [&](const wchar_t* value, const std::wstring& text) {
    ::RegSetValueExW(entry.h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  };
  // The buffer starts zeroed, so a failed read comes back as empty text and the comparison fails
  // plainly.
  auto version = [&] {
    wchar_t buf[64] = {};
    DWORD bytes = sizeof buf;
    ::RegGetValueW(entry.h, nullptr, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, buf, &bytes);
    return std::wstring(buf);
  };
  // NoteInstalledVersion takes only the last part of the registry path, in UTF-8, while the test
  // itself works with the full wide path.
  const std::string key = win::Narrow(name);
  set(L"DisplayVersion", L"1.0.0");

  set(L"InstallLocation", L"C:\\Somewhere\\Else");
  NoteInstalledVersion(key, "1.2.0");
  // The entry names another folder, so the version must stay as it was.
  EXPECT_EQ(version(), L"1.0.0");

  // The folder as the setup program wrote it: other case, a closing backslash.
  std::wstring here = ExeDir().wstring();
  std::transform(here.begin(), here.end(), here.begin(), ::towupper);
  set(L"InstallLocation", here + L"\\");
  NoteInstalledVersion(key, "1.2.0");
  EXPECT_EQ(version(), L"1.2.0");

  NoteInstalledVersion("NoSuchEntryAtAll", "1.2.0");  // nothing to update, nothing created
  HKEY none = nullptr;
  EXPECT_NE(
      ::RegOpenKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NoSuchEntryAtAll",
                      0, KEY_QUERY_VALUE, &none),
      ERROR_SUCCESS);
}

TEST(ConfigDir, IsUnderRoamingAppData) {
  // Read as wide text, so a user name outside ASCII arrives unchanged.
  const wchar_t* appData = ::_wgetenv(L"APPDATA");
  ASSERT_NE(appData, nullptr);
  EXPECT_EQ(ConfigDir(), fs::path(appData) / "AshfenRookLauncher");
}

TEST(File, CyrillicNamesRoundTrip) {
  test::TempDir dir;
  const std::string name = "Данные ёж.bin";
  fs::path p = dir.path() / base::PathFromUtf8(name);
  {
    // The inner block ends the life of this File before the folder is listed and the size is read.
    auto f = File::Open(p, File::Mode::kCreateTruncate);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE(f->WriteAt("abc", 0).ok());
  }
  // The name on disk is the real one, not the UTF-8 bytes read as another code page.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(base::PathToUtf8(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{name});

  auto info = Stat(p);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->size, 3);
  EXPECT_FALSE(info->isDir);
  EXPECT_TRUE(Stat(dir.path())->isDir);

  // Errors name the path readably.
  fs::path missing = dir.path() / base::PathFromUtf8("нет.bin");
  auto st = Stat(missing);
  ASSERT_FALSE(st.ok());
  // The message must carry the operation, the path as UTF-8 and a colon before the system's own
  // text.
  EXPECT_NE(st.error().text().find("stat " + base::PathToUtf8(missing) + ": "), std::string::npos)
      << st.error().text();
  auto f = File::Open(missing, File::Mode::kRead);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().text().find("нет.bin: "), std::string::npos) << f.error().text();
}

TEST(Stat, CountsNanosecondsFromTheUnixEpoch) {
  test::TempDir dir;
  dir.Write("f", "x");
  {
    // The right to write attributes is enough to set a file time. The block closes the handle
    // before Stat looks at the file.
    win::Handle h(::CreateFileW((dir / "f").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.valid());
    // 2001-09-09 01:46:40 UTC plus 123456700 ns, in 100 ns ticks since 1601.
    uint64_t ticks = 116444736000000000ull + 10000000000000000ull + 1234567ull;
    // FILETIME keeps the count in two halves: the cast cuts off the low 32 bits, the shift brings
    // down the high 32.
    FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &t));
  }
  auto info = Stat(dir / "f");
  ASSERT_TRUE(info.ok()) << info.error().text();
  // Taking off the 116444736000000000 ticks between 1601 and 1970 leaves 10000000001234567, and
  // times 100 ns that is the number here. A double could not hold it exactly, so the sum has to
  // stay in integers.
  EXPECT_EQ(info->modTimeNs, 1000000000123456700);
}

TEST(File, AllocateGrowsButNeverShrinks) {
  test::TempDir dir;
  auto f = File::Open(dir / "part", File::Mode::kCreateTruncate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->WriteAt("abcdef", 0).ok());
  // Asking for less than the file holds succeeds and changes nothing: 6 bytes stay 6.
  ASSERT_TRUE(f->Allocate(4).ok());
  EXPECT_EQ(*f->Size(), 6);
  ASSERT_TRUE(f->Allocate(10).ok());
  EXPECT_EQ(*f->Size(), 10);
  char buf[16];
  // The request is for 16 bytes but the file ends at 10, so a short count is a normal result and
  // not an error. The four bytes added by Allocate read as zeros.
  ASSERT_EQ(*f->ReadAt(buf, 16, 0), 10);
  EXPECT_EQ(std::string(buf, 10), std::string("abcdef") + std::string(4, '\0'));
  ASSERT_TRUE(f->Truncate(2).ok());
  EXPECT_EQ(*f->Size(), 2);
}

// Eight threads share one File and each writes its own letter to every eighth chunk. A call that
// relied on the shared file position instead of its own offset would put a chunk where another
// thread's belongs.
TEST(File, InterleavedPositionalCallsLandInPlace) {
  test::TempDir dir;
  auto f = File::Open(dir / "part", File::Mode::kCreateTruncate);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // Interleaved writers and a reader at once land every byte where it belongs.
  constexpr int writers = 8, chunks = 32, chunk = 4096;
  {
    // Each jthread joins when the vector is destroyed, so the block's end guarantees that all
    // writes are done before the file is read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < writers; ++t) {
      // The thread number is copied, because the loop goes on changing t while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < chunks; ++i) {
          // Thread 2 in round 3 writes chunk 3 * 8 + 2 = 26, at byte 106496. Together the chunks
          // fill 8 * 32 * 4096 = 1048576 bytes without gaps or overlap.
          int64_t at = static_cast<int64_t>(i * writers + t) * chunk;
          EXPECT_TRUE(f->WriteAt(std::string(chunk, static_cast<char>('a' + t)), at).ok());
          char probe[16];
          EXPECT_TRUE(f->ReadAt(probe, sizeof probe, at).ok());
        }
      });
    }
  }
  std::string all(static_cast<size_t>(writers) * chunks * chunk, '\0');
  ASSERT_EQ(*f->ReadAt(all.data(), static_cast<int64_t>(all.size()), 0),
            static_cast<int64_t>(all.size()));
  for (size_t at = 0; at < all.size(); at += chunk) {
    // The letter follows from the chunk number: chunk 26 gives 26 % 8 = 2, so 'c'. Only the first
    // byte of each chunk is looked at.
    ASSERT_EQ(all[at], static_cast<char>('a' + (at / chunk) % writers)) << at;
  }
  char past[4];
  // Reading past the end is a success with 0 bytes.
  EXPECT_EQ(*f->ReadAt(past, sizeof past, static_cast<int64_t>(all.size()) + 10), 0);
}

// Takes the file calls one after another through a path longer than the classic Windows limit of
// 260 characters, so each of them has to cope with long names by itself.
TEST(File, DeepCyrillicPathsPastTheOldLimit) {
  test::TempDir dir;
  // Each round adds 26 UTF-16 units, 25 for the name and one for the separator, until the path
  // reaches at least 300.
  fs::path deep = dir.path();
  while (deep.native().size() < 300) deep /= base::PathFromUtf8("Очень глубокая папка игры");
  ASSERT_TRUE(platform::MakeDirs(deep).ok());
  const fs::path file = deep / base::PathFromUtf8("Текстуры высокого качества.bin");
  // Guards the test itself: with a shorter path everything below would pass without proving
  // anything.
  ASSERT_GT(file.native().size(), 260u);
  {
    auto f = File::Open(file, File::Mode::kCreateTruncate);
    ASSERT_TRUE(f.ok()) << f.error().text();
    // The text is 12 bytes in UTF-8, which Allocate then extends to the 64 that Stat must report.
    ASSERT_TRUE(f->WriteAt("данные", 0).ok());
    ASSERT_TRUE(f->Allocate(64).ok());
  }
  auto info = Stat(file);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->size, 64);
  EXPECT_TRUE(Stat(deep)->isDir);
  auto list = ListFolder(deep);
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Exactly one entry, so "." and ".." must not be listed. The check has to come before the other
  // files are written into this folder.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, file.filename());

  ASSERT_TRUE(platform::WriteFile(deep / "state.json.tmp", "{}").ok());
  base::Error err = platform::RenameOver(deep / "state.json.tmp", deep / "state.json");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(*platform::ReadFile(deep / "state.json"), "{}");
  err = WritePrivateFile(deep / "key", "secret");
  EXPECT_TRUE(err.ok()) << err.text();
  err = platform::RemoveFile(file);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(Stat(file).ok());
}

// Windows itself refuses to replace or delete a file marked read-only, so RenameOver and
// RemoveFile have to deal with the mark on the target.
TEST(ReadOnlyMark, NeitherBlocksReplacingNorRemoving) {
  test::TempDir dir;
  fs::path target = dir / "target";
  dir.Write("target", "old");
  ASSERT_TRUE(platform::SetReadOnly(target).ok());
  ASSERT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  dir.Write("new", "new");
  base::Error err = platform::RenameOver(dir / "new", target);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(dir.Read("target"), "new");

  // Marked again because the file now under this name is the one moved in, which never had the
  // mark.
  ASSERT_TRUE(platform::SetReadOnly(target).ok());
  err = platform::RemoveFile(target);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(fs::exists(target));
}

TEST(Rename, OverAFileFollowsHowItsHoldersShare) {
  test::TempDir dir;
  fs::path target = dir / "target";
  dir.Write("target", "old");
  dir.Write("new", "new");
  {
    // Another program holding the file without delete sharing: the move must fail.
    win::Handle held(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    // The block also ends this hold before the next step: the handle shares reading only, so
    // opening the file for writing would be refused while it lives.
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(platform::RenameOver(dir / "new", target).ok());
    // A refused move must leave the old contents in place.
    EXPECT_EQ(dir.Read("target"), "old");
  }
  // Our own open files share everything, so a part file can be moved and removed while a
  // writer still has it, as on posix.
  auto part = File::Open(target, File::Mode::kReadWrite);
  ASSERT_TRUE(part.ok());
  base::Error err = platform::RenameOver(target, dir / "moved");
  ASSERT_TRUE(err.ok()) << err.text();
  err = platform::RemoveFile(dir / "moved");
  EXPECT_TRUE(err.ok()) << err.text();
}

// Holds refusals only, since an accepted address would open a real browser. The entry "httpx"
// catches a check that merely looks for "http" at the start.
TEST(OpenInBrowser, RefusesAnythingButWebAddresses) {
  const char* refused[] = {
      "file:///C:/Windows/notepad.exe",
      R"(C:\Windows\notepad.exe)",
      "notepad",
      "javascript:alert(1)",
      "ftp://example.org/",
      "httpx://example.org/",
      "",
      "https://example.org/\n--flag",
      // The browser gets the address on its command line: a quote or a blank would split it.
      "https://example.org/\" --new-window \"file:///C:/",
      "https://example.org/a b",
      "https://example.org/\tx",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(OpenInBrowser(url).ok());
  }
}

// A named event with a name of this run only.
struct NamedEvent {
  std::string name = "ashfen-test-" + std::to_string(std::random_device{}());
  // Must stay below name, because members are initialised in order and this one reads it. The
  // event is manual-reset and starts unset: once set, it stays set, even if the other side begins
  // waiting later.
  win::Handle h{::CreateEventW(nullptr, TRUE, FALSE, win::Widen(name).c_str())};
};

// Starts a copy of this test program as the child, with blanks and Cyrillic letters in its folder
// and file name, and compares the child's report with what was asked for.
TEST(StartDetached, ChildSeesItsArgumentsFolderAndPath) {
  test::TempDir dir;
  fs::path folder = dir.path() / base::PathFromUtf8("Папка с пробелом");
  fs::create_directories(folder);
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.error().text();
  fs::path exe = folder / base::PathFromUtf8("дочерний.exe");
  fs::copy_file(*self, exe);

  // Both events must exist before the start, because the child only opens them and does not create
  // them.
  NamedEvent ready, go;
  ASSERT_TRUE(ready.h.valid() && go.h.valid());
  // Each entry breaks a different shortcut in quoting: an empty one, a blank, inner quotes, a
  // closing backslash after a blank, and letters outside ASCII.
  const std::vector<std::string> passed = {"", "two words", R"(say "hi")", R"(C:\dir with space\)",
                                           "Привет"};
  std::vector<std::string> args = {std::string(childFlag), base::PathToUtf8(dir / "report.json"),
                                   ready.name, go.name};
  args.insert(args.end(), passed.begin(), passed.end());
  base::Error err = StartDetached(exe, args, folder);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(::WaitForSingleObject(ready.h.get(), 20000), WAIT_OBJECT_0);

  auto report = base::ParseJson(dir.Read("report.json"));
  ASSERT_TRUE(report.ok()) << dir.Read("report.json");
  EXPECT_EQ((*report)["args"].get<std::vector<std::string>>(), passed);
  fs::path cwd = base::PathFromUtf8((*report)["cwd"].get<std::string>());
  fs::path seen = base::PathFromUtf8((*report)["exe"].get<std::string>());
  std::error_code ec;
  // Compares the folders themselves and not their spelling, since Windows may report the same one
  // by a short or a long name.
  EXPECT_TRUE(fs::equivalent(cwd, folder, ec)) << base::PathToUtf8(cwd);
  EXPECT_TRUE(fs::equivalent(seen, exe, ec)) << base::PathToUtf8(seen);
  EXPECT_EQ(base::PathToUtf8(seen.filename()), "дочерний.exe");
  // The prefix for long paths must not leak into what ExecutablePath hands out.
  EXPECT_FALSE(base::PathToUtf8(seen).starts_with(R"(\\?\)")) << base::PathToUtf8(seen);

  int64_t pid = (*report)["pid"].get<int64_t>();
  // The child is still waiting for the go event, so a short wait has to time out. Setting the
  // event before this line would let the child end too early.
  EXPECT_EQ(WaitForProcessExit(pid, 10ms), WaitResult::kTimedOut);
  ::SetEvent(go.h.get());
  EXPECT_EQ(WaitForProcessExit(pid, 20s), WaitResult::kExited);
}

TEST(ShellStart, ChildRunsInTheGivenFolder) {
  // The path a program that asks for elevation takes; Wine starts it without asking.
  test::TempDir dir;
  fs::path folder = dir.path() / base::PathFromUtf8("Папка игры");
  fs::create_directories(folder);
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.error().text();
  fs::path exe = folder / "game.exe";
  fs::copy_file(*self, exe);
  NamedEvent ready, go;
  std::vector<std::string> args = {std::string(childFlag), base::PathToUtf8(dir / "report.json"),
                                   ready.name, go.name, "two words"};
  // ShellStart answers with a Windows error code, not a base::Error, so success is ERROR_SUCCESS.
  ASSERT_EQ(win::ShellStart(exe, args, folder), DWORD{ERROR_SUCCESS});
  ASSERT_EQ(::WaitForSingleObject(ready.h.get(), 20000), WAIT_OBJECT_0);
  ::SetEvent(go.h.get());
  auto report = base::ParseJson(dir.Read("report.json"));
  ASSERT_TRUE(report.ok());
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(base::PathFromUtf8((*report)["cwd"].get<std::string>()), folder, ec));
  EXPECT_EQ((*report)["args"].get<std::vector<std::string>>(),
            std::vector<std::string>{"two words"});
}

// Passes made-up start functions to StartProgram, so every outcome can be played through without a
// real program or an elevation prompt.
TEST(StartProgram, AsksForElevationOnlyWhenThePlainStartNeedsIt) {
  struct Case {
    const char* name;
    // What the two made-up starts return. The shell value matters only if the plain start reports
    // that elevation is required.
    DWORD create, shell;
    bool shellCalled;
    std::string wantError;  // empty: success
  };
  const fs::path exe = base::PathFromUtf8(R"(C:\Игры\Ashfen-Rook.exe)");
  // A missing program must fail without trying the shell. A refused prompt gets its own message
  // naming the program, while other shell failures are reported like a failed plain start.
  const Case cases[] = {
      {"plain start", ERROR_SUCCESS, ERROR_SUCCESS, false, ""},
      {"missing program", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, false, "exec "},
      {"elevation granted", win::errorElevationRequired, ERROR_SUCCESS, true, ""},
      {"elevation refused", win::errorElevationRequired, ERROR_CANCELLED, true,
       "Ashfen-Rook.exe запрашивает права администратора, а запрос отклонён"},
      {"shell fails", win::errorElevationRequired, ERROR_ACCESS_DENIED, true, "exec "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path shellDir;
    bool shellCalled = false;
    auto create = [&](const fs::path&, const std::vector<std::string>&, const fs::path&,
                      win::Handle*) { return c.create; };
    auto shell = [&](const fs::path& p, const std::vector<std::string>&, const fs::path& wd,
                     win::Handle*) {
      shellCalled = true;
      EXPECT_EQ(p, exe);
      shellDir = wd;
      return c.shell;
    };
    base::Error err = win::StartProgram(exe, {}, exe.parent_path(), create, shell);
    EXPECT_EQ(shellCalled, c.shellCalled);
    if (c.shellCalled) {
      EXPECT_EQ(shellDir, exe.parent_path());
    }
    if (c.wantError.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      ASSERT_FALSE(err.ok());
      // Only the beginning is compared, because the system's own error text may follow and differs
      // with the language of Windows.
      EXPECT_EQ(err.text().substr(0, c.wantError.size()), c.wantError) << err.text();
    }
  }
}

// Only the refusals are tried, since a success would open a window on the desktop.
TEST(OpenFolder, OpensOnlyFolders) {
  test::TempDir dir;
  // A file would be run, not shown.
  dir.Write("game.exe", "MZ");
  EXPECT_FALSE(OpenFolder(dir / "game.exe").ok());
  EXPECT_FALSE(OpenFolder(dir / "missing").ok());
}

TEST(InstanceNames, MutexAndPipeShareOneScope) {
  // The reference names; each case below changes one input at most, so a mismatch points at the
  // input that was left out of a name.
  const auto mine = win::MakeInstanceNames("id", "/cfg", L"S-1-5-21-1", 1);
  struct Case {
    const char* name;
    win::InstanceNames other;
    bool same;
  };
  const Case cases[] = {
      {"same start", win::MakeInstanceNames("id", "/cfg", L"S-1-5-21-1", 1), true},
      {"another logon session", win::MakeInstanceNames("id", "/cfg", L"S-1-5-21-1", 2), false},
      {"another user", win::MakeInstanceNames("id", "/cfg", L"S-1-5-21-2", 1), false},
      {"another scope", win::MakeInstanceNames("id", "/cfg2", L"S-1-5-21-1", 1), false},
      {"another id", win::MakeInstanceNames("id2", "/cfg", L"S-1-5-21-1", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects part ways together: a mutex of one scope with a pipe of another is how
    // a second session ends up retrying against a pipe it can never own.
    EXPECT_EQ(c.other.mutex == mine.mutex, c.same);
    EXPECT_EQ(c.other.pipe == mine.pipe, c.same);
  }
  EXPECT_TRUE(mine.mutex.starts_with(L"Local\\"));
  EXPECT_TRUE(mine.pipe.starts_with(L"\\\\.\\pipe\\"));
  EXPECT_EQ(mine.mutex.substr(6), mine.pipe.substr(9));
}

TEST(StartDetached, ReportsAMissingProgram) {
  test::TempDir dir;
  // The folder exists and only the program is missing, so the error must come from the start and
  // name the full path after "exec".
  base::Error err = StartDetached(dir / "no-such-program.exe", {}, dir.path());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(
      err.text().starts_with("exec " + base::PathToUtf8(dir / "no-such-program.exe") + ": "))
      << err.text();
}

}  // namespace
}  // namespace platform
