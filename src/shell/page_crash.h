#pragma once

// What both shells do when the page's own process dies (a crash, or the system ending it
// for its memory): the window would otherwise stay blank while the update run goes on
// unseen. The page is loaded again, once; a second death soon after shows a plain message
// instead, since a page that dies as it loads would otherwise be reloaded for ever.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  // Two deaths closer than this mean the page cannot be brought back.
  static constexpr Clock::duration kGiveUpWithin = std::chrono::minutes(1);

  // True when the page should be loaded again; false when the message is due.
  bool ShouldReload(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// The message page (plain HTML, no script): what happened and where the log is.
std::string CrashPageHtml(std::string_view logPlace);

}  // namespace shell
