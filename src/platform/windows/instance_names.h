#pragma once

// The names of the single-instance lock's kernel objects. Internal to src/platform/windows;
// apart from the lock so tests can check what separates two instances.

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win {

struct InstanceNames {
  std::wstring mutex;  // held by the running instance
  std::wstring pipe;   // where it listens for later starts
};

// Both names carry the same key: the lock id, the user's SID, the logon session's id and a
// hash of scope. Two starts meet exactly when all four match.
InstanceNames MakeInstanceNames(std::string_view id, std::string_view scope, std::wstring_view sid,
                                DWORD session);

}  // namespace platform::win
