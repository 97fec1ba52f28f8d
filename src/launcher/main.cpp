// The launcher's process entry: options, log, waiting for a predecessor, the mirror
// override, settings, the application object, then the window.

#include <string>
#include <vector>

#include "base/log.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "launcher/options.h"
#include "launcher/settings.h"
#include "launcher/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  launcher::Options opt = launcher::ParseOptions(args);
  launcher::updatedFlag = opt.updated;

  launcher::setupLog();
  base::Logf("Ashfen-Rook Launcher {}", launcher::launcherVersion);
  if (opt.waitPid > 0) launcher::waitForExit(opt.waitPid, std::chrono::seconds(10));
  launcher::loadOverride(launcher::exeDir());

  launcher::App app(launcher::loadSettings());
  base::LogLine("ошибка: окно ещё не подключено");
  return 0;
}
