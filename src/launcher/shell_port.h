#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace launcher {

// What the application needs from the window that shows the page. The desktop shell
// implements it; tests use a fake that records what it was asked to do. Every method may
// be called from any thread and must not block on the page.
class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends a named event with a JSON payload to the page; never waits for the page.
  virtual void Emit(std::string_view event, const base::Json& payload) = 0;
  // Ends the application; the shutdown hook runs on the way out.
  virtual void Quit() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void Show() = 0;
  // Asks the user for a folder; an empty text when the user cancels.
  virtual base::Result<std::string> ChooseFolder(const std::string& title,
                                                 const std::string& startDir) = 0;
  // Opens an address in the default browser.
  virtual void OpenURL(const std::string& url) = 0;
};

}  // namespace launcher
