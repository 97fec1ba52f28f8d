#include "base/fs.h"
#include "platform/file.h"

namespace platform {

std::filesystem::path StagingPath(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// Written once for both systems, as is WriteFileAtomic below: they need only the file layer,
// and SyncFolder is a no-op where the folder's entry is durable with the rename.
base::Error WriteFileDurable(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path tmp = StagingPath(path);
  base::Error err;
  {
    auto f = File::Open(tmp, File::Mode::kCreateTruncate);
    if (!f.ok()) return f.error();
    err = f->WriteAt(data, 0);
    if (err.ok()) err = f->Sync();
    if (base::Error closed = f->Close(); err.ok()) err = closed;
  }
  if (err.ok()) err = RenameOver(tmp, path);
  if (!err.ok()) {
    (void)RemoveEntry(tmp);  // the original error is the one worth reporting
    return err;
  }
  return SyncFolder(path.parent_path());
}

base::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path tmp = StagingPath(path);
  if (base::Error err = WriteFile(tmp, data); !err.ok()) return err;
  if (base::Error err = RenameOver(tmp, path); !err.ok()) {
    (void)RemoveEntry(tmp);
    return err;
  }
  return base::Error();
}

}  // namespace platform
