// mirrors.json from a game folder: a broken file is a fresh start, never a crash; a bench it
// carries never outlasts the policy, and what it gives is written back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/transfer/mirror_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = fuzz::scratch() / ".launcher" / "mirrors.json";
  fuzz::put(path, text);
  const std::vector<std::string> bases{"https://a.example/", "http://127.0.0.1:8080/"};
  updater::MirrorTable table(bases);
  table.Load(path);
  const auto first = table.Snapshot();
  for (const auto& m : first) fuzz::check(m.speed >= 0, "no negative speed");

  auto again = fuzz::scratch() / ".launcher" / "mirrors-again.json";
  fuzz::check(table.Save(again).ok(), "written back");
  updater::MirrorTable next(bases);
  next.Load(again);
  const auto second = next.Snapshot();
  for (size_t i = 0; i < bases.size(); ++i) {
    fuzz::check(first[i].state == second[i].state, "a written file reads the same state");
    fuzz::check(first[i].speed == second[i].speed, "a written file reads the same speed");
    fuzz::check(table.Benched(static_cast<int>(i)) == next.Benched(static_cast<int>(i)),
                "a written file keeps its benches");
  }
  return 0;
}
