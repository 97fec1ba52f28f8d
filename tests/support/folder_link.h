#pragma once

#include <filesystem>
#include <string>

namespace test {

// Makes link point at the folder target, as players do to keep a folder on another disk:
// a symbolic link on posix, a junction (a mount point, which needs no special rights) on
// Windows. Empty when made, else why not.
std::string MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace test
