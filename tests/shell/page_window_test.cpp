// The shell's real window under a private X display, driven like a user would: the page
// from memory, the bridge both ways, clicks and drags. The window runs in a helper program
// (shell_test_host) with stand-in methods that report every call.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk.ok()) << "no Xvfb";
    auto env = desk.Env();
    // A working folder without the page in it: the page can only come from memory.
    env.emplace_back("ASHFEN_TEST_INSTANCE", instance);
    host = test::Process::Start({{ASHFEN_TEST_HOST}, env, empty.path(), true, true});
    ASSERT_TRUE(host);
    ASSERT_TRUE(Expect("started", 30s));
    auto id = desk.WaitForWindow("Ashfen-Rook", 30s);
    ASSERT_TRUE(id);
    window = *id;
    // The page has loaded and has asked the core for its info.
    ASSERT_TRUE(
        WaitUntil("document.readyState === 'complete' && "
                  "document.getElementById('versionText').textContent !== ''",
                  30s));
  }

  // Reads the host's output until the line that starts with prefix.
  std::optional<std::string> Expect(const std::string& prefix, std::chrono::milliseconds limit) {
    return host->ReadUntil([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
  }

  // The script's value; a failed script fails the test unless quiet.
  base::Json Eval(std::string script, bool quiet = false) {
    std::replace(script.begin(), script.end(), '\n', ' ');  // one command a line
    EXPECT_TRUE(host->WriteLine("eval " + script));
    auto line = host->ReadUntil(
        [](const std::string& l) {
          return l.rfind("result ", 0) == 0 || l.rfind("error ", 0) == 0;
        },
        10s);
    if (!line || line->rfind("result ", 0) != 0) {
      if (quiet) return {};
      ADD_FAILURE() << "script " << script << ": " << line.value_or("no answer");
      return {};
    }
    auto v = base::ParseJson(line->substr(7));
    return v.ok() ? *v : base::Json();
  }

  bool WaitUntil(const std::string& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Early on there may be no document yet to ask.
      if (Eval("!!(" + condition + ")", true) == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The screen point at the centre of the first element matching selector, shifted by dx.
  std::pair<int, int> ScreenPoint(const std::string& selector, double fx = 0.5) {
    base::Json r = Eval("(() => { const b = document.querySelector('" + selector +
                        "').getBoundingClientRect(); return [b.left + b.width * " +
                        std::to_string(fx) + ", b.top + b.height / 2]; })()");
    auto g = desk.WindowGeometry(window);
    EXPECT_TRUE(g && r.is_array());
    if (!g || !r.is_array()) return {0, 0};
    return {g->x + static_cast<int>(r[0].get<double>()),
            g->y + static_cast<int>(r[1].get<double>())};
  }

  void Click(std::pair<int, int> p) {
    desk.X(
        {"xdotool", "mousemove", std::to_string(p.first), std::to_string(p.second), "click", "1"});
  }

  // Kills the host's web process (WebKit's page process, a child of the host's) by its
  // process id, as a crash would end it. False when none was found.
  bool KillWebProcess() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "PID (COMM) STATE PPID ...": the name may hold blanks, so read after its ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos)
        continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      if (parent == host->pid()) return ::kill(std::stoi(name), SIGKILL) == 0;
    }
    return false;
  }

  test::Desktop desk;
  test::TempDir empty;
  // One window per test: its own single-instance id.
  std::string instance = "ashfen-window-test-" + empty.path().filename().string();
  std::unique_ptr<test::Process> host;
  std::string window;
};

TEST_F(PageWindowTest, ShowsThePageFromMemoryWithTheCoresAnswers) {
  auto g = desk.WindowGeometry(window);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1200);
  EXPECT_EQ(g->height, 720);

  base::Json texts = Eval(R"((() => {
    const t = (id) => document.getElementById(id).textContent.trim();
    return {
      url: location.href, title: document.title,
      tabs: [...document.querySelectorAll('.tab')].map((b) => b.textContent.trim()),
      update: t('btnUpdate'), play: t('btnPlay'), version: t('versionText'), status: t('statusText'),
      logo: document.getElementById('logo').naturalWidth,
      fonts: document.fonts.check('16px "Cormorant SC"'),
    };
  })())");
  EXPECT_EQ(texts["url"], "ashfen://app/index.html");
  EXPECT_EQ(texts["title"], "Ashfen-Rook");
  EXPECT_EQ(texts["tabs"], base::Json::array({"Главная", "Соцсети", "Личный кабинет"}));
  EXPECT_EQ(texts["update"], "Обновить");
  EXPECT_EQ(texts["play"], "Играть");
  EXPECT_EQ(texts["version"], "v1.0.0 · #13");  // from GetInfo, through the bridge
  EXPECT_EQ(texts["status"], "Нажмите «Обновить», чтобы проверить файлы игры.");
  EXPECT_EQ(texts["logo"], 460);  // binary files come through whole
  EXPECT_EQ(texts["fonts"], true);
  EXPECT_TRUE(desk.Screenshot(fs::path(ASHFEN_ARTIFACTS) / "shell" / "page.png"));

  // An error reaches the page as its text alone; events reach every handler.
  Eval(
      "ashfen.Fail().catch((e) => { window.failed = e; }); "
      "ashfen.on('progress', (p) => { window.got = p; });");
  ASSERT_TRUE(WaitUntil("window.failed !== undefined", 10s));
  EXPECT_EQ(Eval("window.failed"), "сначала обновите игру");
  ASSERT_TRUE(host->WriteLine(R"(emit progress {"phase":"scan","filesDone":3})"));
  ASSERT_TRUE(WaitUntil("window.got !== undefined", 10s));
  base::Json got = Eval("window.got");
  EXPECT_EQ(got["phase"], "scan");
  EXPECT_EQ(got["filesDone"], 3);
}

