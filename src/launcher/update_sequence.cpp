#include "launcher/update_sequence.h"

#include <atomic>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/run_messages.h"
#include "platform/platform.h"
#include "updater/hash_cache.h"
#include "updater/transfer/downloader.h"

namespace launcher {

namespace {

using End = RunOutcome::End;

// Whether the run is to replace the launcher. The version texts alone are not trusted: a
// build published under a higher version than its own would otherwise be fetched, started,
// and fetched again after every restart.
bool selfUpdateDue(const base::Context& ctx, const SelfUpdateOptions& su,
                   const updater::Manifest& m) {
  if (!updater::NeedsSelfUpdate(su.runningVersion, m)) return false;
  const updater::LauncherInfo& li = *m.Launcher;
  if (su.updated) {
    base::Logf(
        "манифест называет версию лаунчера {}, а только что установленная сборка сообщает о "
        "версии {}: опубликована сборка со старой версией; повторное самообновление пропущено",
        li.Version, su.runningVersion);
    return false;
  }
  auto exe =
      su.exe.empty() ? platform::ExecutablePath() : base::Result<std::filesystem::path>(su.exe);
  if (!exe.ok()) return true;
  // When the file can't be read, the self-update itself reports what is wrong.
  auto sum = updater::HashFile(ctx, *exe, nullptr);
  if (sum.ok() && base::AsciiLower(*sum) == base::AsciiLower(li.SHA256)) {
    base::Logf("манифест называет версию {}, а запущена сборка {} с тем же содержимым", li.Version,
               su.runningVersion);
    return false;
  }
  return true;
}

}  // namespace

std::string_view StateName(RunState s) {
  switch (s) {
    case RunState::kChecking: return "checking";
    case RunState::kSelfUpdate: return "selfupdate";
    case RunState::kScan: return "scan";
    case RunState::kDownload: return "download";
    case RunState::kReady: return "ready";
    case RunState::kCancelled: return "cancelled";
    case RunState::kError: return "error";
  }
  return "error";
}

std::string readyMessage(int64_t updated) {
  return updated > 0 ? fmt::format("Обновлено файлов: {}. Можно играть!", updated)
                     : std::string("Игра обновлена. Можно играть!");
}

RunOutcome RunUpdate(const base::Context& ctx, updater::Updater& upd, const RunOptions& opt,
                     RunSink& sink) {
  auto fail = [&](const base::Error& err, ErrorStage stage = ErrorStage::kFiles) {
    if (base::IsContextError(err) || !ctx.Err().ok()) {
      sink.State(RunState::kCancelled, cancelledMessage);
      return RunOutcome{End::kCancelled, 0, err};
    }
    // The player reads the short message; the details are for the log.
    base::Logf("обновление не удалось: {}", err.text());
    // With several mirrors the player learns that it was all of them, not one host.
    const bool local = base::Is(err, base::ErrNoSpace) || base::Is(err, updater::ErrNoSpace) ||
                       base::Is(err, base::ErrFileInUse) || base::Is(err, base::ErrPermission);
    if (!local && upd.mirrorTable().EveryMirrorFailed()) {
      sink.State(RunState::kError, everyMirrorFailedMessage);
      return RunOutcome{End::kFailed, 0, err};
    }
    sink.State(RunState::kError, humanError(err, stage));
    return RunOutcome{End::kFailed, 0, err};
  };

  sink.State(RunState::kChecking, checkingMessage);
  auto manifest = upd.FetchManifests(ctx, opt.manifests);
  if (!manifest.ok()) return fail(manifest.error(), ErrorStage::kManifest);
  sink.Fetched(*manifest);

  if (opt.selfUpdate && selfUpdateDue(ctx, *opt.selfUpdate, *manifest)) {
    const SelfUpdateOptions& su = *opt.selfUpdate;
    const updater::LauncherInfo& li = *manifest->Launcher;
    sink.State(RunState::kSelfUpdate, "Обновление лаунчера до версии " + li.Version + "…");
    // The launcher's own download reports progress without a "download" state.
    auto report = [&sink](const updater::Progress& p) { sink.Progress(p); };
    auto exe =
        su.exe.empty() ? upd.SelfUpdate(ctx, li, report) : upd.SelfUpdate(ctx, li, report, su.exe);
    base::Error err = exe.error();
    if (exe.ok()) {
      sink.State(RunState::kSelfUpdate, "Перезапуск лаунчера…");
      err = su.restart(*exe);
      if (err.ok()) return RunOutcome{End::kRestart, 0, {}};
    }
    if (!ctx.Err().ok()) return fail(ctx.Err());
    // A launcher that can't replace itself still brings the game up to date.
    base::Logf("самообновление не удалось: {}", err.text());
  }

  sink.State(RunState::kScan, scanMessage);
  std::atomic<bool> downloadSent{false};
  auto onProgress = [&](const updater::Progress& p) {
    // Two reports may race here; exactly one of them sends the state, ahead of its report.
    if (p.Phase == updater::Phase::kDownload && !downloadSent.exchange(true)) {
      sink.State(RunState::kDownload, downloadMessage);
    }
    sink.Progress(p);
  };
  auto synced = upd.Sync(ctx, *manifest, opt.full, onProgress);
  if (!synced.err.ok()) return fail(synced.err);
  sink.State(RunState::kReady, readyMessage(synced.files));
  return RunOutcome{End::kReady, synced.files, {}};
}

}  // namespace launcher
