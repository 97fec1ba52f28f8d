// What one run learnt about the mirrors, kept in the game folder for the next one.

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"
#include "updater/transfer/mirror_table.h"

namespace updater {

namespace {

// Figures of an earlier run older than this say little about the mirror today.
constexpr auto figuresLast = std::chrono::hours(24 * 7);
constexpr int figuresVersion = 1;
// Times in the file beyond this (the year 2096) are nonsense, and would overflow the clock.
constexpr int64_t latestSecond = 4'000'000'000;

}  // namespace

std::filesystem::path mirrorFiguresPath(const std::filesystem::path& gameDir) {
  return gameDir / ".launcher" / "mirrors.json";
}

void MirrorTable::Load(const std::filesystem::path& file) {
  auto data = platform::ReadFile(file, 1 << 20);
  if (!data.ok()) return;
  auto doc = base::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return;
  int64_t version = 0;
  if (!base::ReadField(*doc, "version", version) || version != figuresVersion) return;
  const base::Json* list = base::FindKey(*doc, "mirrors");
  if (list == nullptr || !list->is_object()) return;
  const auto wallNow = std::chrono::system_clock::now();
  const auto at = now();
  std::lock_guard lock(mu_);
  for (int i = 0; i < Len(); ++i) {
    const base::Json* e = base::FindKey(*list, bases_[static_cast<size_t>(i)]);
    if (e == nullptr || !e->is_object()) continue;
    int64_t seen = 0;
    if (!base::ReadField(*e, "seen", seen) || seen <= 0 || seen > latestSecond) continue;
    const auto seenAt = std::chrono::system_clock::time_point(std::chrono::seconds(seen));
    if (seenAt > wallNow + std::chrono::hours(1) || wallNow - seenAt > figuresLast) continue;
    auto& m = mirrors_[static_cast<size_t>(i)];
    double ttfbMs = 0, rate = 0;
    if (base::ReadField(*e, "ttfbMs", ttfbMs) && ttfbMs > 0 && std::isfinite(ttfbMs)) {
      m.ttfbNs = ttfbMs * 1e6;
    }
    if (base::ReadField(*e, "rate", rate) && rate > 0 && std::isfinite(rate)) m.rate = rate;
    int64_t inRow = 0, benchedUntil = 0;
    if (base::ReadField(*e, "failuresInRow", inRow) && inRow > 0 && inRow < 64) {
      m.failuresInRow = static_cast<int>(inRow);
    }
    if (base::ReadField(*e, "benchedUntil", benchedUntil) && benchedUntil > 0 &&
        benchedUntil <= latestSecond) {
      const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(benchedUntil));
      // A bench of the last run goes on, but never longer than the policy allows.
      if (until > wallNow) {
        m.benchedUntil =
            at + std::min<std::chrono::nanoseconds>(until - wallNow, policy_.benchMost);
        m.ttfbNs.reset();
      }
    }
  }
}

base::Error MirrorTable::Save(const std::filesystem::path& file) const {
  base::Json list = base::Json::object();
  const auto wallNow = std::chrono::system_clock::now();
  const auto at = now();
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < Len(); ++i) {
      const auto& m = mirrors_[static_cast<size_t>(i)];
      // Whether it honours ranges is learnt again: a host may have been set up since.
      if (!m.ttfbNs && !m.rate && m.failuresInRow == 0 && m.benchedUntil <= at) continue;
      base::Json e = base::Json::object();
      e["seen"] =
          std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
      if (m.ttfbNs) e["ttfbMs"] = *m.ttfbNs / 1e6;
      if (m.rate) e["rate"] = *m.rate;
      if (m.failuresInRow > 0) e["failuresInRow"] = m.failuresInRow;
      if (m.benchedUntil > at) {
        const auto until =
            wallNow +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(m.benchedUntil - at);
        e["benchedUntil"] =
            std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count() + 1;
      }
      list[bases_[static_cast<size_t>(i)]] = std::move(e);
    }
  }
  base::Json doc = base::Json::object();
  doc["version"] = figuresVersion;
  doc["mirrors"] = std::move(list);
  return platform::WriteFileAtomic(file, base::EncodeJson(doc));
}

}  // namespace updater
