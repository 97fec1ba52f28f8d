#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "launcher/config.h"
#include "launcher/settings.h"
#include "launcher/shell_port.h"

namespace launcher {

// What the page reads when it loads.
struct Info {
  std::string Version;
  std::string Build;
  launcher::Settings Settings;
  std::map<std::string, std::string> Links;
  std::vector<Edition> Editions;
  bool Signed = false;
  bool GameFound = false;
  bool Updated = false;
};

// The payload of the "state" event; Build is left out of the JSON when empty.
struct StateMsg {
  std::string State;
  std::string Message;
  std::string Build;
};

// The answer of CheckUpdates.
struct PendingInfo {
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool Launcher = false;
};

// The folder a first installation goes into when the user picked dir: dir itself when it
// is empty text, holds the game, is an empty folder or is already named after the game;
// otherwise dir joined with "Ashfen-Rook".
std::string InstallDirFor(const std::string& dir);

// Writes "set realmlist <host>\r\n" into realmlist.wtf of every four-byte locale folder
// under gameDir/Data whose file doesn't already say so. Failures are ignored.
void writeRealmlist(const std::filesystem::path& gameDir);

// The game's executable in the game folder.
inline constexpr const char* gameExeName = "Ashfen-Rook.exe";

base::Json toJson(const Info& info);
base::Json toJson(const StateMsg& msg);
base::Json toJson(const PendingInfo& p);
base::Json toJson(const Edition& e);

// The one application object. The shell binds its methods to the page's script and calls
// them on tasks of its own, so every public method may run concurrently with the others
// and with an update run.
class App {
 public:
  explicit App(Settings settings);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: keeps the shell's context and port. Called once, before page calls
  // that need them.
  void startup(base::Context ctx, ShellPort* shell);
  // Shutdown hook: stops a running update run.
  void shutdown();

  Info GetInfo();
  // Normalises and stores the settings, then writes settings.json. The new settings are in
  // effect even when the write fails; the error is returned beside them.
  std::pair<Settings, base::Error> SaveSettings(const Settings& s);
  // Cancels the running update run, if any.
  void Cancel();

  // Starts the game from the game folder after writing the realm list and clearing the
  // client's cache as the settings ask; then minimises the window or quits. Refuses during
  // an update run and before a successful one.
  base::Error Play();
  // Asks the user for a folder, starting at the game folder; empty when cancelled.
  base::Result<std::string> ChooseGameDir();
  // Shows the game folder in the file manager; failures are ignored.
  void OpenGameDir();
  // Opens an http:// or https:// address in the browser; anything else is ignored.
  void OpenURL(const std::string& url);
  void Minimise();
  void Close();

  // Logs the state and sends it to the page with the last manifest build.
  void emitState(const std::string& state, const std::string& message);

  // Remembers the build of the manifest the current run fetched; sent with every state.
  void recordBuild(const std::string& build);

  // Copies for the update run and for tests.
  Settings settings();
  bool ready();

 private:
  // Written once by startup(), before the page calls anything that needs them.
  base::Context ctx_ = base::Context::Background();
  ShellPort* shell_ = nullptr;

  std::mutex mu_;  // guards everything below
  Settings settings_;
  std::optional<base::CancelFunc> cancel_;
  bool busy_ = false;
  bool ready_ = false;
  std::string build_;
};

}  // namespace launcher
