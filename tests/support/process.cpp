/*
 * Runs a child with empty input to its end and gathers its output line by line, with one deadline
 * for reading and waiting together.
 */
#include "support/process.h"

#include <algorithm>

namespace test {

std::optional<Output> RunProgram(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::milliseconds limit) {
  auto p = Process::Start({argv, env, {}, false, true});
  if (!p) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  std::string out;
  while (auto line = p->ReadLine(left())) out += *line + "\n";
  // Output can end before the process does. If the time runs out here, the destructor of p stops
  // the child.
  auto status = p->Wait(left());
  if (!status) return std::nullopt;
  return Output{*status, out};
}

}  // namespace test
