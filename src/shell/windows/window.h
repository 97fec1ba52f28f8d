#pragma once

// The top-level window that holds the web view: class, placement, theme and the messages
// it answers. UI thread only.

#include <windows.h>

#include <string>

#include "base/error.h"
#include "shell/windows/state.h"

namespace shell::win {

// Makes the process aware of each monitor's scale, so the window is sized in real pixels
// and the page stays sharp. Call before any window exists; later calls change nothing.
void EnableDpiAwareness();

// The shell's window, hidden until Show(); destroyed with its class when this goes.
class Window {
 public:
  // st must outlive the window: the window procedure reaches it on every message.
  static base::Result<std::unique_ptr<Window>> Create(Shell::State* st);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }

 private:
  Window() = default;
  std::wstring className_;
  HBRUSH background_ = nullptr;
  HWND hwnd_ = nullptr;
};

// Starts moving the window with the mouse, as a press on a title bar would, if the primary
// button is still down (the page reports presses late; a move started after the release
// would follow the mouse until the next click).
void BeginDrag(HWND window);

}  // namespace shell::win
