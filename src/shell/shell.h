#pragma once

// The desktop window that shows the page: a GTK window holding one web view, the page
// served from memory, the bound methods and events, and the single-instance lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/single_instance.h"
#include "shell/asset.h"
#include "shell/bridge.h"

namespace shell {

struct Colour {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct Options {
  // The program's name for the desktop (the window class), matching its desktop entry.
  std::string appId;
  std::string title;
  int width = 1024;
  int height = 768;
  bool resizable = true;
  bool frameless = false;  // no title bar or border: the page draws its own
  Colour background;       // shown before the page paints
  bool darkTheme = false;

  // The page: its root is the folder holding index.html. The data must outlive Run.
  std::span<const Asset> assets;
  // The name of the page's bound object (window.<objectName>).
  std::string objectName = "ashfen";
  std::vector<BoundMethod> methods;

  // Run on a task of the shell's once the window exists, while the page loads. Page calls
  // wait until it has returned. ctx ends as soon as the window closes, before Run waits for
  // the page calls still running.
  std::function<void(base::Context ctx)> onStartup;
  // Where the log is, for the message shown when the page's process dies twice in a short
  // time (once, the page is simply loaded again).
  std::string logPlace;
  // Run on a task of the shell's after the window closed, before Run returns.
  std::function<void()> onShutdown;

  // Empty: no lock. Otherwise only one process of this user per id and scope shows a
  // window; a later start hands args and its working folder to onSecondInstance (called on
  // a background thread) and Run returns at once without a window. The lock is let go when
  // the window closes, so a start while the closing process finishes gets its own window.
  std::string singleInstanceId;
  std::string singleInstanceScope;
  std::vector<std::string> args;
  std::function<void(const platform::SecondStart&)> onSecondInstance;
};

// The shell. Run owns the GTK main loop; every other method may be called from any thread,
// before, during or after Run, and never waits for the page. Window operations on a closed
// (or not yet open) window do nothing.
class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the window and runs until it is closed or Quit is called; then runs the shutdown
  // hook and waits for page calls still running. Call once, from the main thread. Returns
  // ok also when another instance held the lock. An error when no window could be made.
  base::Error Run(Options opt);

  // Sends a named event with a payload to the page's handlers.
  void Emit(std::string_view event, const base::Json& payload);
  void Quit();
  void Minimise();
  void Unminimise();
  // Maps the window if it is hidden, raises it and gives it the focus.
  void Show();
  // Lets the user pick a folder (creating one is allowed), starting in startDir. Returns the
  // chosen folder, or an empty text when the user cancels or the window closes. Waits for
  // the user: not for the main thread.
  base::Result<std::string> ChooseFolder(const std::string& title, const std::string& startDir);
  // Opens an address in the default browser.
  void OpenURL(const std::string& url);

  // Runs a script in the page and hands done (on the main thread) its result encoded as
  // JSON, or the script's error. For test harnesses.
  void EvalScript(std::string script, std::function<void(base::Result<std::string>)> done);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace shell
