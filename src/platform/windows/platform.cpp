#include "platform/platform.h"

// win.h brings <windows.h>, which the shell headers need first.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "platform/windows/command_line.h"
#include "platform/windows/start.h"
#include "platform/windows/win.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view longPrefix = L"\\\\?\\";
constexpr std::wstring_view longUncPrefix = L"\\\\?\\UNC\\";

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\host\share" -> "\\host\share": the plain forms are
// what users and the rest of the launcher expect to see.
std::wstring stripLongPrefix(std::wstring p) {
  if (p.starts_with(longUncPrefix)) return L"\\\\" + p.substr(longUncPrefix.size());
  if (p.starts_with(longPrefix)) return p.substr(longPrefix.size());
  return p;
}

base::Result<std::wstring> moduleFileName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::OpError("executable path", ::GetLastError());
    // A full buffer means the name was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::wstring> finalPath(const std::wstring& path) {
  // Backup semantics lets the same call open a folder; no access rights are needed to ask
  // for the name.
  win::Handle h(::CreateFileW(path.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {};
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    // Too small: n is the size needed, terminator included.
    if (n >= buf.size()) {
      buf.resize(n + 1);
      continue;
    }
    buf.resize(n);
    return stripLongPrefix(std::move(buf));
  }
}

// ShellExecute may hand the work to shell extensions that need COM on the calling thread.
class ComScope {
 public:
  ComScope()
      : ok_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComScope() {
    if (ok_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

// A program or working folder past the old path limit, in the form CreateProcess takes:
// it has no long form for either, so a path that long goes as its short (8.3) form when
// the volume keeps short names. Otherwise the path as it is, and the system's refusal.
std::wstring startablePath(const fs::path& p) {
  // CreateProcess wants a working folder shorter than MAX_PATH less room for a file name.
  if (p.native().size() < MAX_PATH - 12) return p.native();
  const std::wstring full = win::SystemPath(p);
  DWORD n = ::GetShortPathNameW(full.c_str(), nullptr, 0);
  if (n == 0) return p.native();
  std::wstring buf(n, L'\0');
  n = ::GetShortPathNameW(full.c_str(), buf.data(), n);
  if (n == 0 || n >= buf.size()) return p.native();
  buf.resize(n);
  std::wstring shortForm = stripLongPrefix(std::move(buf));
  return shortForm.size() < MAX_PATH - 12 ? shortForm : p.native();
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

DWORD win::CreateDetached(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& workdir, win::Handle* process) {
  std::wstring line = win::Widen(win::CommandLine(base::PathToUtf8(program), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A console program gets a console of its own without a window: it neither flashes one nor
  // shares ours, so interrupts typed at our terminal don't reach it. Window programs ignore
  // the flag. No handles are inherited, so the child can't keep our files or pipes alive.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  const std::wstring exe = startablePath(program), folder = startablePath(workdir);
  const wchar_t* dir = workdir.empty() ? nullptr : folder.c_str();
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir, &si,
                        &pi)) {
    return ::GetLastError();
  }
  ::CloseHandle(pi.hThread);
  if (process != nullptr) {
    process->reset(pi.hProcess);
  } else {
    ::CloseHandle(pi.hProcess);
  }
  return ERROR_SUCCESS;
}

DWORD win::ShellStart(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& workdir, win::Handle* process) {
  ComScope com;
  std::string params;
  for (const auto& a : args) params += (params.empty() ? "" : " ") + win::QuoteArg(a);
  std::wstring wideParams = win::Widen(params);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // No-async: the calling thread may end right after. No "no UI" flag: the consent prompt
  // is the point.
  sei.fMask = SEE_MASK_NOASYNC | (process != nullptr ? SEE_MASK_NOCLOSEPROCESS : 0);
  sei.lpVerb = L"open";
  sei.lpFile = program.c_str();
  sei.lpParameters = wideParams.empty() ? nullptr : wideParams.c_str();
  sei.lpDirectory = workdir.empty() ? nullptr : workdir.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&sei)) return ::GetLastError();
  if (process != nullptr) process->reset(sei.hProcess);
  return ERROR_SUCCESS;
}

base::Error win::StartProgram(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& workdir, const StartFn& create,
                              const StartFn& shellStart, win::Handle* process) {
  auto failed = [&](DWORD code) {
    return base::Errorf("exec {}: {}", base::PathToUtf8(program),
                        base::SystemReason(win::ErrorCode(code)));
  };
  DWORD code = create(program, args, workdir, process);
  if (code == ERROR_SUCCESS) return base::Error();
  // Its manifest asks for administrator rights, which only the shell can ask the user for.
  if (code != win::errorElevationRequired) return failed(code);
  code = shellStart(program, args, workdir, process);
  if (code == ERROR_SUCCESS) return base::Error();
  if (code == ERROR_CANCELLED) {
    return base::Errorf("{} запрашивает права администратора, а запрос отклонён",
                        base::PathToUtf8(program.filename()));
  }
  return failed(code);
}

fs::path ConfigDir() {
  // %APPDATA% names the roaming folder in every session; honouring it first lets a user (or
  // a test) move the launcher's settings the way XDG_CONFIG_HOME does on Linux.
  if (const wchar_t* env = ::_wgetenv(L"APPDATA"); env != nullptr && *env != L'\0') {
    fs::path fromEnv(env);
    if (fromEnv.is_absolute()) return fromEnv / "AshfenRookLauncher";
  }
  wchar_t* appData = nullptr;
  fs::path root = ".";
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &appData)) &&
      appData != nullptr && *appData != L'\0') {
    root = appData;
  }
  // Freed on failure too: the call may hand back a buffer either way.
  ::CoTaskMemFree(appData);
  return root / "AshfenRookLauncher";
}

