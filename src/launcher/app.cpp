#include "launcher/app.h"

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "platform/file.h"

namespace launcher {

namespace fs = std::filesystem;

base::Json toJson(const Edition& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["hint"] = e.Hint;
  j["manifests"] = e.Manifests;
  return j;
}

base::Json toJson(const Info& info) {
  base::Json j = base::Json::object();
  j["version"] = info.Version;
  j["build"] = info.Build;
  j["settings"] = settingsToJson(info.Settings);
  base::Json links = base::Json::object();
  for (const auto& [key, url] : info.Links) links[key] = url;  // std::map: alphabetical
  j["links"] = std::move(links);
  base::Json eds = base::Json::array();
  for (const auto& e : info.Editions) eds.push_back(toJson(e));
  j["editions"] = std::move(eds);
  j["signed"] = info.Signed;
  j["gameFound"] = info.GameFound;
  j["updated"] = info.Updated;
  return j;
}

base::Json toJson(const StateMsg& msg) {
  base::Json j = base::Json::object();
  j["state"] = msg.State;
  j["message"] = msg.Message;
  if (!msg.Build.empty()) j["build"] = msg.Build;
  return j;
}

base::Json toJson(const PendingInfo& p) {
  base::Json j = base::Json::object();
  j["files"] = p.Files;
  j["bytes"] = p.Bytes;
  j["launcher"] = p.Launcher;
  return j;
}

App::App(Settings settings) : settings_(std::move(settings)) {}

App::~App() {
  Cancel();
  waitForRun();
  std::lock_guard lock(watchMu_);
  for (auto& w : gameWatches_) w.cancel();
  gameWatches_.clear();  // joins them
}

void App::startup(base::Context ctx, ShellPort* shell) {
  ctx_ = std::move(ctx);
  shell_ = shell;
  // Removes the previous build after a self-update; nobody waits for it.
  cleanupThread_ = std::jthread([] { updater::CleanupSelfUpdate(); });
}

void App::shutdown() { Cancel(); }

Info App::GetInfo() {
  Info info;
  {
    std::lock_guard lock(mu_);
    info.Settings = settings_;
  }
  info.Version = launcherVersion;
  info.Build = launcherBuild;
  info.Links = links();
  info.Editions = editions();
  info.Signed = !manifestPublicKey.empty();
  // Through the platform layer, which takes long paths too (a folder deeper than 260
  // characters must not read as "not found").
  auto exe = platform::Stat(base::PathFromUtf8(info.Settings.GameDir) / gameExeName);
  info.GameFound = exe.ok() && !exe->isDir;
  info.Updated = updatedFlag;
  return info;
}

SavedSettings App::SaveSettings(const Settings& s) {
  Settings n = normalized(s);
  // Held from the change to the end of the write, so that the file ends with the values
  // of the last call (and is never written by two calls at once).
  std::lock_guard saving(saveMu_);
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    bool changed = n.GameDir != settings_.GameDir || n.Edition != settings_.Edition;
    settings_ = n;
    if (changed) ready_ = false;
    // A run for the old folder can't make the new one ready; its end would only mislead.
    if (changed && busy_ && cancel_) {
      (*cancel_)();
      stopped = true;
    }
    // A running download follows a new limit from its next wait; nothing else reaches it.
    if (upd_) upd_->Limiter().SetRate(bytesPerSecond(n.SpeedLimitMB));
  }
  base::Error err = saveSettings(n);
  if (stopped) waitForRun();
  return {n, err};
}

void App::emitState(const std::string& state, const std::string& message) {
  base::Logf("[state] {}: {}", state, message);
  // Copied so that mu_ is free during Emit: the mutex is not recursive, and a call back into this
  // object on the same thread would deadlock.
  std::string build;
  {
    std::lock_guard lock(mu_);
    build = build_;
  }
  if (shell_ != nullptr) shell_->Emit("state", toJson(StateMsg{state, message, build}));
}

void App::emitProgress(const updater::Progress& p) {
  if (shell_ != nullptr) shell_->Emit("progress", updater::toJson(p));
}

void App::recordBuild(const std::string& build) {
  std::lock_guard lock(mu_);
  build_ = build;
}

Settings App::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

bool App::markReady(const Settings& s) {
  std::lock_guard lock(mu_);
  if (s.GameDir != settings_.GameDir || s.Edition != settings_.Edition) return false;
  ready_ = true;
  return true;
}

bool App::ready() {
  std::lock_guard lock(mu_);
  // A snapshot: SaveSettings on another thread may clear the flag right after the return.
  return ready_;
}

}  // namespace launcher
