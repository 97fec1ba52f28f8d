#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "updater/manifest/versions.h"
#include "updater/transfer/downloader.h"
#include "updater/updater.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  return ec ? p : out;
}

fs::path withSuffix(fs::path p, std::string_view suffix) {
  p += suffix;
  return p;
}

base::Error flushed(const fs::path& p) {
  auto f = platform::File::Open(p, platform::File::Mode::kReadWrite);
  if (!f.ok()) return f.error();
  if (base::Error err = f->SyncData(); !err.ok()) return err;
  return f->Close();
}

}  // namespace

bool NeedsSelfUpdate(const std::string& current, const Manifest& m) {
  // Without a digest the download could not be verified, so such a record is ignored.
  return m.Launcher && !m.Launcher->Version.empty() && !m.Launcher->SHA256.empty() &&
         CompareVersions(m.Launcher->Version, current) == 1;
}

base::Result<fs::path> Updater::SelfUpdate(const base::Context& ctx, const LauncherInfo& launcher,
                                           const ProgressFunc& progress) {
  if (base::Error err = ValidatePath(launcher.Path); !err.ok()) return err;
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return exe.error();
  return SelfUpdate(ctx, launcher, progress, *exe);
}

base::Result<fs::path> Updater::SelfUpdate(const base::Context& ctx, const LauncherInfo& launcher,
                                           const ProgressFunc& progress, const fs::path& exePath) {
  if (base::Error err = ValidatePath(launcher.Path); !err.ok()) return err;
  const fs::path exe = resolved(exePath);
  const fs::path tmp = exe.parent_path() / ".launcher-update";
  base::ScopeExit dropTmp([&tmp] {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  });

  // The launcher lives below the mirrors' bases, not below the files root: its folder
  // becomes the root of this one download.
  const std::string& path = launcher.Path;
  const size_t slash = path.rfind('/');
  FileEntry e;
  e.Path = slash == std::string::npos ? path : path.substr(slash + 1);
  e.Size = launcher.Size;
  e.SHA256 = launcher.SHA256;
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  Downloader d{*client_, mirrors_, &limiter_, cfg_.Options, waits_.downloadPause};
  if (base::Error err = d.Download(ctx, tmp, prefix, progress, nullptr, {e}); !err.ok()) {
    return err;
  }
  const fs::path fresh = tmp / base::PathFromUtf8(e.Path);

  // Downloads are written as plain files; the new build must be startable exactly like the
  // one it replaces, and that is settled before anything is moved.
  std::error_code ec;
  const fs::perms mode = fs::status(exe, ec).permissions();
  if (!ec) {
    fs::permissions(fresh, mode, fs::perm_options::replace, ec);
    if (ec) {
      base::Error err = base::PathError("chmod", fresh, ec);
      return base::Wrapf(err, "не удалось установить новую версию: {}", err);
    }
  }

  // The downloader leaves small files unflushed; the build must be on the disk before a
  // rename can put it in place, or a power cut could leave an empty launcher.
  if (base::Error err = flushed(fresh); !err.ok()) {
    return base::Wrapf(err, "не удалось установить новую версию: {}", err);
  }
  const fs::path old = withSuffix(exe, ".old");
  (void)platform::RemoveFile(old);
  // Where the system lets a running file be replaced, one rename does it: a power cut then
  // leaves the old build or the new one, never neither. Windows refuses while the file
  // runs; there it is moved aside within its folder first, never overwritten.
  if (!platform::Stat(exe).ok() || !platform::RenameOver(fresh, exe).ok()) {
    if (base::Error err = platform::RenameOver(exe, old); !err.ok()) {
      return base::Wrapf(err, "нет прав на запись в папку лаунчера: {}", err);
    }
    if (base::Error err = platform::RenameOver(fresh, exe); !err.ok()) {
      (void)platform::RenameOver(old, exe);
      return base::Wrapf(err, "не удалось установить новую версию: {}", err);
    }
  }
  // The swap is done either way; a folder that fails to flush costs at worst the old build
  // coming back after a power cut, and the update is then offered again.
  (void)platform::SyncFolder(exe.parent_path());
  return exe;
}

void CleanupSelfUpdate() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return;
  (void)cleanupSelfUpdate(*exe,
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

int cleanupSelfUpdate(const fs::path& exePath,
                      const std::function<void(std::chrono::milliseconds)>& wait) {
  const fs::path old = withSuffix(resolved(exePath), ".old");
  constexpr int attempts = 40;  // 40 × 250 ms: about ten seconds for the old process to exit
  for (int i = 1;; ++i) {
    std::error_code ec;
    // Not recursive: only the previous executable itself is ever removed here.
    fs::remove(old, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory || i == attempts) return i;
    wait(std::chrono::milliseconds(250));
  }
}

}  // namespace updater
