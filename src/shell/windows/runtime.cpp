#include "shell/windows/runtime.h"

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/scope_exit.h"
#include "net/http_client.h"
#include "shell/windows/installer_trust.h"
#include "shell/windows/installer_window.h"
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

base::Result<std::wstring> InstallerPath() {
  // Asked for its size first: a temp folder longer than MAX_PATH is real, and a fixed buffer
  // would lose it (and with it, quietly, the folder the installer lands in).
  DWORD need = GetTempPathW(0, nullptr);
  if (need == 0) {
    return base::Errorf("не удалось определить временную папку (код {})", GetLastError());
  }
  std::wstring dir(need, L'\0');
  DWORD n = GetTempPathW(need, dir.data());
  if (n == 0 || n >= need) {
    return base::Errorf("не удалось определить временную папку (код {})", GetLastError());
  }
  dir.resize(n);
  if (dir.back() != L'\\') dir.push_back(L'\\');
  return dir + L"AshfenRook-WebView2Setup-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L".exe";
}

base::Error DownloadInstaller(const base::Context& ctx, const std::string& url,
                              const std::wstring& path, const Progress& progress) {
  // Created fresh (never an existing file someone placed there) and written through this
  // handle only.
  Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) {
    return base::Errorf("не удалось создать временный файл (код {})", GetLastError());
  }
  net::ClientOptions opts;
  opts.requestTimeout = std::chrono::minutes(5);
  // TLS is all that vouches for the file on its way here (its signature is checked after),
  // so neither the address nor a redirect may fall back to plain http.
  opts.httpsOnly = true;
  net::Client client(opts);
  int64_t written = 0, total = -1;
  auto resp = client.Get(
      ctx, net::Request{url, {}},
      [&](const net::Response& r) -> base::Error {
        if (r.status != 200) return base::Errorf("сервер ответил {}", r.status);
        total = r.contentLength;
        if (progress) progress(0, total);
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
        if (progress) progress(written, total);
        return {};
      });
  if (!resp.ok()) return resp.error();
  return {};
}

namespace {

// What the install is doing, for the window; written by the worker, read by the UI thread.
struct InstallStatus {
  enum Phase : int { kDownload, kVerify, kInstall };
  std::atomic<int> phase{kDownload};
  std::atomic<int64_t> done{0}, total{-1};
};

base::Error installSteps(const base::Context& ctx, const std::wstring& path,
                         InstallStatus& status) {
  base::Logf("окно: среда WebView2 не установлена, загружаю установщик");
  base::Error err = DownloadInstaller(ctx, bootstrapperURL, path, [&](int64_t d, int64_t t) {
    // Relaxed: the window only shows the figures; nothing else depends on them.
    status.done.store(d, std::memory_order_relaxed);
    status.total.store(t, std::memory_order_relaxed);
  });
  if (!err.ok()) {
    if (base::IsContextError(err)) return err;
    return base::Wrapf(err, "не удалось загрузить установщик WebView2: {}", err);
  }

  status.phase = InstallStatus::kVerify;
  // Held open without write or delete sharing from the check until the installer has
  // ended, so the checked file is the one that runs.
  Handle hold(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (hold.get() == INVALID_HANDLE_VALUE) {
    return base::Errorf("не удалось открыть установщик WebView2 (код {})", GetLastError());
  }
  if (err = VerifySignedBy(path, runtimeSigner); !err.ok()) {
    return base::Wrapf(err, "не удалось проверить подпись установщика WebView2: {}", err);
  }

  status.phase = InstallStatus::kInstall;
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

constexpr const char* downloadText =
    "Для работы лаунчера нужен компонент Microsoft Edge WebView2. Загружаю его установщик…";
constexpr const char* verifyText = "Проверяю подпись установщика WebView2…";
constexpr const char* installText =
    "Устанавливаю компонент Microsoft Edge WebView2. Это может занять несколько минут.";
constexpr const char* cancelText = "Отменяю… Начатая установка будет доведена до конца.";

}  // namespace

base::Error InstallRuntime(const base::Context& ctx) {
  auto path = InstallerPath();
  if (!path.ok()) {
    return base::Wrapf(path.error(), "не удалось подготовить установку WebView2: {}", path.error());
  }
  base::ScopeExit removeFile([&] { DeleteFileW(path->c_str()); });

  auto [workCtx, cancel] = base::WithCancel(ctx);
  bool cancelled = false;
  std::unique_ptr<InstallerWindow> window;
  auto created = InstallerWindow::Create([&] {
    cancel();
    cancelled = true;
  });
  // Without a window the install still runs; the user just sees less.
  if (created.ok())
    window = std::move(*created);
  else
    base::Logf("окно: {}", created.error().text());

  InstallStatus status;
  base::Error result;
  Handle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!finished.get()) return base::Errorf("не удалось подготовить установку WebView2");
  // The work runs on a thread of its own so the window keeps answering meanwhile.
  std::thread worker([&, ctx2 = workCtx] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    result = installSteps(ctx2, *path, status);
    if (SUCCEEDED(com)) CoUninitialize();
    SetEvent(finished.get());
  });
  HANDLE wait = finished.get();
  int shownPhase = -1;
  while (MsgWaitForMultipleObjects(1, &wait, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // A quit request is for the loop that comes after this one.
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!window) continue;
    int phase = cancelled ? -2 : status.phase.load();
    if (phase != shownPhase) {
      shownPhase = phase;
      window->SetText(phase == -2                         ? cancelText
                      : phase == InstallStatus::kDownload ? downloadText
                      : phase == InstallStatus::kVerify   ? verifyText
                                                          : installText);
    }
    if (phase == InstallStatus::kDownload) {
      window->SetProgress(status.done.load(std::memory_order_relaxed),
                          status.total.load(std::memory_order_relaxed));
    } else {
      window->SetProgress(0, -1);
    }
  }
  worker.join();
  // The user closed the window: say so in words, keeping the cancellation recognisable.
  if (cancelled && base::IsContextError(result)) {
    return base::Error::Wrap("установка среды WebView2 отменена", result);
  }
  return result;
}

}  // namespace shell::win
