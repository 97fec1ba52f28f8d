#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/updater.h"

namespace launcher {

// The steps of an update run as a player sees them. Inside the program a state is this
// enum; StateName gives its one spelling, used only where a state is sent to the page,
// printed or written as JSON.
enum class RunState { kChecking, kSelfUpdate, kScan, kDownload, kReady, kCancelled, kError };

// "checking", "selfupdate", "scan", "download", "ready", "cancelled", "error".
std::string_view StateName(RunState s);

// Where an update run reports. State and Fetched are called on the run's own thread;
// Progress, and State with kDownload, also from the updater's download tasks, so an
// implementation must be safe for that.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual void State(RunState state, const std::string& message) = 0;
  virtual void Progress(const updater::Progress& p) = 0;
  // The edition's manifests have been fetched and merged; called before any later state.
  virtual void Fetched(const updater::Manifest& m) = 0;
};

// Replacing the launcher within a run. The window's run does it; the command-line tool
// leaves it off and only says that a newer launcher is published.
struct SelfUpdateOptions {
  std::string runningVersion;  // the version compiled into this launcher
  std::filesystem::path exe;   // the executable to replace; empty: the running one
  // This process was started by a self-update ("--updated"): it never starts another one,
  // so a build published under too high a version cannot make the launcher loop.
  bool updated = false;
  // Starts the new build at exe; ok means it runs and this process is to quit.
  std::function<base::Error(const std::filesystem::path& exe)> restart;
};

struct RunOptions {
  std::vector<std::string> manifests;  // the edition's manifest names, merged in this order
  bool full = false;                   // hash every file instead of trusting the hash cache
  std::optional<SelfUpdateOptions> selfUpdate;
};

struct RunOutcome {
  enum class End {
    kReady,      // the game folder is up to date
    kRestart,    // a new launcher has been started; this process is to quit
    kCancelled,  // the context ended (the "cancelled" state has been sent)
    kFailed,     // err ended the run (the "error" state has been sent with humanError's text)
  };
  End end = End::kReady;
  int64_t downloaded = 0;  // files brought into the folder (kReady)
  base::Error err;         // what ended a cancelled or failed run
};

// One update run: checking, the manifests, the self-update when asked for and due, the
// folder check and download, then ready; or cancelled or error at whichever step it ends.
// The "download" state is sent once, just ahead of the first download report.
RunOutcome RunUpdate(const base::Context& ctx, updater::Updater& upd, const RunOptions& opt,
                     RunSink& sink);

}  // namespace launcher
