#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace shell::win {

// Shows the system's folder picker over owner, starting in startDir or the nearest folder
// above it that exists. Returns the chosen folder in UTF-8, or "" when the user cancels.
// UI thread with COM initialised; runs a modal loop until the user answers.
base::Result<std::string> PickFolder(HWND owner, const std::string& title,
                                     const std::string& startDir);

}  // namespace shell::win
