#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "launcher/config.h"
#include "launcher/run_messages.h"
#include "launcher/settings.h"
#include "launcher/shell_port.h"
#include "news/scraper.h"
#include "updater/progress.h"
#include "updater/updater.h"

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

// The answer of SaveSettings: the normalised settings, in effect even when writing them
// failed with err.
struct SavedSettings {
  launcher::Settings settings;
  base::Error err;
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

// The working folder for the new launcher after a self-update: the current one, or the
// executable's folder when the current one is gone.
std::filesystem::path restartFolder(const std::filesystem::path& exe);

// The game's executable in the game folder.
inline constexpr const char* gameExeName = "Ashfen-Rook.exe";

base::Json toJson(const Info& info);
base::Json toJson(const StateMsg& msg);
base::Json toJson(const PendingInfo& p);
base::Json toJson(const Edition& e);

// The one application object. The shell binds its methods to the page's script and calls
// them on tasks of its own, so every public method may run concurrently with the others
// and with an update run.
//
// What lives where:
//   app.cpp          construction, the shell's hooks, GetInfo, SaveSettings and the page's
//                    events (emitState, emitProgress)
//   update_run.cpp   Start, Cancel, CheckUpdates, SetSpeedLimit and the run's task; the run's
//                    steps themselves are RunUpdate (update_sequence.h), shared with the tool
//   play.cpp         Play and the folder and window actions (ChooseGameDir, OpenGameDir,
//                    OpenURL, Minimise, Close), InstallDirFor, writeRealmlist
//   news.cpp         GetNews
class App {
 public:
  explicit App(Settings settings);
  // Cancels a running update run and waits for it.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: keeps the shell's context and port. Called once, before page calls
  // that need them.
  void startup(base::Context ctx, ShellPort* shell);
  // Shutdown hook: stops a running update run.
  void shutdown();

  Info GetInfo();
  // Normalises and stores the settings, then writes settings.json. The new settings are in
  // effect even when the write fails; the error is returned beside them. A new game folder
  // or edition ends readiness, and cancels a running update run (which checks the old one)
  // and waits for its end, so that the page may start a run for the new one at once.
  SavedSettings SaveSettings(const Settings& s);
  // Cancels the running update run, if any.
  void Cancel();

  // Starts an update run in the background; fails with "обновление уже идёт" while one runs,
  // or with the updater's construction error.
  base::Error Start(bool full);
  // How much an update would download, without starting a run. {0, 0, false} during a run.
  base::Result<PendingInfo> CheckUpdates();
  // Changes the speed limit (MiB per second), also of a running download, and saves it.
  void SetSpeedLimit(double mb);

  // The latest news: from the site (and then remembered in news-cache.json), else from
  // that cache, else "news.json" from the mirrors; all within 20 seconds. Fails with the
  // site's error when all three have nothing.
  base::Result<std::vector<news::Item>> GetNews();

  // Starts the game from the game folder after writing the realm list and clearing the
  // client's cache as the settings ask; then minimises the window or quits. Refuses during
  // an update run, before a successful one for the current folder and edition, and while
  // another call is starting the game ("игра уже запускается").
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

  // Sends one progress report to the page.
  void emitProgress(const updater::Progress& p);

  // Test hooks: how a new launcher is started after a self-update, how long the run waits
  // before quitting, and a last adjustment of every updater the application makes.
  using Starter =
      std::function<base::Error(const std::filesystem::path&, const std::vector<std::string>&)>;
  void setRestartStarter(Starter starter) { restartStarter_ = std::move(starter); }
  // How Play starts the game (platform::StartGame by default). The started game comes with
  // a wait for its early end: the exit code when it ended within the watch, nothing when it
  // still ran then (an empty function watches nothing).
  using GameWatch = std::function<std::optional<int64_t>(const base::Context&)>;
  using GameStarter = std::function<base::Result<GameWatch>(const std::filesystem::path& exe,
                                                            const std::filesystem::path& dir)>;
  void setGameStarter(GameStarter starter) { gameStarter_ = std::move(starter); }
  // How long a started game is watched for an early failure.
  void setGameWatchTime(std::chrono::milliseconds d) { gameWatchTime_ = d; }
  // Waits until every started game's watch is over (for tests).
  void waitForGameWatches();
  void setRestartPause(std::chrono::milliseconds pause) { restartPause_ = pause; }
  void setNewsURL(std::string url) { newsURL_ = std::move(url); }
  // The executable a self-update replaces; empty: the running one.
  void setExecutablePath(std::filesystem::path exe) { exePath_ = std::move(exe); }
  void setUpdaterHook(std::function<void(updater::Updater&)> hook) {
    updaterHook_ = std::move(hook);
  }
  // Waits until no update run is in progress (for tests and shutdown).
  void waitForRun();

  // Remembers the build of the manifest the current run fetched; sent with every state.
  void recordBuild(const std::string& build);

  // Copies for the update run and for tests.
  Settings settings();
  bool ready();

 private:
  base::Result<std::shared_ptr<updater::Updater>> newUpdater(const launcher::Settings& s);
  void run(const base::Context& ctx, updater::Updater& upd, const Settings& s, bool full);
  // Sets ready_ when s (the settings a run started with) still names the current folder
  // and edition; answers whether it did.
  bool markReady(const Settings& s);
  base::Result<GameWatch> startGame(const std::filesystem::path& exe,
                                    const std::filesystem::path& dir);
  // Watches a started game on a task of its own and tells the player of an early failure.
  void watchGame(GameWatch watch, std::chrono::steady_clock::time_point started);

  Starter restartStarter_;
  GameStarter gameStarter_;
  std::chrono::milliseconds gameWatchTime_{5000};
  std::chrono::milliseconds restartPause_{300};
  std::function<void(updater::Updater&)> updaterHook_;
  std::string newsURL_ = siteRoot + "news";
  std::filesystem::path exePath_;

  // Written once by startup(), before the page calls anything that needs them.
  base::Context ctx_ = base::Context::Background();
  ShellPort* shell_ = nullptr;

  // Held by each settings change from its start to the end of its write of settings.json,
  // taken before mu_: the writes stay out of mu_ and land in the order of the changes.
  std::mutex saveMu_;

  std::mutex mu_;  // guards everything below
  Settings settings_;
  std::optional<base::CancelFunc> cancel_;
  bool busy_ = false;
  bool ready_ = false;    // the last run ended ready for the current folder and edition
  bool playing_ = false;  // a Play call is starting the game
  std::shared_ptr<updater::Updater> upd_;
  std::string build_;
  std::condition_variable runEnded_;  // signalled, under mu_, when busy_ clears
  std::jthread runThread_;            // the latest run's task; joined before the next
  std::jthread cleanupThread_;        // the clean-up after a self-update

  // The watches of started games, cancelled and joined by the destructor (last, so that
  // they go before anything they use).
  struct GameWatchTask {
    base::CancelFunc cancel;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex watchMu_;  // guards gameWatches_
  std::vector<GameWatchTask> gameWatches_;
};

}  // namespace launcher
