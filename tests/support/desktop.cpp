/*
 * Starts an Xvfb server and drives it through command-line X tools, each run as a separate process
 * with DISPLAY set to that server. The constructor stores the display name that the helpers pass
 * on, so ok() has to hold before they are used. Window ids found by WaitForWindow feed
 * WindowGeometry, which parses the text xwininfo prints.
 */
#include "support/desktop.h"

#include <sstream>
#include <thread>

namespace test {

Desktop::Desktop() {
  // -displayfd makes the server pick a free display number and print it when ready, so
  // tests running side by side never collide and never wait on a guess.
  xvfb_ = Process::Start(
      {{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
       {},
       {},
       false,
       true});
  if (!xvfb_) return;
  auto line = xvfb_->ReadLine(std::chrono::seconds(20));
  // The server prints a bare number, so a line of 99 gives ":99". On a timeout display_ stays
  // empty and ok() is false.
  if (line && !line->empty()) display_ = ":" + *line;
}

Desktop::~Desktop() = default;

std::vector<std::pair<std::string, std::string>> Desktop::Env() const {
  return {{"DISPLAY", display_}};
}

std::optional<Output> Desktop::X(const std::vector<std::string>& argv) {
  return RunProgram(argv, {{"DISPLAY", display_}}, std::chrono::seconds(15));
}

std::optional<std::string> Desktop::WaitForWindow(std::string_view title,
                                                  std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // xdotool reads the name as a regular expression; the anchors keep "Settings" from also matching
  // "Settings - Help".
  std::string pattern = "^" + std::string(title) + "$";
  while (std::chrono::steady_clock::now() < until) {
    auto out = X({"xdotool", "search", "--onlyvisible", "--name", pattern});
    if (out && out->status == 0) {
      std::istringstream in(out->out);
      std::string id;
      // If several windows match, the first id printed wins.
      if (in >> id) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::optional<Desktop::Geometry> Desktop::WindowGeometry(const std::string& id) {
  auto out = X({"xwininfo", "-id", id});
  if (!out || out->status != 0) return std::nullopt;
  Geometry g;
  std::istringstream in(out->out);
  std::string line;
  // Takes what follows the first colon; stoi skips the leading spaces, so "  Width: 800" gives
  // 800.
  auto number = [](const std::string& l) { return std::stoi(l.substr(l.find(':') + 1)); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = number(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = number(line);
    if (line.find("  Width:") != std::string::npos) g.width = number(line);
    if (line.find("  Height:") != std::string::npos) g.height = number(line);
    if (line.find("Map State:") != std::string::npos) {
      g.viewable = line.find("IsViewable") != std::string::npos;
    }
  }
  return g;
}

bool Desktop::Screenshot(const std::filesystem::path& png) {
  // An error here is dropped: without the folder import cannot write the file, and its status
  // decides the result.
  std::error_code ec;
  std::filesystem::create_directories(png.parent_path(), ec);
  auto out = X({"import", "-window", "root", png.string()});
  return out && out->status == 0;
}

}  // namespace test
