#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// An open file for positional reads and writes. Several threads may call ReadAt and
// WriteAt at once on one File; each call is one positional system call, so no shared
// offset is involved. On Windows the calls on one handle still run one after another
// (the system serialises a synchronous handle); writers that must run at once each take a
// handle of their own with Reopen. Move-only; the destructor closes.
class File {
 public:
  enum class Mode {
    kRead,            // existing file, read only
    kReadWrite,       // existing file, or created (0644) when missing
    kCreateTruncate,  // created (0644) or emptied
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static base::Result<File> Open(const std::filesystem::path& path, Mode mode);

  bool is_open() const { return handle_ != -1; }

  // A second handle on this same file (not on whatever its path names now), for reading
  // and writing: the file must have been opened for writing. It stays valid after this
  // one is closed.
  base::Result<File> Reopen() const;

  // Writes all of data at offset.
  base::Error WriteAt(std::string_view data, int64_t offset) const;
  // Reads up to n bytes at offset into buf; returns the count, 0 at the end.
  base::Result<int64_t> ReadAt(char* buf, int64_t n, int64_t offset) const;
  base::Result<int64_t> Size() const;
  // Sets the length; new space reads as zeros and may be sparse.
  base::Error Truncate(int64_t size) const;
  // Claims real disk space for the first size bytes, so a full disk shows up now and
  // not halfway through a transfer. Falls back to Truncate where the system can't.
  base::Error Allocate(int64_t size) const;
  // Flushes the file's data and metadata to the disk.
  base::Error Sync() const;
  // Flushes the file's data (and the metadata needed to read it back, such as its length):
  // after it returns, a power cut no longer loses what was written.
  base::Error SyncData() const;
  // Asks the system to start writing the file's data to the disk now, without waiting for
  // it: a later SyncFileSystem then finds most of it written. Only a hint, so it reports
  // nothing; where the system has no such request it does nothing.
  void StartWriteback() const;
  // Closes now and reports the error of closing; the destructor ignores it.
  base::Error Close();

 private:
  File(intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  // The system's handle: a descriptor on posix, a HANDLE on Windows; -1 when closed (neither
  // system ever hands out -1 for an open file).
  intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// What one file-information query tells about a path (links followed).
struct FileInfo {
  int64_t size = 0;
  int64_t modTimeNs = 0;  // last modification, nanoseconds since 1970-01-01 00:00:00 UTC
  bool isDir = false;
  bool isRegular = false;  // a plain file: not a folder, device, pipe or socket
};

// One file-information query, so that size, time and kind come from the same moment.
base::Result<FileInfo> Stat(const std::filesystem::path& path);

// One entry of a folder listing, as the folder records it: links are not followed.
struct FolderEntry {
  std::filesystem::path name;  // the entry's own name, without the folder
  bool isDir = false;          // on Windows also set for a link made to a folder
  bool isLink = false;         // a symbolic link (on Windows any link or junction)
};

// The entries of dir, without "." and "..", in no particular order. Unlike the standard
// library's iterator under MinGW it takes any path the other file calls take, long ones
// included.
base::Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& dir);

// Removes one file, link (never what it points at) or empty folder, by the call for its
// kind, so a failure is that call's own: a folder that still holds files says so rather
// than "access denied" (the file call's answer for a folder). Read-only marks are cleared
// first. A path that is already gone, or whose parent is no longer a folder, is fine.
base::Error RemoveEntry(const std::filesystem::path& path);

// Removes path and everything below it as far as it can, never following a link: a
// symbolic link or junction, below path or path itself, is removed as the link and what it
// points at stays. Read-only marks are cleared, and a folder without write permission gets
// it back. Returns what could not be removed (each with its path); a missing path is
// nothing to remove. Long paths are fine.
std::vector<base::Error> RemoveTree(const std::filesystem::path& path);

// Whole-file helpers for game and host folders. They report failures as errors with the
// path in the text, and on Windows reach long paths as the calls above do (the standard
// library's file calls there do not). Folders are created with their parents; files are
// written with permission 0644 (under the usual umask).

base::Error MakeDirs(const std::filesystem::path& dir);

// Reads a whole file; fails when it is larger than limit bytes.
base::Result<std::string> ReadFile(const std::filesystem::path& path,
                                   std::uintmax_t limit = UINTMAX_MAX);

// Creates or truncates path and writes data in place.
base::Error WriteFile(const std::filesystem::path& path, std::string_view data);

// Where WriteFileAtomic and WriteFileDurable stage path's new content: path + ".tmp". A cut
// or a kill between the write and the rename leaves it behind, for its owner to remove.
std::filesystem::path StagingPath(const std::filesystem::path& path);

// Writes data to path + ".tmp" and moves it over path, so readers see the old or the new
// content, never a mix. The read-only mark of an existing target is cleared first. Not
// flushed: WriteFileDurable is for state that must survive a power cut.
base::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Clears the read-only mark (gives the owner write permission); missing files and links are
// fine.
base::Error ClearReadOnly(const std::filesystem::path& path);
// Gives the file the read-only mark.
base::Error SetReadOnly(const std::filesystem::path& path);

// Removes a file (or an empty folder) after clearing its read-only mark; a missing file is
// not an error.
base::Error RemoveFile(const std::filesystem::path& path);

// Moves from over to, replacing to (after clearing its read-only mark).
base::Error RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// path made absolute and normal for comparing folders (is one inside the other?). On posix
// the links of the part that exists are resolved (std::filesystem::weakly_canonical); on
// Windows links stay as they are, since the standard library's forms there miss long paths
// and drop a name's trailing dot.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// Free bytes that this user may still use on the file system that holds path (a folder).
base::Result<int64_t> FreeSpace(const std::filesystem::path& path);

// Makes the folder's entries (files created, renamed or removed in it) durable. Windows has
// no such call and needs none (its file systems journal their folders), so there it does
// nothing.
base::Error SyncFolder(const std::filesystem::path& dir);

// True where SyncFileSystem is available: one call then makes every file written on a file
// system durable, far cheaper than flushing thousands of small files one by one. Where it
// is false, each file must be flushed on its own (File::SyncData).
extern const bool kCanSyncFileSystem;
// Flushes everything written to the file system that holds path (a folder) to the disk.
base::Error SyncFileSystem(const std::filesystem::path& path);

// True where file names follow the Windows rules (no < > : " | ? *, no device names, no
// trailing dot or blank): the updater then refuses such a manifest path by name before the
// file system fails on it.
extern const bool kWindowsFileNames;

// Replaces path with data so that after a crash or power cut it holds either its old or its
// new content, complete: written to path + ".tmp", flushed, renamed over path (after
// clearing its read-only mark), then the folder is flushed. For state that is trusted
// without being checked again.
base::Error WriteFileDurable(const std::filesystem::path& path, std::string_view data);

// Creates path readable and writable by its owner alone (0600 whatever the umask) and
// writes data, for secrets such as private keys. Never replaces anything: an existing path
// fails with ErrExists (wrapped). A file it created but could not fill is removed again.
base::Error WritePrivateFile(const std::filesystem::path& path, std::string_view data);
extern const base::Error ErrExists;  // "file exists"

}  // namespace platform
