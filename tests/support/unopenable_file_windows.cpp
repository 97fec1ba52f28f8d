/*
 * Creates a file with share mode 0 and keeps its handle, so other opens fail until the destructor
 * closes it.
 */
#include <windows.h>

#include "support/unopenable_file.h"

namespace test {

UnopenableFile::UnopenableFile(const std::filesystem::path &path) {
  // CREATE_NEW fails if the path already exists.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = h;
  ok_ = true;
}

UnopenableFile::~UnopenableFile() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace test
