#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tools {

// The product version in the version record of a Windows executable's resources, as
// "major.minor.patch.build" ("1.0.1.0"). Only the bytes are read: the file is never loaded
// or run, and this works the same on every system.
// Fails with ErrNotWindowsExe when data is not a Windows executable, with
// ErrNoVersionRecord when it is one without a version record, and with another error when
// its tables are damaged.
base::Result<std::string> WindowsExeVersion(std::string_view data);

extern const base::Error ErrNotWindowsExe;  // "это не исполняемый файл Windows"
extern const base::Error ErrNoVersionRecord;  // "в файле нет записи о версии"

}  // namespace tools
