/*
 * Creates a directory symlink and returns the system's error text instead of throwing.
 */
#include <system_error>

#include "support/folder_link.h"

namespace test {

std::string MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

}  // namespace test
