// sync and pending: the launcher's update run without a window.

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/config.h"
#include "launcher/run_messages.h"
#include "launcher/settings.h"
#include "launcher/startup.h"
#include "launcher/update_sequence.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "updater/updater.h"

namespace tools {

namespace {

const std::vector<OptionDef> selectionOptions = {
    {"game-dir"},   {"mirror", true, true}, {"manifest", true, true},
    {"public-key"}, {"connections"},        {"chunk-size"},
    {"retries"},    {"stall-timeout"},      {"limit-mb"},
    {"ca-file"},    {"json", false},
};

// What sync and pending work on, as the command line chose it.
struct Selection {
  updater::Config cfg;
  std::vector<std::string> manifests;
  double limitMB = 0;
  bool json = false;
};

// Reads the selection; the defaults are the launcher's own: its mirror list (with the
// override file beside this executable), the first edition's manifests, the compiled-in key.
base::Result<Selection> readSelection(const Args& a) {
  Selection sel;
  auto dir = a.Required("game-dir");
  if (!dir.ok()) return dir.error();
  if (dir->empty()) return base::Errorf("--game-dir: нужна папка игры");
  sel.cfg.GameDir = *dir;

  sel.cfg.Mirrors = a.All("mirror");
  if (sel.cfg.Mirrors.empty()) {
    launcher::loadOverride(platform::ExeDir());
    sel.cfg.Mirrors = launcher::mirrorList();
  }
  sel.manifests = a.All("manifest");
  if (sel.manifests.empty()) sel.manifests = launcher::editions().front().Manifests;
  sel.cfg.PublicKey = a.Get("public-key").value_or(launcher::manifestPublicKey);
  sel.cfg.CAFile = a.Get("ca-file").value_or("");

  auto connections = a.Int("connections");
  auto chunk = a.Int("chunk-size");
  auto retries = a.Int("retries");
  auto stall = a.Number("stall-timeout");
  auto limit = a.Number("limit-mb");
  for (const auto* r : {&connections, &chunk, &retries}) {
    if (!r->ok()) return r->error();
  }
  for (const auto* r : {&stall, &limit}) {
    if (!r->ok()) return r->error();
  }
  // Out-of-range values become the downloader's defaults or bounds, as in the launcher.
  auto clampInt = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  sel.cfg.Options.Connections = clampInt(connections->value_or(0));
  sel.cfg.Options.ChunkSize = chunk->value_or(0);
  sel.cfg.Options.Retries = clampInt(retries->value_or(0));
  double stallSeconds = std::clamp(stall->value_or(0.0), -1.0, 1e9);
  sel.cfg.Options.StallTimeout = std::chrono::nanoseconds(static_cast<int64_t>(stallSeconds * 1e9));
  sel.limitMB = limit->value_or(0.0);
  sel.json = a.Has("json");
  return sel;
}

// The updater for a selection, with the speed limit converted as the settings' limit is.
base::Result<std::unique_ptr<updater::Updater>> makeUpdater(const Selection& sel) {
  auto upd = updater::New(sel.cfg);
  if (!upd.ok()) return upd.error();
  (*upd)->Limiter().SetRate(launcher::bytesPerSecond(sel.limitMB));
  return upd;
}

std::string newerLauncherNote(const updater::Manifest& m) {
  return fmt::format(
      "Опубликована новая версия лаунчера {} (у вас {}): обновите лаунчер, запустив его.",
      m.Launcher->Version, launcher::launcherVersion);
}

// The tool's side of a run: states and progress on standard output. The error state is
// held back; Sync decides whether to print it beside the error's own text.
class ToolSink : public launcher::RunSink {
 public:
  explicit ToolSink(Reporter& out) : out_(out) {}

  void State(launcher::RunState state, const std::string& message) override {
    if (state == launcher::RunState::kError) {
      errorMessage_ = message;
      return;
    }
    out_.State(launcher::StateName(state), message);
  }
  void Progress(const updater::Progress& p) override { out_.Progress(p); }
  void Fetched(const updater::Manifest& m) override {
    if (updater::NeedsSelfUpdate(launcher::launcherVersion, m)) out_.Note(newerLauncherNote(m));
  }

