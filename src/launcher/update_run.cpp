/*
 * Runs updates in the background and reports them to the page as states and progress. Start
 * launches a thread for run, which fetches the manifests, replaces the launcher if needed, then
 * syncs the game files and sends the final state. mu_ guards settings_, busy_, ready_, cancel_ and
 * upd_, and busy_ admits one run at a time. CheckUpdates reports what is pending without starting
 * a run, and waitForRun blocks until busy_ clears.
 */
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "launcher/app.h"
#include "platform/platform.h"
#include "updater/updater.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> fragments) {
  for (auto f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string readyMessage(int64_t updated) {
  return updated > 0 ? fmt::format("Обновлено файлов: {}. Можно играть!", updated)
                     : std::string("Игра обновлена. Можно играть!");
}

std::string humanError(const base::Error& err) {
  const std::string& t = err.text();
  // The space check's own text already names both figures; the page only wants a capital.
  if (base::Is(err, updater::ErrNoSpace)) {
    constexpr std::string_view lower = "недостаточно", upper = "Недостаточно";
    return base::HasPrefix(t, lower) ? std::string(upper) + t.substr(lower.size()) : t;
  }
  // The tests from here on go by fragments of the text, and the first match wins. A text that
  // matches none is passed on unchanged.
  if (containsAny(t, {"no such host", "dial tcp", "connection refused"})) {
    return "Нет связи с сервером обновлений. Проверьте интернет и попробуйте ещё раз.";
  }
  // The Windows texts of a refused access and a file in use, and their posix counterparts.
  if (containsAny(t, {"Access is denied", "Отказано в доступе", "being used by another process",
                      "permission denied", "text file busy"})) {
    return "Файл занят или нет прав на запись. Закройте игру и запустите лаунчер ещё раз. (" + t +
           ")";
  }
  if (containsAny(t,
                  {"There is not enough space", "недостаточно места", "no space left on device"})) {
    return "Недостаточно места на диске.";
  }
  return t;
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

void App::emitProgress(const updater::Progress& p) {
  if (shell_ != nullptr) shell_->Emit("progress", updater::toJson(p));
}

base::Error App::Start(bool full) {
  // Declared outside the locked block so that its destructor, which joins the previous run's
  // thread, works after mu_ is released.
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (busy_) return base::Errorf("обновление уже идёт");
    // The run works on this copy, so a setting changed meanwhile doesn't reach it; the speed limit
    // does, through upd_.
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
      run(ctx, *upd, full, editionFor(copy.Edition));
      std::optional<base::CancelFunc> release;
      {
        std::lock_guard runLock(mu_);
        // Moves the cancel function out so that it is called without mu_ held. A moved-from
        // optional still holds a value, hence the reset.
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

void App::run(const base::Context& ctx, updater::Updater& upd, bool full, const Edition& edition) {
  emitState("checking", checkingMessage);
  auto manifest = upd.FetchManifests(ctx, edition.Manifests);
  if (!manifest.ok()) return fail(ctx, manifest.error());
  recordBuild(manifest->Build);

  if (updater::NeedsSelfUpdate(launcherVersion, *manifest)) {
    const updater::LauncherInfo& li = *manifest->Launcher;
    emitState("selfupdate", "Обновление лаунчера до версии " + li.Version + "…");
    auto report = [this](const updater::Progress& p) { emitProgress(p); };
    auto exe = exePath_.empty() ? upd.SelfUpdate(ctx, li, report)
                                : upd.SelfUpdate(ctx, li, report, exePath_);
    base::Error err = exe.error();
    if (exe.ok()) {
      emitState("selfupdate", "Перезапуск лаунчера…");
      // ParseOptions reads these in the new process: with --wait-pid 4321 it waits up to 10
      // seconds for process 4321, this launcher, to end.
      std::vector<std::string> args{"--updated", "--wait-pid",
                                    std::to_string(platform::ProcessId())};
      err = restartStarter_ ? restartStarter_(*exe, args)
                            : platform::StartDetached(*exe, args, fs::current_path());
      if (err.ok()) {
        // Gives the new process a moment to start before this one lets go of the window.
        (void)ctx.WaitFor(restartPause_);
        if (shell_ != nullptr) shell_->Quit();
        return;
      }
    }
    // Only a cancelled run stops here. Another self-update failure is logged, and the present
    // launcher goes on to update the game.
    if (!ctx.Err().ok()) return fail(ctx, ctx.Err());
    base::Logf("самообновление не удалось: {}", err.text());
  }

  emitState("scan", scanMessage);
  std::atomic<bool> downloadSent{false};
  auto onProgress = [this, &downloadSent](const updater::Progress& p) {
    // Two reports may race here; exactly one of them sends the state, ahead of its report.
    if (p.Phase == "download" && !downloadSent.exchange(true)) {
      emitState("download", downloadMessage);
    }
    emitProgress(p);
  };
  auto [count, err] = upd.Sync(ctx, *manifest, full, onProgress);
  if (!err.ok()) return fail(ctx, err);
  {
    // Set before the ready state is sent, since the page may call Play on receiving it and Play
    // refuses while ready_ is false.
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  emitState("ready", readyMessage(count));
}

void App::fail(const base::Context& ctx, const base::Error& err) {
  // Cancelling can surface as some other error, such as a failed request, so the context is asked
  // as well.
  if (base::Is(err, base::ErrCanceled) || !ctx.Err().ok()) {
    emitState("cancelled", cancelledMessage);
    return;
  }
  emitState("error", humanError(err));
}

std::pair<PendingInfo, base::Error> App::CheckUpdates() {
  launcher::Settings copy;
  {
    std::lock_guard lock(mu_);
    if (busy_) return {PendingInfo{}, base::Error()};
    copy = settings_;
  }
  auto upd = newUpdater(copy);
  if (!upd.ok()) return {PendingInfo{}, upd.error()};
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(120));
  auto manifest = (*upd)->FetchManifests(ctx, editionFor(copy.Edition).Manifests);
  if (!manifest.ok()) return {PendingInfo{}, manifest.error()};
  auto pending = (*upd)->Pending(ctx, *manifest);
  PendingInfo info;
  // A failed count leaves Files and Bytes at their defaults, but the launcher flag is still filled
  // in and returned beside the error.
  if (pending.ok()) {
    info.Files = pending->files;
    info.Bytes = pending->bytes;
  }
  info.Launcher = updater::NeedsSelfUpdate(launcherVersion, *manifest);
  return {info, pending.error()};
}

void App::SetSpeedLimit(double mb) {
  std::lock_guard lock(mu_);
  settings_.SpeedLimitMB = mb;
  // Normalising first means a limit of -5 is stored and applied as 0. upd_ is set only during a
  // run, whose limiter then changes at once.
  settings_ = normalized(settings_);
  if (upd_) upd_->Limiter().SetRate(bytesPerSecond(settings_.SpeedLimitMB));
  (void)saveSettings(settings_);
}

void App::waitForRun() {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so without a run this returns at once, and a spurious wake-up
  // doesn't end the wait.
  runEnded_.wait(lock, [this] { return !busy_; });
}

}  // namespace launcher
