#pragma once

#include <string>
#include <vector>

namespace tools {

// The tool's commands. Each takes the words after its name and returns the exit status
// (see args.h); usage errors print a short usage text on standard error.

// Player side: bring a game folder up to the published manifests, or count what is missing.
int Sync(const std::vector<std::string>& args);
int Pending(const std::vector<std::string>& args);

// Operator side: make a signing key, publish a client folder to an update host folder,
// sign a manifest.
int Keygen(const std::vector<std::string>& args);
int Publish(const std::vector<std::string>& args);
int Sign(const std::vector<std::string>& args);
// Removes from a host folder what no manifest on it has named for a grace period.
int Clean(const std::vector<std::string>& args);
// After copying the host folder to a mirror: is everything the manifests list served right?
int CheckMirrorCommand(const std::vector<std::string>& args);

// The news page as the launcher reads it.
int News(const std::vector<std::string>& args);

// The usage text of one command, or of the whole tool for an empty name.
std::string Usage(const std::string& command);
// Prints "ashfen COMMAND: text" and the command's usage on standard error; returns 2.
int UsageError(const std::string& command, const std::string& text);
// Prints the text on standard error; returns 1.
int Failure(const std::string& text);

}  // namespace tools
