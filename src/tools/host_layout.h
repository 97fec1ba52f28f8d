#pragma once

// How `publish` lays out an update host folder so that a publication never touches a byte a
// published manifest names: each publication puts its contents (and its launcher build) in
// a release folder of its own, BASE/rYYYYMMDD-hhmmss-XXXXXX/, with unchanged files linked
// from the release before; the manifest that points at it is written last. A host folder of
// the older layout (contents right under BASE, replaced in place) is read the same way: its
// manifest's files root is simply BASE itself.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tools {

// The file below the host root where publish notes when each files root stopped being the
// root of the manifest it replaced; `clean` counts the grace period from there.
inline constexpr std::string_view rootsLedger = ".ashfen-roots.json";

// A new release folder's name for a manifest dated generated: "r" + the time + six random
// hexadecimal digits, so that two publications of one second never share a folder.
std::string NewReleaseName(base::Time generated);

// True when seg is a name NewReleaseName gives.
bool IsReleaseName(std::string_view seg);

// The folder a files root's contents belong to: BASE/ for BASE/rNAME/, root itself otherwise.
std::string RootBase(std::string_view root);

// Conversions between base::Time and the system clock, and the RFC 3339 text a manifest
// writes ("2027-01-03T12:00:00Z", whole seconds, UTC).
base::Time FromSystem(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point ToSystem(base::Time t);
std::string FormatRFC3339(base::Time t);

// The `generated` of a manifest that replaces one dated previous (zero: none): now in whole
// seconds, or previous plus one second when that is not earlier. clockBehind tells when
// previous was more than two seconds ahead of now.
base::Time NextGenerated(base::Time previous, std::chrono::system_clock::time_point now,
                         bool& clockBehind);

// Files root -> the time it was last retired. Never fails: a missing or broken ledger is empty.
std::map<std::string, base::Time> LoadRetired(const std::filesystem::path& host);

// Notes that root stopped being a manifest's root at when (a later time only), through a
// rename of a flushed file.
base::Error RecordRetired(const std::filesystem::path& host, const std::string& root,
                          base::Time when);

}  // namespace tools
