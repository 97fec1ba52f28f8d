#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "launcher/app.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "updater/manifest/manifest.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

std::string realmlistText() { return "set realmlist " + realmHost + "\r\n"; }

// Removes p and everything below it as far as possible: read-only marks are cleared first,
// and a folder without write permission (which blocks removing its entries on Linux) gets
// it back. What still cannot go is added to failed; the rest goes regardless.
void removeTree(const fs::path& p, std::vector<std::string>& failed) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    // Listed whole first: removing while listing skips entries.
    if (auto entries = platform::ListFolder(p); entries.ok()) {
      for (const auto& e : *entries) removeTree(p / e.name, failed);
    } else {
      failed.push_back(entries.error().text());
    }
  } else {
    (void)base::ClearReadOnly(p);
  }
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failed.push_back(base::PathError("remove", p, ec).text());
  }
}

}  // namespace

void writeRealmlist(const fs::path& gameDir) {
  const fs::path data = gameDir / "Data";
  std::vector<fs::path> locales;
  auto entries = platform::ListFolder(data);
  for (const auto& e : entries.ok() ? *entries : std::vector<platform::FolderEntry>{}) {
    if (base::PathToUtf8(e.name).size() != 4) continue;
    // A locale folder may be a link to one.
    std::error_code ec;
    if (e.isLink ? fs::is_directory(data / e.name, ec) : e.isDir) locales.push_back(data / e.name);
  }
  std::sort(locales.begin(), locales.end());
  const std::string text = realmlistText();
  for (const auto& dir : locales) {
    fs::path file = dir / "realmlist.wtf";
    auto current = base::ReadFile(file, 1024 * 1024);
    if (current.ok() && base::TrimSpace(*current) == base::TrimSpace(text)) continue;
    (void)base::ClearReadOnly(file);
    (void)base::WriteFile(file, text);
  }
}

std::string InstallDirFor(const std::string& dir) {
  if (dir.empty()) return dir;
  fs::path p = base::PathFromUtf8(dir);
  std::error_code ec;
  if (fs::exists(p / gameExeName, ec)) return dir;
  if (auto entries = platform::ListFolder(p); entries.ok() && entries->empty()) return dir;
  // The last element, as a path's base name: trailing separators don't count.
  std::string name = base::PathToUtf8(p.filename());
  if (name.empty()) name = base::PathToUtf8(p.parent_path().filename());
  std::string folded = base::LowerUnicode(name);
  if (folded == "ashfen-rook" || folded == "ashfen rook") return dir;
  return base::PathToUtf8(p / "Ashfen-Rook");
}

base::Error App::Play() {
  std::string gameDir;
  bool realmlist, clearCache, closeOnPlay;
  {
    std::lock_guard lock(mu_);
    if (busy_) return base::Errorf("дождитесь окончания обновления");
    if (!ready_) return base::Errorf("сначала обновите игру");
    // One start at a time: a second press while the first is under way would start a
    // second game and clear the cache under the first.
    if (playing_) return base::Errorf("игра уже запускается");
    playing_ = true;
    gameDir = settings_.GameDir;
    realmlist = settings_.WriteRealmlist;
    clearCache = settings_.ClearCache;
    closeOnPlay = settings_.CloseOnPlay;
  }
  struct Started {
    App& app;
    ~Started() {
      std::lock_guard lock(app.mu_);
      app.playing_ = false;
    }
  } started{*this};
  const fs::path dir = base::PathFromUtf8(gameDir);
  fs::path exe = dir / gameExeName;
  std::error_code ec;
  if (!fs::exists(exe, ec)) return base::Errorf("не найден {} в папке игры", gameExeName);
  if (realmlist) writeRealmlist(dir);
  if (clearCache) {
    std::vector<std::string> failed;
    removeTree(dir / "Cache", failed);
    for (const auto& f : failed) base::Logf("кэш игры очищен не полностью: {}", f);
  }
  if (base::Error err = gameStarter_ ? gameStarter_(exe, dir) : platform::StartGame(exe, dir);
      !err.ok()) {
    return base::Wrapf(err, "не удалось запустить игру: {}", err);
  }
  base::Logf("игра запущена: {}", base::PathToUtf8(exe));
  if (shell_ != nullptr) {
    if (closeOnPlay) {
      shell_->Quit();
    } else {
      shell_->Minimise();
    }
  }
  return base::Error();
}

base::Result<std::string> App::ChooseGameDir() {
  std::string start = settings().GameDir;
  if (shell_ == nullptr) return std::string();
  return shell_->ChooseFolder("Папка игры Ashfen-Rook", start);
}

void App::OpenGameDir() { (void)platform::OpenFolder(base::PathFromUtf8(settings().GameDir)); }

void App::OpenURL(const std::string& url) {
  if (!base::HasPrefix(url, "https://") && !base::HasPrefix(url, "http://")) return;
  if (shell_ != nullptr) shell_->OpenURL(url);
}

void App::Minimise() {
  if (shell_ != nullptr) shell_->Minimise();
}

void App::Close() {
  if (shell_ != nullptr) shell_->Quit();
}

}  // namespace launcher
