// TEMPORARY, until the real downloader is merged: fetches each entry whole from the first
// mirror, verifies it and renames it into place. Remove at the merge.
#include "base/fs.h"
#include "updater/downloader.h"
#include "updater/sha256.h"

namespace updater {

base::Error Downloader::Download(const base::Context& ctx, const std::filesystem::path& dest,
                                 std::string_view defaultRoot, const ProgressFunc& progress,
                                 const InstalledFunc& installed,
                                 const std::vector<FileEntry>& entries) {
  int64_t total = 0;
  for (const auto& e : entries) {
    auto full = SafeJoin(dest, e.Path);
    if (!full.ok()) return full.error();
    if (auto err = base::MakeDirs(full->parent_path()); !err.ok()) return err;
    auto body = FetchSmall(ctx, Client, Mirrors, e.remote(defaultRoot), 1 << 30, Pause);
    if (!body.ok()) return body.error();
    if (Sha256Hex(*body) != e.SHA256) return base::Errorf("{}: контрольная сумма", e.Path);
    std::filesystem::path part = *full;
    part += ".part";
    if (auto err = base::WriteFile(part, *body); !err.ok()) return err;
    if (auto err = base::RenameOver(part, *full); !err.ok()) return err;
    if (installed) installed(e, *full);
    total += e.Size;
  }
  if (progress) {
    auto n = static_cast<int64_t>(entries.size());
    progress(Progress{"done", "", total, total, n, n, 0, 0});
  }
  return base::Error();
}

}  // namespace updater