TEST_F(PageWindowTest, APageWhoseProcessDiesComesBackOnceThenSaysWhereTheLogIs) {
  ASSERT_EQ(Eval("window.loadedBefore = 1"), 1);
  ASSERT_TRUE(KillWebProcess()) << "no web process of the host's";
  // A fresh document, which asked the core for its info again.
  EXPECT_TRUE(
      WaitUntil("window.loadedBefore === undefined && document.readyState === "
                "'complete' && document.getElementById('versionText').textContent !== ''",
                30s));
  ASSERT_TRUE(KillWebProcess());
  EXPECT_TRUE(
      WaitUntil("document.body.textContent.includes('Подробности в журнале: "
                "/test/launcher.log')",
                30s));
}

TEST_F(PageWindowTest, ClicksOnUpdateAndPlayReachTheCore) {
  Click(ScreenPoint("#btnUpdate"));
  auto start = Expect("call Start", 10s);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "call Start [false]");
  // Start answered with the "ready" state from its own thread; the page enables Play.
  ASSERT_TRUE(WaitUntil("!document.getElementById('btnPlay').disabled", 10s));
  Click(ScreenPoint("#btnPlay"));
  auto play = Expect("call Play", 10s);
  ASSERT_TRUE(play);
  EXPECT_EQ(*play, "call Play []");
}

TEST_F(PageWindowTest, TopBarDragsTheWindowTabsKeepTheirClicks) {
  // A free spot of the top bar: between the tabs and the window buttons.
  base::Json spot = Eval(R"((() => {
    const tabs = document.getElementById('tabs').getBoundingClientRect();
    const btns = document.getElementById('winbtns').getBoundingClientRect();
    const bar = document.getElementById('topbar').getBoundingClientRect();
    const x = (tabs.right + btns.left) / 2, y = bar.top + bar.height / 2;
    const region = getComputedStyle(document.elementFromPoint(x, y)).getPropertyValue('--app-region');
    return [x, y, region.trim()];
  })())");
  ASSERT_EQ(spot[2], "drag");
  auto before = desk.WindowGeometry(window);
  ASSERT_TRUE(before);
  int x = before->x + static_cast<int>(spot[0].get<double>());
  int y = before->y + static_cast<int>(spot[1].get<double>());
  const int dx = 70, dy = 45;

  desk.X({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
  // The move starts once the page has reported the press; keep moving until it follows.
  auto moved = desk.WaitForGeometry(
      window,
      [&](const test::Desktop::Geometry& g) {
        if (g.x == before->x + dx && g.y == before->y + dy) return true;
        desk.X({"xdotool", "mousemove", std::to_string(x + dx - 1), std::to_string(y + dy),
                "mousemove", std::to_string(x + dx), std::to_string(y + dy)});
        return false;
      },
      10s);
  desk.X({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, before->x + dx);
  EXPECT_EQ(moved->y, before->y + dy);

  // A press and move on a tab is a click for the page, and the window stays put.
  auto [tx, ty] = ScreenPoint(".tab[data-tab=social]", 0.3);
  desk.X({"xdotool", "mousemove", std::to_string(tx), std::to_string(ty), "mousedown", "1"});
  desk.X({"xdotool", "mousemove", std::to_string(tx + 15), std::to_string(ty + 3)});
  desk.X({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(WaitUntil("document.querySelector('.tab.active').dataset.tab === 'social'", 10s));
  auto after = desk.WindowGeometry(window);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->x, moved->x);
  EXPECT_EQ(after->y, moved->y);
}

TEST_F(PageWindowTest, CloseButtonEndsTheShellThroughTheShutdownHook) {
  Click(ScreenPoint("#btnClose"));
  EXPECT_TRUE(Expect("call Close", 10s));
  EXPECT_TRUE(Expect("shutdown", 10s));
  EXPECT_TRUE(Expect("ended", 10s));
  EXPECT_EQ(host->Wait(10s), 0);
}

// Closing with a page call still waiting (the news have 20 s) must not leave a hidden process
// that holds the single-instance lock: the call is cancelled, the process ends at once, and
// a start meanwhile opens a window of its own.
TEST_F(PageWindowTest, CloseCancelsHangingCallsAndLetsTheNextStartOpenAWindow) {
  // Not through Eval: the call's line and the script's result come in either order, and both
  // must be read before the next script, or its Eval would take this script's result.
  ASSERT_TRUE(host->WriteLine("eval window.ashfen.Hang(), true"));
  bool called = false, answered = false;
  ASSERT_TRUE(host->ReadUntil(
      [&](const std::string& l) {
        called = called || l.rfind("call Hang", 0) == 0;
        answered = answered || l.rfind("result ", 0) == 0;
        return called && answered;
      },
      10s));
  Click(ScreenPoint("#btnClose"));
  // The call may end before or after the shutdown hook runs.
  bool hangEnded = false;
  ASSERT_TRUE(host->ReadUntil(
      [&](const std::string& l) {
        hangEnded = hangEnded || l == "hang ended";
        return l == "shutdown";
      },
      10s));

  auto env = desk.Env();
  env.emplace_back("ASHFEN_TEST_INSTANCE", instance);
  auto next = test::Process::Start({{ASHFEN_TEST_HOST}, env, empty.path(), true, true});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ReadUntil([](const std::string& l) { return l == "started"; }, 30s))
      << "the second start was handed to the closing process";

  if (!hangEnded) {
    EXPECT_TRUE(Expect("hang ended", 5s));
  }
  EXPECT_EQ(host->Wait(5s), 0) << "the closed window's process is still running";
  EXPECT_TRUE(next->WriteLine("quit"));
  EXPECT_EQ(next->Wait(10s), 0);
}

}  // namespace
