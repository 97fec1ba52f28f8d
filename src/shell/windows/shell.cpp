// The shell on Windows: a frameless Win32 window holding one WebView2 view, the page
// served from memory, page calls and events through the shared bridge.

#include "shell/shell.h"

#include <objbase.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "platform/platform.h"
#include "shell/windows/addresses.h"
#include "shell/windows/folder_dialog.h"
#include "shell/windows/runtime.h"
#include "shell/windows/state.h"
#include "shell/windows/webview.h"
#include "shell/windows/wide.h"
#include "shell/windows/window.h"

namespace shell {

namespace win {

void Post(const StatePtr& st, std::function<void()> fn) {
  HWND target;
  {
    std::lock_guard lock(st->mu);
    st->posted.push_back(std::move(fn));
    target = st->target;
  }
  if (target != nullptr) PostMessageW(target, runPostedMessage, 0, 0);
}

void RunPosted(Shell::State& st) {
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(st.mu);
      if (st.posted.empty()) return;
      fn = std::move(st.posted.front());
      st.posted.pop_front();
    }
    fn();
  }
}

bool StartTask(const StatePtr& st, std::function<void()> fn) {
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return false;
    ++st->tasks;
  }
  std::thread([st, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(st->mu);
    --st->tasks;
    st->cv.notify_all();
  }).detach();
  return true;
}

void Fail(Shell::State& st, base::Error err) {
  if (st.fatal.ok()) st.fatal = std::move(err);
  PostQuitMessage(0);
}

}  // namespace win

namespace {

using win::StatePtr;

// COM for this thread, in the single-threaded apartment the web view and the folder
// dialog require; undone on every way out of Run.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Runs messages until none is waiting. A quit request met here is dropped: the loop it
// was for has already ended.
void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Waits until no task runs, keeping messages flowing so that tasks waiting for the UI
// thread (answers, dialogs refused while closing) can finish.
void drainTasks(const StatePtr& st) {
  while (true) {
    pumpMessages();
    std::unique_lock lock(st->mu);
    if (st->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return st->tasks == 0; })) {
      return;
    }
  }
}

}  // namespace

Shell::Shell() : st_(std::make_shared<State>()) {}

Shell::~Shell() = default;

