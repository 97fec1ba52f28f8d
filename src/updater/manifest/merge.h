#pragma once

#include <string>
#include <vector>

#include "updater/manifest/manifest.h"

namespace updater {

// Joins an edition's manifests, in list order, into one. Later manifests override earlier
// ones file by file (paths equal without regard to letter case are one file): the entry
// keeps the position where its path first appeared and takes the later content, spelling
// and Root. Build labels are joined with " + ", the latest Generated and the newest
// launcher win (the earlier one on a tie), FilesRoot is the first manifest's, and a path
// that any manifest lists as a file is never deleted. The inputs are not changed.
Manifest MergeManifests(const std::vector<Manifest>& list);

// MergeManifests, then the rule each manifest passed alone applied to the merged file list:
// no listed path may be another one's download part file (CheckOwnName). Such a pair from
// two manifests would have one file's bytes installed under the other's name. The error
// names both manifests (names[i] is the name of list[i]).
base::Result<Manifest> MergeChecked(const std::vector<Manifest>& list,
                                    const std::vector<std::string>& names);

}  // namespace updater
