#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/app.h"
#include "launcher/update_sequence.h"
#include "platform/platform.h"
#include "updater/updater.h"

namespace launcher {

namespace fs = std::filesystem;

fs::path restartFolder(const fs::path& exe) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The working folder may have been deleted (or made unreadable) while the launcher ran.
  if (ec || cwd.empty() || !fs::is_directory(cwd, ec)) return exe.parent_path();
  return cwd;
}

// Builds an updater from the given settings and sets its rate limit before handing it out. It
// takes no lock itself: Start calls it with mu_ held, CheckUpdates without.
base::Result<std::shared_ptr<updater::Updater>> App::newUpdater(const launcher::Settings& s) {
  updater::Config cfg;
  cfg.Mirrors = mirrorList();
  cfg.PublicKey = manifestPublicKey;
  cfg.GameDir = s.GameDir;
  cfg.Options.Connections = static_cast<int>(s.Connections);
  auto upd = updater::New(std::move(cfg));
  if (!upd.ok()) return upd.error();
  std::shared_ptr<updater::Updater> shared = std::move(*upd);
  shared->Limiter().SetRate(bytesPerSecond(s.SpeedLimitMB));
  if (updaterHook_) updaterHook_(*shared);
  return shared;
}

base::Error App::Start(bool full) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (busy_) return base::Errorf("обновление уже идёт");
    launcher::Settings copy = settings_;
    auto upd = newUpdater(copy);
    if (!upd.ok()) return upd.error();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    busy_ = true;
    ready_ = false;
    cancel_.emplace(std::move(cancel));
    upd_ = *upd;
    previous = std::move(runThread_);
    runThread_ = std::jthread([this, ctx = ctx, upd = *upd, copy, full] {
      run(ctx, *upd, copy, full);
      std::optional<base::CancelFunc> release;
      {
        std::lock_guard runLock(mu_);
        release = std::move(cancel_);
        cancel_.reset();
        upd_.reset();
        busy_ = false;
        runEnded_.notify_all();
      }
      if (release) (*release)();
    });
  }
  // The previous run's task has already cleared its flags; it only has to return.
  return base::Error();
}

void App::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

namespace {

// The window's side of a run: states and progress go to the page, the manifest's build is
// remembered for later states, and a finished run lets the game start, but only while the
// folder it checked is still the game folder.
class PageSink : public RunSink {
 public:
  PageSink(App& app, std::function<bool()> markReady)
      : app_(app), markReady_(std::move(markReady)) {}

  void State(RunState state, const std::string& message) override {
    if (state == RunState::kReady && !markReady_()) {
      // The folder changed as the run ended: what it checked is not what Play would start.
      app_.emitState(std::string(StateName(RunState::kCancelled)), cancelledMessage);
      return;
    }
    app_.emitState(std::string(StateName(state)), message);
  }
  void Progress(const updater::Progress& p) override { app_.emitProgress(p); }
  void Fetched(const updater::Manifest& m) override { app_.recordBuild(m.Build); }

 private:
  App& app_;
  std::function<bool()> markReady_;
};

}  // namespace

void App::run(const base::Context& ctx, updater::Updater& upd, const Settings& s, bool full) {
  RunOptions opt;
  opt.manifests = editionFor(s.Edition).Manifests;
  opt.full = full;
  SelfUpdateOptions su;
  su.runningVersion = launcherVersion;
  su.exe = exePath_;
  su.updated = updatedFlag;
  su.restart = [this](const fs::path& exe) {
    std::vector<std::string> args{"--updated", "--wait-pid", std::to_string(platform::ProcessId())};
    return restartStarter_ ? restartStarter_(exe, args)
                           : platform::StartDetached(exe, args, restartFolder(exe));
  };
  opt.selfUpdate = std::move(su);
  PageSink sink(*this, [this, &s] { return markReady(s); });
  if (RunUpdate(ctx, upd, opt, sink).end == RunOutcome::End::kRestart) {
    // Gives the new process a moment to start before this one lets go of the window.
    (void)ctx.WaitFor(restartPause_);
    if (shell_ != nullptr) shell_->Quit();
  }
}

base::Result<PendingInfo> App::CheckUpdates() {
  launcher::Settings copy;
  {
    std::lock_guard lock(mu_);
    if (busy_) return PendingInfo{};
    copy = settings_;
  }
  auto upd = newUpdater(copy);
  if (!upd.ok()) return upd.error();
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(120));
  auto manifest = (*upd)->FetchManifests(ctx, editionFor(copy.Edition).Manifests);
  if (!manifest.ok()) return manifest.error();
  auto pending = (*upd)->Pending(ctx, *manifest);
  if (!pending.ok()) return pending.error();
  return PendingInfo{pending->files, pending->bytes,
                     updater::NeedsSelfUpdate(launcherVersion, *manifest)};
}

void App::SetSpeedLimit(double mb) {
  std::lock_guard saving(saveMu_);  // as in SaveSettings
  Settings copy;
  {
    std::lock_guard lock(mu_);
    settings_.SpeedLimitMB = mb;
    settings_ = normalized(settings_);
    if (upd_) upd_->Limiter().SetRate(bytesPerSecond(settings_.SpeedLimitMB));
    copy = settings_;
  }
  (void)saveSettings(copy);
}

void App::waitForRun() {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so without a run this returns at once, and a spurious wake-up
  // doesn't end the wait.
  runEnded_.wait(lock, [this] { return !busy_; });
}

}  // namespace launcher
