// The runtime installer's window; needs a display (run through with_display.sh).

#include "shell/windows/installer_window.h"

#include <gtest/gtest.h>

namespace shell::win {
namespace {

TEST(InstallerWindow, ShowsTheMessageAndProgress) {
  int closes = 0;
  auto win = InstallerWindow::Create([&] { ++closes; });
  ASSERT_TRUE(win.ok()) << win.error().text();
  (*win)->SetText("Устанавливаю компонент");
  EXPECT_EQ((*win)->text(), "Устанавливаю компонент");
  (*win)->SetProgress(30, 60);
  EXPECT_EQ((*win)->percent(), 50);
  (*win)->SetProgress(0, -1);
  EXPECT_EQ((*win)->percent(), -1);
  (*win)->SetProgress(90, 60);
  EXPECT_EQ((*win)->percent(), 100);
  // Closing asks the owner, who keeps the window until the work is done.
  SendMessageW((*win)->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(IsWindow((*win)->hwnd()));
}

}  // namespace
}  // namespace shell::win
