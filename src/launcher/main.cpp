// The launcher's process entry: options, log, waiting for a predecessor, the mirror
// override, settings, the application object, then the window.

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "launcher/app.h"
#include "launcher/bindings.h"
#include "launcher/config.h"
#include "launcher/options.h"
#include "launcher/settings.h"
#include "launcher/shell_port.h"
#include "launcher/startup.h"
#include "platform/platform.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"

namespace {

// Only one launcher per user runs at a time; a second start hands itself to the first.
constexpr const char* singleInstanceLock = "mqwysa-yqti-wohekvbu-9p3q0u";
// The setup program's entry in Windows' list of installed programs (UNINST_KEY in
// packaging/windows/setup.nsi).
constexpr const char* installedProgramKey = "AshfenRookLauncher";

// The application's view of the window.
class WindowPort : public launcher::ShellPort {
 public:
  explicit WindowPort(shell::Shell& s) : shell_(s) {}
  void Emit(std::string_view event, const base::Json& payload) override {
    shell_.Emit(event, payload);
  }
  void Quit() override { shell_.Quit(); }
  void Minimise() override { shell_.Minimise(); }
  void Unminimise() override { shell_.Unminimise(); }
  void Show() override { shell_.Show(); }
  base::Result<std::string> ChooseFolder(const std::string& title,
                                         const std::string& startDir) override {
    return shell_.ChooseFolder(title, startDir);
  }
  void OpenURL(const std::string& url) override { shell_.OpenURL(url); }

 private:
  shell::Shell& shell_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::Arguments(argc, argv);
  launcher::Options opt = launcher::ParseOptions(args);
  launcher::updatedFlag = opt.updated;

  launcher::setupLog();
  base::Logf("Ashfen-Rook Launcher {}", launcher::launcherVersion);
  if (opt.waitPid > 0) launcher::waitForExit(opt.waitPid, std::chrono::seconds(10));
  launcher::loadOverride(launcher::exeDir());
  // After a self-update the list of installed programs would still show the old version.
  platform::NoteInstalledVersion(installedProgramKey, launcher::launcherVersion);

  launcher::App app(launcher::loadSettings());

  shell::Shell window;
  WindowPort port(window);
  shell::Options w;
  w.appId = "ashfen-rook-launcher";
  w.title = "Ashfen-Rook";
  w.width = 1200;
  w.height = 720;
  w.resizable = false;
  w.frameless = true;
  w.background = {10, 5, 4, 255};
  w.darkTheme = true;
  w.assets = shell::EmbeddedAssets();
  w.objectName = "ashfen";
  for (auto& b : launcher::Bindings(app)) w.methods.push_back({b.name, std::move(b.call)});
  w.onStartup = [&](base::Context ctx) { app.startup(std::move(ctx), &port); };
  w.onShutdown = [&] { app.shutdown(); };
  w.logPlace = base::PathToUtf8(launcher::configDir() / "launcher.log");
  w.singleInstanceId = singleInstanceLock;
  // Launchers with different configuration folders keep different settings and logs, so
  // they may run side by side.
  w.singleInstanceScope = base::PathToUtf8(launcher::configDir());
  w.args = args;
  w.onSecondInstance = [&](const platform::SecondStart&) {
    port.Unminimise();
    port.Show();
  };

  base::Error err = window.Run(std::move(w));
  // A cancelled run still reports its last state; let it do so while the window object it
  // talks to exists.
  app.Cancel();
  app.waitForRun();
  if (!err.ok()) base::Logf("ошибка: {}", err.text());
  return 0;
}
