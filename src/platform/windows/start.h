#pragma once

// Starting programs without waiting for them. Internal to src/platform/windows; the two
// system calls are passed in so tests can stand in for the ones Wine can't show (a refused
// consent prompt).

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/win.h"

namespace platform::win {

// ERROR_ELEVATION_REQUIRED, which not every SDK's headers define.
inline constexpr DWORD errorElevationRequired = 740;

// Starts program with args in workdir; 0 on success, else the Win32 error code. When process
// is given, it receives the started process's handle (left empty when the system gives none).
using StartFn =
    std::function<DWORD(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& workdir, Handle* process)>;

// CreateProcessW, detached: no inherited handles, and a console program gets a console of
// its own without a window.
DWORD CreateDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workdir, Handle* process = nullptr);

// ShellExecuteExW "open": for a program whose manifest asks for administrator rights,
// Windows shows its consent prompt first. ERROR_CANCELLED when the user refuses.
DWORD ShellStart(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workdir, Handle* process = nullptr);

// Starts with create; a program that needs elevation (ERROR_ELEVATION_REQUIRED) goes to
// shellStart instead, in the same working folder. A refused prompt is an error in Russian.
base::Error StartProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workdir, const StartFn& create,
                         const StartFn& shellStart, Handle* process = nullptr);

}  // namespace platform::win
