#pragma once

// The Windows shell's shared state and the helpers its files use to reach the UI thread.
// Only files in this folder include it.

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/page_crash.h"
#include "shell/shell.h"
#include "shell/windows/com_ptr.h"
#include "shell/windows/webview2.h"

namespace shell {

namespace win {

// A folder dialog's answer, handed from the UI thread to the thread that asked.
struct FolderRequest {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> answer;  // guarded by mu

  void finish(base::Result<std::string> value) {
    std::lock_guard lock(mu);
    if (!answer) answer = std::move(value);
    cv.notify_all();
  }
  base::Result<std::string> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// Posted to the window when work is queued for the UI thread.
inline constexpr UINT runPostedMessage = WM_APP + 1;

}  // namespace win

struct Shell::State {
  Options opt;  // set by Run before the window exists; read-only afterwards

  // UI thread only.
  HWND window = nullptr;
  win::ComPtr<wv2::ICoreWebView2Environment> env;
  win::ComPtr<wv2::ICoreWebView2Controller> controller;
  win::ComPtr<wv2::ICoreWebView2> view;
  PageCrashes crashes;            // UI thread only
  bool showingCrashPage = false;  // UI thread only: the message may leave the page's origin
  base::Error fatal;              // why the window had to close on its own

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  HWND target = nullptr;  // where posted work is announced; null before and after the window
  std::deque<std::function<void()>> posted;
  bool started = false;  // the start-up hook has returned
  bool closing = false;  // the window closed: no new tasks, no new dialogs
  int tasks = 0;         // page calls and hooks still running
  std::vector<std::shared_ptr<win::FolderRequest>> folders;

  base::Derived life = base::WithCancel(base::Context::Background());
};

namespace win {

using StatePtr = std::shared_ptr<Shell::State>;

// Runs fn on the UI thread. Safe from any thread; work posted before the window exists
// runs once it does, work posted after it is gone never runs.
void Post(const StatePtr& st, std::function<void()> fn);
// Runs what was posted, oldest first. UI thread. Re-entered from modal loops (the folder
// dialog, a window move); each call takes one item at a time, so the order holds there too.
void RunPosted(Shell::State& st);

// Runs fn on a thread of its own, counted so that Run can wait for it. False when the shell
// is closing and fn was not started.
bool StartTask(const StatePtr& st, std::function<void()> fn);

// Ends the message loop with an error for Run to return. UI thread.
void Fail(Shell::State& st, base::Error err);

}  // namespace win

}  // namespace shell
