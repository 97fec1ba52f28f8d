#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace test {

// A private X display (Xvfb on a display number it picks itself) for tests that open real
// windows, with the X tools that inspect and drive them. Stopped by its process id when the
// object goes away.
class Desktop {
 public:
  Desktop();
  ~Desktop();

  bool ok() const { return xvfb_ != nullptr && !display_.empty(); }
  const std::string& display() const { return display_; }
  // What a program needs to open its window here. The web view's GPU buffer path has no
  // GPU to work with under Xvfb and would paint nothing.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // Runs an X tool (xdotool, xwininfo, xprop, import) against this display.
  std::optional<Output> X(const std::vector<std::string>& argv);

  // The id of the visible window with exactly this title, once there is one.
  std::optional<std::string> WaitForWindow(std::string_view title, std::chrono::milliseconds limit);

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
  };
  std::optional<Geometry> WindowGeometry(const std::string& id);
  // Polls until pred holds for the window's geometry; the last geometry seen.
  template <class Pred>
  std::optional<Geometry> WaitForGeometry(const std::string& id, Pred pred,
                                          std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::optional<Geometry> g;
    while (true) {
      g = WindowGeometry(id);
      if ((g && pred(*g)) || std::chrono::steady_clock::now() >= until) return g;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Saves the whole screen as a PNG (creating the folder).
  bool Screenshot(const std::filesystem::path& png);

 private:
  std::unique_ptr<Process> xvfb_;
  std::string display_;
};

}  // namespace test
