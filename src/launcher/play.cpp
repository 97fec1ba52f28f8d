#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "launcher/app.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/started_game.h"
#include "updater/manifest/manifest.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

std::string realmlistText() { return "set realmlist " + realmHost + "\r\n"; }

// Small codes as they are; Windows's large ones (0xC0000135, a library not found) are known
// by their hexadecimal form.
std::string exitCodeText(int64_t code) {
  if (code >= 0 && code <= 0xFFFF) return std::to_string(code);
  return fmt::format("0x{:08X}", static_cast<uint32_t>(code));
}

// What the page says of a game that ended with a failure right after its start. A damaged
// or missing game file is the usual cause, and the one a player can mend.
std::string earlyGameExitMessage(const std::string& code) {
  return fmt::format(
      "Игра закрылась сразу после запуска (код ошибки {}). Проверьте файлы игры: «Настройки» → "
      "«Проверить целостность файлов».",
      code);
}

// A game file (the executable, a folder) through the platform layer, which takes long paths.
bool isFile(const fs::path& p) {
  auto st = platform::Stat(p);
  return st.ok() && !st->isDir;
}
bool isFolder(const fs::path& p) {
  auto st = platform::Stat(p);
  return st.ok() && st->isDir;
}

// A small text file read whole; empty when it can't be read.
std::string readSmall(const fs::path& p) {
  auto f = platform::File::Open(p, platform::File::Mode::kRead);
  if (!f.ok()) return {};
  std::string out(64 * 1024, '\0');
  auto n = f->ReadAt(out.data(), static_cast<int64_t>(out.size()), 0);
  out.resize(n.ok() ? static_cast<size_t>(*n) : 0);
  return out;
}

}  // namespace

void writeRealmlist(const fs::path& gameDir) {
  const fs::path data = gameDir / "Data";
  std::vector<fs::path> locales;
  auto entries = platform::ListFolder(data);
  for (const auto& e : entries.ok() ? *entries : std::vector<platform::FolderEntry>{}) {
    if (base::PathToUtf8(e.name).size() != 4) continue;
    // A locale folder may be a link to one.
    if (e.isLink ? isFolder(data / e.name) : e.isDir) locales.push_back(data / e.name);
  }
  std::sort(locales.begin(), locales.end());
  const std::string text = realmlistText();
  for (const auto& dir : locales) {
    fs::path file = dir / "realmlist.wtf";
    if (base::TrimSpace(readSmall(file)) == base::TrimSpace(text)) continue;
    // Replaced whole, also over a read-only mark: a half-written realm file would send the
    // game nowhere.
    if (base::Error err = platform::WriteFileDurable(file, text); !err.ok())
      base::Logf("realmlist.wtf не записан: {}", err.text());
  }
}

std::string InstallDirFor(const std::string& dir) {
  if (dir.empty()) return dir;
  fs::path p = base::PathFromUtf8(dir);
  if (isFile(p / gameExeName)) return dir;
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
  if (!isFile(exe)) return base::Errorf("не найден {} в папке игры", gameExeName);
  if (realmlist) writeRealmlist(dir);
  if (clearCache) {
    // A link or junction in it (or Cache itself moved elsewhere and linked back) goes as
    // the link: what it points at is not the launcher's to empty.
    for (const auto& f : platform::RemoveTree(dir / "Cache"))
      base::Logf("кэш игры очищен не полностью: {}", f.text());
  }
  const auto startedAt = std::chrono::steady_clock::now();
  base::Result<GameWatch> watch = gameStarter_ ? gameStarter_(exe, dir) : startGame(exe, dir);
  if (!watch.ok())
    return base::Wrapf(watch.error(), "не удалось запустить игру: {}", watch.error());
  base::Logf("игра запущена: {}", base::PathToUtf8(exe));
  if (*watch) watchGame(std::move(*watch), startedAt);
  if (shell_ != nullptr) {
    if (closeOnPlay) {
      shell_->Quit();
    } else {
      shell_->Minimise();
    }
  }
  return base::Error();
}

base::Result<App::GameWatch> App::startGame(const fs::path& exe, const fs::path& dir) {
  auto game = platform::StartGame(exe, dir, gameWatchTime_);
  if (!game.ok()) return game.error();
  auto held = std::make_shared<platform::StartedGame>(std::move(*game));
  return GameWatch([held](const base::Context& ctx) { return held->WaitEarlyExit(ctx); });
}

void App::watchGame(GameWatch watch, std::chrono::steady_clock::time_point started) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, ctx = ctx, watch = std::move(watch), started, done] {
    const std::optional<int64_t> code = watch(ctx);
    if (code && *code != 0 && ctx.Err().ok()) {
      const double after =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      base::Logf("игра завершилась через {:.1f} с после запуска с кодом {}", after,
                 exitCodeText(*code));
      // The window went down with the start; the player must see why nothing came up.
      if (shell_ != nullptr) {
        shell_->Unminimise();
        shell_->Show();
        base::Json payload;
        payload["code"] = *code;
        payload["message"] = earlyGameExitMessage(exitCodeText(*code));
        shell_->Emit("gameExit", payload);
      }
    }
    done->store(true);
  });
  std::lock_guard lock(watchMu_);
  // Finished watches go when a new one comes; the rest stay until the destructor.
  std::erase_if(gameWatches_, [](const GameWatchTask& w) { return w.done->load(); });
  gameWatches_.push_back({std::move(cancel), std::move(thread), std::move(done)});
}

void App::waitForGameWatches() {
  std::vector<GameWatchTask> watches;
  {
    std::lock_guard lock(watchMu_);
    watches.swap(gameWatches_);
  }
  for (auto& w : watches) w.thread.join();
}

base::Result<std::string> App::ChooseGameDir() {
  std::string start = settings().GameDir;
  if (shell_ == nullptr) return std::string();
  return shell_->ChooseFolder("Папка игры Ashfen-Rook", start);
}

void App::OpenGameDir() { (void)platform::OpenFolder(base::PathFromUtf8(settings().GameDir)); }

void App::OpenURL(const std::string& url) {
  // Addresses with another scheme, such as file:, are dropped without an error.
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
