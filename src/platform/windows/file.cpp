#include "platform/file.h"

#include <algorithm>
#include <limits>

#include "base/fs.h"
#include "platform/windows/win.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

base::Error fileError(std::string_view op, const fs::path& path, DWORD code) {
  return base::PathError(op, path, win::ErrorCode(code));
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One read or write moves at most this much: the calls take a 32-bit count.
constexpr int64_t maxChunk = int64_t{1} << 30;

// Each thread waits for its own calls on an event of its own: with several calls in flight
// on one handle, the handle itself is signalled by whichever ends first.
HANDLE threadEvent() {
  thread_local win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  ov.hEvent = threadEvent();
  return ov;
}

// One positional read or write on an overlapped handle, waited for. The count moved, or
// the error code.
struct IoResult {
  DWORD n = 0;
  DWORD err = ERROR_SUCCESS;
};

template <class Call>
IoResult positional(HANDLE h, int64_t offset, Call call) {
  OVERLAPPED ov = at(offset);
  if (ov.hEvent == nullptr) return {0, ::GetLastError()};
  IoResult r;
  if (!call(&ov)) {
    r.err = ::GetLastError();
    if (r.err != ERROR_IO_PENDING) return r;
    r.err = ERROR_SUCCESS;
  }
  if (!::GetOverlappedResult(h, &ov, &r.n, TRUE)) r.err = ::GetLastError();
  return r;
}

// Renaming or removing a part file while it is open must work as it does on posix, so every
// kind of sharing is allowed.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

base::Result<File> File::Open(const fs::path& path, Mode mode) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kRead: break;
    case Mode::kReadWrite:
      access |= GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::kCreateTruncate:
      access |= GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
  }
  // Synchronous: the system runs the calls on such a handle one after another, so writers
  // that must run at once take handles of their own (Reopen). Overlapped I/O would do it
  // on one handle, but under Wine it goes through the server and slows every write enough
  // to trip the downloader's stall timers; the waits in positional() work for both kinds.
  HANDLE h = ::CreateFileW(win::SystemPath(path).c_str(), access, shareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  return File(reinterpret_cast<intptr_t>(h), path);
}

base::Result<File> File::Reopen() const {
  // A new open of the same file, not a duplicate: a duplicated handle shares the
  // serialised file object, which is what a second writer wants to avoid.
  HANDLE h = ::ReOpenFile(handleOf(handle_), GENERIC_READ | GENERIC_WRITE, shareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path_, ::GetLastError());
  return File(reinterpret_cast<intptr_t>(h), path_);
}

base::Error File::WriteAt(std::string_view data, int64_t offset) const {
  while (!data.empty()) {
    // The offset rides in the OVERLAPPED, so concurrent calls never share a file position.
    DWORD chunk =
        static_cast<DWORD>(std::min<int64_t>(static_cast<int64_t>(data.size()), maxChunk));
    HANDLE h = handleOf(handle_);
    IoResult r = positional(
        h, offset, [&](OVERLAPPED* ov) { return ::WriteFile(h, data.data(), chunk, nullptr, ov); });
    if (r.err != ERROR_SUCCESS) return fileError("write", path_, r.err);
    if (r.n == 0) return fileError("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(r.n);
    offset += r.n;
  }
  return base::Error();
}

base::Result<int64_t> File::ReadAt(char* buf, int64_t n, int64_t offset) const {
  DWORD chunk = static_cast<DWORD>(std::clamp<int64_t>(n, 0, maxChunk));
  HANDLE h = handleOf(handle_);
  IoResult r =
      positional(h, offset, [&](OVERLAPPED* ov) { return ::ReadFile(h, buf, chunk, nullptr, ov); });
  // Reading at or past the end is not an error, just nothing.
  if (r.err == ERROR_HANDLE_EOF) return int64_t{0};
  if (r.err != ERROR_SUCCESS) return fileError("read", path_, r.err);
  return static_cast<int64_t>(r.n);
}

base::Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(handle_), &size)) {
    return fileError("stat", path_, ::GetLastError());
  }
  return static_cast<int64_t>(size.QuadPart);
}

base::Error File::Truncate(int64_t size) const {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    return fileError("truncate", path_, ::GetLastError());
  }
  return base::Error();
}