  const std::string& errorMessage() const { return errorMessage_; }

 private:
  Reporter& out_;
  std::string errorMessage_;  // written and read on the run's thread only
};

Reporter::Mode reporterMode(bool json) {
  if (json) return Reporter::Mode::kJson;
  return platform::StdoutIsTerminal() ? Reporter::Mode::kTerminal : Reporter::Mode::kPlain;
}

}  // namespace

int Sync(const std::vector<std::string>& args) {
  std::vector<OptionDef> defs = selectionOptions;
  defs.push_back({"full", false});
  auto a = Args::Parse(args, defs);
  if (!a.ok()) return UsageError("sync", a.error().text());
  if (!a->positional().empty()) return UsageError("sync", "лишний аргумент " + a->positional()[0]);
  auto sel = readSelection(*a);
  if (!sel.ok()) return UsageError("sync", sel.error().text());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });
  Reporter out(reporterMode(sel->json), stdout, platform::TerminalColumns());

  auto upd = makeUpdater(*sel);
  if (!upd.ok()) return Failure(upd.error().text());

  ToolSink sink(out);
  launcher::RunOptions opt;
  opt.manifests = sel->manifests;
  opt.full = a->Has("full");
  // No self-update: the tool never swaps a launcher; the launcher does that itself on its
  // next start.
  auto end = launcher::RunUpdate(ctx, **upd, opt, sink);
  // Where the work went when a mirror misbehaved: one line each, after the run's own.
  if (!sel->json && end.end != launcher::RunOutcome::End::kCancelled) {
    for (const auto& line : (*upd)->mirrorTable().Summary()) out.Note(line);
  }
  switch (end.end) {
    case launcher::RunOutcome::End::kReady:
    case launcher::RunOutcome::End::kRestart: return exitOK;
    case launcher::RunOutcome::End::kCancelled: return exitInterrupt;
    case launcher::RunOutcome::End::kFailed: break;
  }
  // The launcher's message goes with the state; the error's own text to standard error,
  // where scripts look for it (and where a person sees it once when the two are the same).
  if (sel->json || sink.errorMessage() != end.err.text()) out.State("error", sink.errorMessage());
  out.ClearBar();
  Eprintf("%s\n", base::Printable(end.err.text(), true).c_str());
  return exitFailure;
}

int Pending(const std::vector<std::string>& args) {
  auto a = Args::Parse(args, selectionOptions);
  if (!a.ok()) return UsageError("pending", a.error().text());
  if (!a->positional().empty()) {
    return UsageError("pending", "лишний аргумент " + a->positional()[0]);
  }
  auto sel = readSelection(*a);
  if (!sel.ok()) return UsageError("pending", sel.error().text());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });

  auto upd = makeUpdater(*sel);
  if (!upd.ok()) return Failure(upd.error().text());
  auto manifest = (*upd)->FetchManifests(ctx, sel->manifests);
  if (!manifest.ok()) {
    if (!ctx.Err().ok()) return exitInterrupt;
    return Failure(manifest.error().text());
  }
  auto pending = (*upd)->Pending(ctx, *manifest);
  if (!pending.ok()) {
    if (!ctx.Err().ok()) return exitInterrupt;
    return Failure(pending.error().text());
  }
  bool newer = updater::NeedsSelfUpdate(launcher::launcherVersion, *manifest);
  if (sel->json) {
    base::Json j = base::Json::object();
    j["files"] = pending->files;
    j["bytes"] = pending->bytes;
    j["launcher"] = newer;
    Printf("%s\n", base::EncodeJson(j).c_str());
    return exitOK;
  }
  if (pending->files == 0) {
    Printf("Игра обновлена: загружать нечего.\n");
  } else {
    Printf("К загрузке файлов: %lld, %s.\n", static_cast<long long>(pending->files),
           formatBytes(pending->bytes).c_str());
  }
  if (newer) Printf("%s\n", newerLauncherNote(*manifest).c_str());
  return exitOK;
}

}  // namespace tools
