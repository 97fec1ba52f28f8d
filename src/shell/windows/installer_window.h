#pragma once

// The small native window shown while the WebView2 runtime is downloaded and installed: no
// page can be shown before the runtime exists, and the install takes minutes. A Russian
// message, a progress bar and nothing else. UI thread only.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace shell::win {

class InstallerWindow {
 public:
  // onClose runs (on the UI thread) when the user closes the window; the window stays until
  // it is destroyed.
  static base::Result<std::unique_ptr<InstallerWindow>> Create(std::function<void()> onClose);
  ~InstallerWindow();
  InstallerWindow(const InstallerWindow&) = delete;
  InstallerWindow& operator=(const InstallerWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void SetText(const std::string& text);
  // A bar filled to done of total; a running bar without a measure when total is unknown.
  void SetProgress(int64_t done, int64_t total);

  // For tests: what the window shows.
  std::string text() const;
  int percent() const;  // -1 while the bar runs without a measure

 private:
  InstallerWindow() = default;
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l);

  HWND hwnd_ = nullptr;
  HWND label_ = nullptr;
  HWND bar_ = nullptr;
  HFONT font_ = nullptr;
  HBRUSH background_ = nullptr;
  bool marquee_ = false;
  std::function<void()> onClose_;
};

}  // namespace shell::win
