#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_watch.h"

namespace test {

// A file layer for tests that remembers what of the files below one folder has reached the
// disk, and builds the disk as a power cut at any recorded step would leave it. Posix only:
// files are told apart by their inodes.
//
// The model is the one a journalling file system gives at worst:
//  - a file's data is on the disk as far as its last flush (File::Sync, SyncData, or a
//    SyncFileSystem); its length and time are the latest, so what was written since reads
//    as zeros (a file never flushed is all zeros), as some file systems leave it;
//  - names (creations, renames, removals) reach the disk in the order they were made, but
//    any number of the latest may be missing. Two disks are built per step: with every name
//    change so far ("names kept"), and with each folder's names as of its last flush
//    ("names lost"); the prefixes in between are the "names kept" disks of earlier steps.
// What is there when the watch starts counts as on the disk.
//
// While it lives it is the process's base::FileWatch; one at a time.
class PowerCut final : public base::FileWatch {
 public:
  struct File {
    bool isDir = false;
    std::shared_ptr<const std::string> bytes;  // null for folders
    int64_t modTimeNs = 0;
  };
  // One disk a cut can leave: paths relative to the root, with "/", folders included.
  struct Disk {
    std::string what;  // which step and model, for failure messages
    std::map<std::string, File> files;
  };

  explicit PowerCut(std::filesystem::path root);
  ~PowerCut() override;
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Every distinct disk a cut at some step could leave, in the order of the steps; the
  // last "names kept" one is the folder as the program left it.
  std::vector<Disk> Disks() const;

  // Writes disk into dir (created; must not hold anything), modification times included.
  static void Materialise(const Disk& disk, const std::filesystem::path& dir);

  void NamesChanged() override;
  void FileSynced(uint64_t fileId) override;
  void FolderSynced(const std::filesystem::path& dir) override;
  void FileSystemSynced(const std::filesystem::path& path) override;

 private:
  struct Node {
    bool isDir = false;
    uint64_t id = 0;   // ours, not the inode: inodes are reused after a removal
    uint64_t ino = 0;  // the inode when it was seen
    int64_t size = 0;
    int64_t modTimeNs = 0;
  };
  using Names = std::map<std::string, Node>;  // the whole tree below the root
  struct Step {
    Names names;
    std::map<uint64_t, std::shared_ptr<const std::string>> data;  // flushed content by our id
    std::map<std::string, Names> folders;  // each folder's entries as last flushed
  };

  // Lists the tree as it is now and gives each file its id (mu_ held).
  Names lookLocked();
  void flushFileLocked(const std::string& rel, const Node& node);
  void pushLocked(Names names);
  std::string relative(const std::filesystem::path& p) const;

  const std::filesystem::path root_;
  mutable std::mutex mu_;              // guards everything below
  std::map<uint64_t, uint64_t> live_;  // inode -> our id, as of the last look
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<const std::string>> data_;
  std::map<std::string, Names> folders_;
  std::vector<Step> steps_;
};

}  // namespace test
