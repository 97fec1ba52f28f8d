#pragma once

#include <cstdint>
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

// File helpers over std::filesystem that report failures as Error values with the path in
// the text. Folders are created with their parents; files are written with permission 0644
// (under the usual umask).

Error MakeDirs(const std::filesystem::path& dir);

// Reads a whole file; fails when it is larger than limit bytes.
Result<std::string> ReadFile(const std::filesystem::path& path, std::uintmax_t limit = UINTMAX_MAX);

// Creates or truncates path and writes data in place.
Error WriteFile(const std::filesystem::path& path, std::string_view data);

// Writes data to path + ".tmp" and moves it over path, so readers see the old or the new
// content, never a mix. The read-only mark of an existing target is cleared first.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Clears the read-only mark (gives the owner write permission); missing files are fine.
Error ClearReadOnly(const std::filesystem::path& path);
// Gives the file the read-only mark.
Error SetReadOnly(const std::filesystem::path& path);

// Removes a file after clearing its read-only mark; a missing file is not an error.
Error RemoveFile(const std::filesystem::path& path);

// Moves from over to, replacing to (after clearing its read-only mark).
Error RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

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
