#pragma once

#include <cstdint>
#include <filesystem>

namespace base {

// Sees every step that decides what a power cut leaves of the files: names that change and
// data that is flushed. Tests install one to build the disk as it would be after a cut at
// any of those steps; the program installs none, and a step then costs one atomic load.
//
// The posix file layer (platform/file.h, its helpers included) reports to it, from any
// thread and while the step's own call is still in progress; a watch must be thread-safe. The
// Windows layer reports nothing: there a folder's entries are durable with the call that
// changes them, which leaves nothing for such a watch to model.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // A file or folder was created, renamed or removed, or is about to be created.
  virtual void NamesChanged() = 0;
  // The data of the file the system knows by fileId (its inode) reached the disk.
  virtual void FileSynced(uint64_t fileId) = 0;
  // The entries of dir reached the disk.
  virtual void FolderSynced(const std::filesystem::path& dir) = 0;
  // Everything on the file system that holds path reached the disk.
  virtual void FileSystemSynced(const std::filesystem::path& path) = 0;
};

// The watch in place, or null. Set by tests only, before the code they watch starts and
// cleared after it ends.
FileWatch* CurrentFileWatch();
void SetFileWatch(FileWatch* watch);

// Tells the watch in place, if any, that names changed.
void NoteNamesChanged();

}  // namespace base
