#pragma once

// The one interface to the operating system. Everything else in the launcher reaches the
// system through these functions (and the standard library), so a port implements this
// header and nothing more. posix/ implements it for Linux; windows/ mirrors its files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The per-user configuration folder joined with "AshfenRookLauncher"; when the system
// reports none, "AshfenRookLauncher" under the working folder. Creates nothing.
std::filesystem::path ConfigDir();

// The running executable's path with symbolic links resolved.
base::Result<std::filesystem::path> ExecutablePath();

// The folder of the running executable (links resolved; the unresolved path's folder when
// resolution fails; "." when the path can't be found).
std::filesystem::path ExeDir();

int64_t ProcessId();

// The program's arguments after its name, in UTF-8. Windows hands main() its arguments in
// the ANSI code page, so there they are read again from the process's wide command line.
std::vector<std::string> Arguments(int argc, char** argv);

// Logical processors, at least 1.
int CpuCount();

// Starts program with args in workdir and does not wait for it. The child is detached
// from this process: it leaves no zombie and outlives the launcher.
base::Error StartDetached(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::filesystem::path& workdir);

// The game is started by StartGame in platform/started_game.h.

// Opens a folder in the system's file manager; anything that is not a folder (a file, a
// missing path) is refused with an error, never handed to a default handler.
base::Error OpenFolder(const std::filesystem::path& dir);

// Opens an address in the default browser.
base::Error OpenInBrowser(std::string_view url);

// When the setup program installed the launcher into the folder it runs from, sets the
// version that the system's list of installed programs shows for it (its entry
// uninstallKey under the current user's uninstall keys): a self-update replaces only the
// executable. Does nothing elsewhere, and on systems without such a list; failures are
// ignored.
void NoteInstalledVersion(std::string_view uninstallKey, std::string_view version);

enum class WaitResult {
  kNotFound,  // no such process, or it can't be watched
  kExited,
  kTimedOut,
};

// Waits at most limit for the process with that id to end.
WaitResult WaitForProcessExit(int64_t pid, std::chrono::milliseconds limit);

}  // namespace platform
