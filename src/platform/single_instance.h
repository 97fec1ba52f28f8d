#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// What a second start of the program hands to the running one.
struct SecondStart {
  std::vector<std::string> args;  // its arguments after the program name
  std::string workdir;            // its working folder
};

// Proof that this process is the one running instance. While it exists, every later start
// with the same id and scope reaches onSecond. The lock belongs to the process, not to a
// file: it vanishes when the process ends in any way, so a crashed instance never blocks
// the next start.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // stops listening and releases the lock
};

// Tries to become the one running instance of this user for id and scope (scope separates
// instances that must not meet, such as ones with different configuration folders).
//  - Taken: returns the lock. onSecond runs on a background thread of the lock's, once for
//    every later start, and must not block for long.
//  - Held by another process of this user: hands it args and the working folder, waits
//    briefly until it has them, and returns a null pointer.
//  - Otherwise (no sockets, the name taken by another user): an error; the caller may run
//    without the guarantee.
base::Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(
    std::string_view id, std::string_view scope, const std::vector<std::string>& args,
    std::function<void(SecondStart)> onSecond);

}  // namespace platform
