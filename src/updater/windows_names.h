#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace updater {

// The longest manifest path, in UTF-16 units, that a player's Windows can create below the
// game folder: 260 units in all, minus the terminating NUL, minus 59 for a game folder such
// as "C:\Users\<name>\AppData\Local\Games\Ashfen-Rook\". Programs that do not ask for long
// paths (the game client among them) cannot open anything longer.
constexpr size_t windowsPathLimit = 200;

// Fails, naming path, when Windows cannot hold it as a file below a game folder: a character
// of < > : " | ? * or a control character, a segment that ends in a dot or a blank, a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension and in
// any letter case), or more than windowsPathLimit UTF-16 units. Takes a path that passed
// ValidatePath.
base::Error CheckWindowsName(std::string_view path);

}  // namespace updater
