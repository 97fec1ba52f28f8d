#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base {

// Paths and texts. Every text in the launcher is UTF-8, and paths cross to text only through
// these two: on Windows a path's plain string() and its constructor from a char string use the
// C runtime's code page, which mangles Cyrillic folder names.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// Kinds of file-system failure that callers decide by (base::Is), chosen from the system's
// code (errno, or the Windows error code that the platform layer maps to the same
// conditions) and never from its wording. Errors made by PathError and SystemError wrap the
// matching one; their text stays the system's own.
extern const Error ErrPermission;  // access refused ("permission denied", "Access is denied")
extern const Error ErrNoSpace;     // the disk is full
extern const Error ErrFileInUse;   // another process holds the file (busy, sharing violation)

// The system's reason for ec, starting in lower case and without a closing full stop so it
// reads well after a colon ("no such file or directory"); acronyms keep their capitals.
std::string SystemReason(const std::error_code& ec);

// An error whose text names the path and the system's reason.
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

// An error with the given text (which already says what ec means), wrapped around the kind
// of ec above when it is one of them.
Error SystemError(std::string text, const std::error_code& ec);

}  // namespace base
