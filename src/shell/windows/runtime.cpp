#include "shell/windows/runtime.h"

#include <shellapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/scope_exit.h"
#include "net/http_client.h"
#include "shell/windows/installer_trust.h"
#include "shell/windows/wide.h"

namespace shell::win {

namespace {

constexpr const wchar_t* runtimeClientKey =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* bootstrapperURL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The bootstrapper is about 2 MB; anything far larger is not it.
constexpr int64_t bootstrapperLimit = 32 << 20;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring moduleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring readVersion(HKEY root, const std::wstring& subkey) {
  wchar_t value[128] = {};
  DWORD size = sizeof(value);
  if (RegGetValueW(root, subkey.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return value;
}

std::wstring tempInstallerPath() {
  wchar_t dir[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  std::wstring base = n > 0 && n <= MAX_PATH ? std::wstring(dir, n) : std::wstring();
  return base + L"AshfenRook-WebView2Setup-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L".exe";
}

base::Error download(const base::Context& ctx, const std::wstring& path) {
  // Created fresh (never an existing file someone placed there) and written through this
  // handle only.
  Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) {
    return base::Errorf("не удалось создать временный файл (код {})", GetLastError());
  }
  net::ClientOptions opts;
  opts.requestTimeout = std::chrono::minutes(5);
  net::Client client(opts);
  int64_t written = 0;
  auto resp = client.Get(
      ctx, net::Request{bootstrapperURL, {}},
      [](const net::Response& r) -> base::Error {
        if (r.status != 200) return base::Errorf("сервер ответил {}", r.status);
        return {};
      },
      [&](std::string_view piece) -> base::Error {
        written += static_cast<int64_t>(piece.size());
        if (written > bootstrapperLimit) return base::Errorf("файл слишком велик");
        DWORD done = 0;
        if (!WriteFile(out.get(), piece.data(), static_cast<DWORD>(piece.size()), &done, nullptr) ||
            done != piece.size()) {
          return base::Errorf("не удалось записать временный файл (код {})", GetLastError());
        }
        return {};
      });
  if (!resp.ok()) return resp.error();
  return {};
}

// Runs the installer and waits for it. ShellExecuteEx rather than CreateProcess: a
// machine-wide install may need elevation, and only the shell can ask the user for it.
base::Result<DWORD> runAndWait(const base::Context& ctx, const std::wstring& path) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = path.c_str();
  info.lpParameters = L"/silent /install";
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
    return base::Errorf("не удалось запустить установщик (код {})", GetLastError());
  }
  Handle process(info.hProcess);
  while (WaitForSingleObject(process.get(), 200) == WAIT_TIMEOUT) {
    // Stopping an installer halfway could leave a broken runtime; it is left to finish.
    if (base::Error err = ctx.Err(); !err.ok()) return err;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

}  // namespace

base::Result<Loader> Loader::Load() {
  // The full path: a bare name would also be looked for in the working folder and along
  // PATH, where anyone could put a DLL of that name.
  std::wstring path = moduleFolder() + L"WebView2Loader.dll";
  HMODULE m = LoadLibraryW(path.c_str());
  if (m == nullptr)
    return base::Errorf("не найден компонент WebView2Loader.dll рядом с программой");
  auto fn = reinterpret_cast<wv2::CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")));
  if (fn == nullptr) {
    FreeLibrary(m);
    return base::Errorf("компонент WebView2Loader.dll повреждён или устарел");
  }
  return Loader(m, fn);
}

Loader::Loader(Loader&& o) noexcept
    : module_(std::exchange(o.module_, nullptr)), create_(std::exchange(o.create_, nullptr)) {}

Loader::~Loader() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool IsInstalledVersion(std::wstring_view pv) { return !pv.empty() && pv != L"0.0.0.0"; }

bool RuntimeInstalled() {
  // A 64-bit process sees the updater's machine-wide key under WOW6432Node, where the
  // 32-bit updater writes it.
  return IsInstalledVersion(readVersion(
             HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + runtimeClientKey)) ||
         IsInstalledVersion(
             readVersion(HKEY_CURRENT_USER, std::wstring(L"Software\\") + runtimeClientKey));
}

base::Error InstallRuntime(const base::Context& ctx) {
  std::wstring path = tempInstallerPath();
  base::ScopeExit removeFile([&] { DeleteFileW(path.c_str()); });

  base::Logf("окно: среда WebView2 не установлена, загружаю установщик");
  if (base::Error err = download(ctx, path); !err.ok()) {
    if (base::IsContextError(err)) return err;
    return base::Wrapf(err, "не удалось загрузить установщик WebView2: {}", err);
  }

  // Held open without write or delete sharing from the check until the installer has
  // ended, so the checked file is the one that runs. Declared after removeFile: it closes
  // first.
  Handle hold(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (hold.get() == INVALID_HANDLE_VALUE) {
    return base::Errorf("не удалось открыть установщик WebView2 (код {})", GetLastError());
  }
  if (base::Error err = VerifySignedBy(path, runtimeSigner); !err.ok()) {
    return base::Wrapf(err, "не удалось проверить подпись установщика WebView2: {}", err);
  }

  base::Logf("окно: подпись установщика WebView2 проверена, устанавливаю");
  auto code = runAndWait(ctx, path);
  if (!code.ok()) {
    if (base::IsContextError(code.error())) return code.error();
    return base::Wrapf(code.error(), "не удалось установить среду WebView2: {}", code.error());
  }
  if (!RuntimeInstalled()) {
    return base::Errorf("не удалось установить среду WebView2 (код установщика {})", *code);
  }
  return {};
}

}  // namespace shell::win
