#pragma once

// The web view inside the shell's window: created asynchronously once the message loop
// runs, serving the page from memory and carrying the bridge's messages. UI thread only.

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/windows/runtime.h"
#include "shell/windows/state.h"

namespace shell::win {

// Starts creating the web view in st->window; the rest happens in callbacks on the message
// loop. An error now, or Fail() later when a step fails.
base::Error StartWebView(const StatePtr& st, const Loader& loader);

// Runs script in the page when there is one; done (if any) gets the result as JSON.
void Evaluate(Shell::State& st, const std::string& script,
              std::function<void(base::Result<std::string>)> done = nullptr);

// Closes the web view and lets go of it; events stop.
void CloseWebView(Shell::State& st);

}  // namespace shell::win
