#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log.h"
#include "launcher/app.h"
#include "support/demo_publisher.h"
#include "support/fake_host.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {

// An application whose update runs go to a fake host, with a game folder and a
// configuration folder of its own, a recording window and the updater's pauses shortened.
class RunFixture : public ::testing::Test {
 protected:
  RunFixture() {
    savedMirrors_ = mirrorList();
    mirrorList() = {host.base()};
    base::SetupLog(home / "test.log");
    app.startup(base::Context::Background(), &shell);
    app.setUpdaterHook([](updater::Updater& u) {
      auto none = [](int) { return std::chrono::nanoseconds(0); };
      u.waits().fetchPause = none;
      u.waits().downloadPause = none;
      u.waits().signatureRetry = std::chrono::nanoseconds(0);
    });
    app.setRestartPause(std::chrono::milliseconds(0));
  }
  ~RunFixture() override {
    app.Cancel();
    app.waitForRun();
    base::ResetLog();
    mirrorList() = savedMirrors_;
  }

  // Publishes the "full" edition: files split over its two manifests.
  void PublishEdition(std::vector<test::ClientFile> sd, std::vector<test::ClientFile> hd = {},
                      base::Json launcher = nullptr) {
    test::Publication a;
    a.name = "manifest-sd.json";
    a.build = "sd-7";
    a.files = std::move(sd);
    a.launcher = std::move(launcher);
    test::Publish(host, a);
    test::Publication b;
    b.name = "manifest-hd.json";
    b.build = "hd-7";
    b.files = std::move(hd);
    test::Publish(host, b);
  }

  // Starts a run and waits for its last state.
  std::vector<std::string> RunToEnd(bool full = false) {
    base::Error err = app.Start(full);
    EXPECT_TRUE(err.ok()) << err.text();
    app.waitForRun();
    return shell.states();
  }

  std::string LastMessage() {
    auto events = shell.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == "state") return it->payload.value("message", "");
    }
    return "";
  }

  std::string Log() { return home.Read("test.log"); }

  test::TempDir home;
  test::ScopedConfigHome configHome{home.path()};
  test::TempDir game;
  test::FakeHost host;
  test::FakeShell shell;
  App app{[this] {
    Settings s = normalized(Settings{});
    s.GameDir = game.path().string();
    return s;
  }()};

 private:
  std::vector<std::string> savedMirrors_;
};

}  // namespace launcher