namespace {

base::Error runWindow(const StatePtr& st, Options opt) {
  st->opt = std::move(opt);
  const Options& o = st->opt;
  // On every way out, also the early ones: a later ChooseFolder must answer at once
  // instead of waiting for a window that will never come.
  base::ScopeExit closed([&] {
    std::lock_guard lock2(st->mu);
    st->closing = true;
    st->target = nullptr;
    for (auto& f : st->folders) f->finish(std::string());
  });

  // The lock comes before the window: a second start needs no window to hand itself over.
  std::unique_ptr<platform::InstanceLock> lock;
  if (!o.singleInstanceId.empty()) {
    auto onSecond = o.onSecondInstance;
    auto taken = platform::TakeInstanceLock(o.singleInstanceId, o.singleInstanceScope, o.args,
                                            [onSecond](platform::SecondStart s) {
                                              if (onSecond) onSecond(s);
                                            });
    if (!taken.ok()) {
      // Better two windows than none.
      base::Logf("окно: {}", taken.error().text());
    } else if (*taken == nullptr) {
      return {};
    } else {
      lock = std::move(*taken);
    }
  }

  win::EnableDpiAwareness();
  ComApartment com;
  if (FAILED(com.result())) {
    return base::Errorf("окно: не удалось подготовить COM (код 0x{:08X})",
                        static_cast<uint32_t>(com.result()));
  }

  auto loader = win::Loader::Load();
  if (!loader.ok()) return loader.error();
  if (!win::RuntimeInstalled()) {
    // A stuck installer must not keep the launcher from ever starting or reporting.
    auto [ctx, cancel] = base::WithTimeout(st->life.ctx, std::chrono::minutes(10));
    if (base::Error err = win::InstallRuntime(ctx); !err.ok()) return err;
  }

  auto window = win::Window::Create(st.get());
  if (!window.ok()) return window.error();
  HWND hwnd = (*window)->hwnd();
  st->window = hwnd;
  {
    std::lock_guard lock2(st->mu);
    st->target = hwnd;
    // Work posted before the window existed.
    if (!st->posted.empty()) PostMessageW(hwnd, win::runPostedMessage, 0, 0);
  }

  if (base::Error err = win::StartWebView(st, *loader); !err.ok()) {
    // No page and no hooks ran: nothing to shut down but the window.
    st->window = nullptr;
    return err;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  win::StartTask(st, [st] {
    if (st->opt.onStartup) st->opt.onStartup(st->life.ctx);
    std::lock_guard lock2(st->mu);
    st->started = true;
    st->cv.notify_all();
  });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  {
    std::lock_guard lock2(st->mu);
    st->closing = true;
    for (auto& f : st->folders) f->finish(std::string());
  }
  ShowWindow(hwnd, SW_HIDE);
  // Cancelled before anything waits for them: a page call in flight (news, an update check)
  // would otherwise keep the process alive, and holding the lock, for its whole time limit.
  st->life.cancel();
  // The window is gone, so the next start must open its own rather than be handed to a
  // process that is only finishing its tasks.
  lock.reset();
  {
    // The shutdown hook is a task like the others, except that closing does not refuse it.
    std::lock_guard lock2(st->mu);
    ++st->tasks;
  }
  std::thread([st] {
    if (st->opt.onShutdown) st->opt.onShutdown();
    std::lock_guard lock2(st->mu);
    --st->tasks;
    st->cv.notify_all();
  }).detach();
  drainTasks(st);

  win::CloseWebView(*st);
  {
    std::lock_guard lock2(st->mu);
    st->target = nullptr;
  }
  st->window = nullptr;
  window->reset();
  pumpMessages();
  return st->fatal;
}

}  // namespace

base::Error Shell::Run(Options opt) {
  base::Error err = runWindow(st_, std::move(opt));
  // A GUI program has no console and the log is out of sight: an error that ends the shell
  // (no WebView2, an installer that failed its check) is also put in front of the user.
  if (!err.ok()) {
    MessageBoxW(nullptr, win::Widen(err.text()).c_str(), L"Ashfen-Rook",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }
  return err;
}

void Shell::Emit(std::string_view event, const base::Json& payload) {
  win::Post(st_, [st = st_, script = EmitScript(event, payload)] { win::Evaluate(*st, script); });
}

void Shell::Quit() {
  win::Post(st_, [st = st_] {
    if (st->window != nullptr) PostQuitMessage(0);
  });
}

void Shell::Minimise() {
  win::Post(st_, [st = st_] {
    if (st->window != nullptr) ShowWindow(st->window, SW_MINIMIZE);
  });
}

void Shell::Unminimise() {
  win::Post(st_, [st = st_] {
    if (st->window != nullptr && IsIconic(st->window)) ShowWindow(st->window, SW_RESTORE);
  });
}

void Shell::Show() {
  win::Post(st_, [st = st_] {
    if (st->window == nullptr) return;
    if (!IsWindowVisible(st->window)) ShowWindow(st->window, SW_SHOW);
    if (IsIconic(st->window)) ShowWindow(st->window, SW_RESTORE);
    SetForegroundWindow(st->window);
  });
}

base::Result<std::string> Shell::ChooseFolder(const std::string& title,
                                              const std::string& startDir) {
  auto req = std::make_shared<win::FolderRequest>();
  {
    std::lock_guard lock(st_->mu);
    if (st_->closing) return std::string();
    st_->folders.push_back(req);
  }
  win::Post(st_, [st = st_, req, title, startDir] {
    bool closing;
    {
      std::lock_guard lock(st->mu);
      closing = st->closing;
    }
    if (closing || st->window == nullptr) {
      req->finish(std::string());
      return;
    }
    req->finish(win::PickFolder(st->window, title, startDir));
  });
  base::Result<std::string> answer = req->wait();
  {
    std::lock_guard lock(st_->mu);
    std::erase(st_->folders, req);
  }
  return answer;
}

void Shell::OpenURL(const std::string& url) {
  if (!win::IsWebAddress(url)) {
    base::Logf("окно: адрес {} не открыт: не http(s)", base::Quote(url));
    return;
  }
  // On the UI thread: handing an address to the system may load shell extensions, which
  // expect a thread with COM.
  win::Post(st_, [url] {
    base::Error err = platform::OpenInBrowser(url);
    if (!err.ok()) base::Logf("окно: {}", err.text());
  });
}

void Shell::EvalScript(std::string script, std::function<void(base::Result<std::string>)> done) {
  win::Post(st_, [st = st_, script = std::move(script), done = std::move(done)] {
    win::Evaluate(*st, script, done);
  });
}

}  // namespace shell
