#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/launcher_session.h"

namespace {

using namespace std::chrono_literals;

TEST(LauncherWindow, OpensFixedFramelessWindowAndTakesOverASecondStart) {
  test::LauncherSession s;
  ASSERT_TRUE(s.ok()) << "no Xvfb";
  auto first = s.Start();
  ASSERT_TRUE(first);
  auto id = s.desk.WaitForWindow("Ashfen-Rook", 30s);
  ASSERT_TRUE(id);

  auto g = s.desk.WindowGeometry(*id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1200);
  EXPECT_EQ(g->height, 720);
  // No decorations asked of the window manager, and a size it can't change.
  auto hints = s.desk.X({"xprop", "-id", *id, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", "WM_CLASS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->out.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0,"), std::string::npos)
      << hints->out;
  EXPECT_NE(hints->out.find("minimum size: 1200 by 720"), std::string::npos) << hints->out;
  EXPECT_NE(hints->out.find("maximum size: 1200 by 720"), std::string::npos) << hints->out;
  // The desktop entry finds its window by this class.
  EXPECT_NE(hints->out.find("\"ashfen-rook-launcher\""), std::string::npos) << hints->out;
  s.desk.Screenshot(std::filesystem::path(ASHFEN_ARTIFACTS) / "shell" / "launcher.png");

  // Hidden away, the window comes back when the launcher is started again; the second
  // process ends at once, without a window of its own.
  s.desk.X({"xdotool", "windowunmap", *id});
  ASSERT_TRUE(s.desk.WaitForGeometry(
      *id, [](const auto& w) { return !w.viewable; }, 10s));
  auto second = s.Start({"--updated"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(30s), 0);
  auto shown = s.desk.WaitForGeometry(
      *id, [](const auto& w) { return w.viewable; }, 10s);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->viewable);
  auto windows = s.desk.X({"xdotool", "search", "--name", "^Ashfen-Rook$"});
  ASSERT_TRUE(windows);
  EXPECT_EQ(std::count(windows->out.begin(), windows->out.end(), '\n'), 1) << windows->out;
  EXPECT_TRUE(s.WaitForLog("Ashfen-Rook Launcher 1.0.0", 2, 5s)) << s.Log();
  EXPECT_FALSE(first->Wait(0ms)) << "the first launcher ended";
}

TEST(LauncherWindow, CrashedInstanceDoesNotBlockTheNextStart) {
  test::LauncherSession s;
  ASSERT_TRUE(s.ok()) << "no Xvfb";
  auto crashed = s.Start();
  ASSERT_TRUE(crashed);
  auto old = s.desk.WaitForWindow("Ashfen-Rook", 30s);
  ASSERT_TRUE(old);
  crashed->Kill();
  ASSERT_TRUE(crashed->Wait(10s));
  // The display server drops the dead client's window by itself.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (s.desk.WindowGeometry(*old) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(s.desk.WindowGeometry(*old)) << "the dead launcher's window is still there";

  auto next = s.Start();
  ASSERT_TRUE(next);
  EXPECT_TRUE(s.desk.WaitForWindow("Ashfen-Rook", 30s));
  EXPECT_FALSE(next->Wait(0ms)) << "the new launcher ended as a second instance";
}

}  // namespace