base::Result<fs::path> ExecutablePath() {
  auto name = moduleFileName();
  if (!name.ok()) return name.error();
  if (auto resolved = finalPath(*name)) return fs::path(*resolved);
  return fs::path(stripLongPrefix(*name));
}

fs::path ExeDir() {
  auto p = ExecutablePath();
  if (!p.ok() || p->empty()) return ".";
  fs::path dir = p->parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

int64_t ProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

int CpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

base::Error StartDetached(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& workdir) {
  DWORD code = win::CreateDetached(program, args, workdir);
  if (code == ERROR_SUCCESS) return base::Error();
  return base::Errorf("exec {}: {}", base::PathToUtf8(program),
                      base::SystemReason(win::ErrorCode(code)));
}

base::Error OpenFolder(const fs::path& dir) {
  // Only ever a folder: "open" on a file would run it.
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return win::OpError(fmt::format("open {}", base::PathToUtf8(dir)), ::GetLastError());
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return base::Errorf("open {}: not a folder", base::PathToUtf8(dir));
  }
  // The shell opens the folder itself. Handing the path to explorer.exe as an argument
  // would not do: explorer reads its command line by rules of its own, and a quoted path
  // ending in a backslash arrives with the quote glued on.
  ComScope com;
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_CLASSNAME;
  sei.lpClass = L"folder";
  sei.lpVerb = L"open";
  sei.lpFile = dir.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&sei)) {
    return win::OpError(fmt::format("open {}", base::PathToUtf8(dir)), ::GetLastError());
  }
  return base::Error();
}

base::Error OpenInBrowser(std::string_view url) {
  // Addresses come from pages and manifests; any other scheme (file:, a bare path, a custom
  // protocol) would have the shell run a program.
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    return base::Errorf("open {}: not a web address", url);
  }
  // The address reaches the browser as a command line: a quote or a blank would end it
  // there and make the rest further arguments ("--flag" and the like), so addresses with
  // them are refused rather than quoted; a proper address escapes them as %22 and %20.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"';
      })) {
    return base::Errorf("open {}: quotes, blanks or control characters in the address", url);
  }
  ComScope com;
  std::wstring wide = win::Widen(url);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // No-async: the calling thread may end right after, before a deferred launch would run.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = wide.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&sei)) return win::OpError(fmt::format("open {}", url), ::GetLastError());
  return base::Error();
}

WaitResult WaitForProcessExit(int64_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0 || pid > UINT32_MAX) return WaitResult::kNotFound;
  win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return WaitResult::kNotFound;
  // INFINITE is one more than the longest finite wait.
  auto ms = std::clamp<int64_t>(limit.count(), 0, INFINITE - 1);
  switch (::WaitForSingleObject(process.get(), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0: return WaitResult::kExited;
    case WAIT_TIMEOUT: return WaitResult::kTimedOut;
    default: return WaitResult::kNotFound;
  }
}

}  // namespace platform
