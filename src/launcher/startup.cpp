/*
 * Start-up helpers that wait for the old process, open the log and override the mirrors. Their
 * order matters: the old process may still hold launcher.log, and loadOverride reports its change
 * through the log.
 */
#include "launcher/startup.h"

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/config.h"
#include "launcher/settings.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace launcher {

void setupLog() { base::SetupLog(configDir() / "launcher.log"); }

void waitForExit(int64_t pid, std::chrono::milliseconds limit) {
  if (platform::WaitForProcessExit(pid, limit) == platform::WaitResult::kNotFound) return;
  // The old process may still hold its executable and log for a moment after it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void loadOverride(const std::filesystem::path& dir) {
  auto text = platform::ReadFile(dir / "launcher.config.json", 1024 * 1024);
  if (!text.ok()) return;
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return;
  const base::Json* mirrors = base::FindKey(*doc, "mirrors");
  if (mirrors == nullptr || mirrors->is_null()) return;
  if (!mirrors->is_array()) return;
  std::vector<std::string> list;
  for (const auto& m : *mirrors) {
    if (m.is_null()) {
      list.emplace_back();  // null decodes to an empty text
      continue;
    }
    auto s = base::AsString(m);
    // One entry that is neither null nor text drops the whole override; list is local, so
    // mirrorList() stays as it was.
    if (!s) return;
    list.push_back(*s);
  }
  if (list.empty()) return;
  // App::newUpdater copies this list into each updater's config, so an updater made earlier does
  // not pick up the change from here.
  mirrorList() = list;
  base::Logf("зеркала переопределены: {}", base::ListText(list));
}

}  // namespace launcher