base::Error File::Allocate(int64_t size) const {
  if (size <= 0) return Truncate(size);
  // Like posix_fallocate, only ever grows: a smaller allocation size would cut the file.
  auto current = Size();
  if (!current.ok()) return current.error();
  if (*current >= size) return base::Error();
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(handle_), FileAllocationInfo, &info, sizeof info)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) {
      return fileError("allocate", path_, err);
    }
    // File systems that can't reserve space still take a plain length.
  }
  return Truncate(size);
}

base::Error File::Sync() const {
  if (!::FlushFileBuffers(handleOf(handle_))) return fileError("sync", path_, ::GetLastError());
  return base::Error();
}

base::Error File::SyncData() const { return Sync(); }

// Every file is flushed on its own here (no SyncFileSystem), so there is nothing to start.
void File::StartWriteback() const {}

base::Error File::Close() {
  if (handle_ == -1) return base::Error();
  HANDLE h = handleOf(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return fileError("close", path_, ::GetLastError());
  return base::Error();
}

namespace {

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t epochDelta = 116444736000000000;

int64_t unixNs(FILETIME t) {
  int64_t ticks = static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  return (ticks - epochDelta) * 100;
}

int64_t joinSize(DWORD high, DWORD low) {
  return static_cast<int64_t>((uint64_t{high} << 32) | low);
}

}  // namespace

base::Result<FileInfo> Stat(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::SystemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return fileError("stat", path, ::GetLastError());
  }
  FileInfo info;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    info.size = joinSize(data.nFileSizeHigh, data.nFileSizeLow);
    info.modTimeNs = unixNs(data.ftLastWriteTime);
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isRegular = !info.isDir;
    return info;
  }
  // A link describes itself; opening it reaches what it points at, as stat() does.
  win::Handle h(::CreateFileW(win::SystemPath(path).c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION target{};
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &target)) {
    return fileError("stat", path, ::GetLastError());
  }
  info.size = joinSize(target.nFileSizeHigh, target.nFileSizeLow);
  info.modTimeNs = unixNs(target.ftLastWriteTime);
  info.isDir = (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isRegular = !info.isDir;
  return info;
}

base::Result<int64_t> FreeSpace(const fs::path& path) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(win::SystemPath(path).c_str(), &avail, nullptr, nullptr)) {
    return fileError("statfs", path, ::GetLastError());
  }
  return static_cast<int64_t>(std::min<uint64_t>(avail.QuadPart, INT64_MAX));
}

base::Error SyncFolder(const fs::path&) { return base::Error(); }

const bool kWindowsFileNames = true;

// Flushing a whole volume needs administrator rights on Windows.
const bool kCanSyncFileSystem = false;
base::Error SyncFileSystem(const fs::path& path) {
  return fileError("sync", path, ERROR_NOT_SUPPORTED);
}

const base::Error ErrExists = base::Error::New("file exists");

base::Error WritePrivateFile(const fs::path& path, std::string_view data) {
  auto owner = win::OwnerOnly::Make();
  if (!owner.ok())
    return base::Wrapf(owner.error(), "create {}: {}", base::PathToUtf8(path), owner.error());
  win::Handle h(::CreateFileW(win::SystemPath(path).c_str(), GENERIC_WRITE, 0, owner->attributes(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      return base::Wrapf(ErrExists, "create {}: {}", base::PathToUtf8(path), ErrExists);
    }
    return fileError("create", path, err);
  }
  base::Error err;
  while (err.ok() && !data.empty()) {
    DWORD chunk =
        static_cast<DWORD>(std::min<int64_t>(static_cast<int64_t>(data.size()), maxChunk));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), data.data(), chunk, &wrote, nullptr)) {
      err = fileError("write", path, ::GetLastError());
      break;
    }
    data.remove_prefix(wrote);
  }
  if (err.ok() && !::FlushFileBuffers(h.get())) err = fileError("sync", path, ::GetLastError());
  if (!::CloseHandle(h.release()) && err.ok()) err = fileError("close", path, ::GetLastError());
  if (!err.ok()) ::DeleteFileW(win::SystemPath(path).c_str());
  return err;
}

}  // namespace platform
