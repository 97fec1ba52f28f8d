/*
 * Makes a junction in two steps: an ordinary folder is created at link, then mount-point data
 * naming the target is written onto it. The data is one buffer, a fixed header followed by two
 * null-ended paths.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/folder_link.h"

namespace test {

namespace {

// The mount-point form of the system's reparse data (ntifs.h, which MinGW's user headers
// lack): the target in the "\??\" form, then the name shown, each ending in a null.
struct MountPointHeader {
  // dataLength counts what follows the first 8 bytes. Offsets and lengths are in bytes, offsets
  // run from the end of this header, and lengths leave out the nulls.
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset, substituteLength, printOffset, printLength;
};

std::string Reason(DWORD code) { return "error " + std::to_string(code); }

}  // namespace

std::string MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory(link, ec);
  if (ec) return ec.message();
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const WORD subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  const size_t pathBytes = subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  // Zero-filled, which supplies both nulls. For C:\t the paths take 16 + 2 + 8 + 2 = 28 bytes,
  // dataLength is 36 and printOffset 18.
  std::vector<BYTE> buf(sizeof(MountPointHeader) + pathBytes);
  MountPointHeader h{IO_REPARSE_TAG_MOUNT_POINT,
                     static_cast<WORD>(pathBytes + 4 * sizeof(WORD)),
                     0,
                     0,
                     subBytes,
                     static_cast<WORD>(subBytes + sizeof(wchar_t)),
                     printBytes};
  std::memcpy(buf.data(), &h, sizeof h);
  std::memcpy(buf.data() + sizeof h, substitute.c_str(), subBytes);
  std::memcpy(buf.data() + sizeof h + subBytes + sizeof(wchar_t), print.c_str(), printBytes);
  // Opening a folder needs the backup flag; the other flag opens link itself rather than what it
  // may point to.
  HANDLE dir = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return Reason(GetLastError());
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buf.data(),
                            static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  // Read before CloseHandle, which could change it.
  DWORD err = GetLastError();
  CloseHandle(dir);
  if (!ok) {
    // Takes away the folder that did not become a junction.
    std::filesystem::remove(link, ec);
    return Reason(err);
  }
  return "";
}

}  // namespace test
