/*
 * Decides from the time since the previous death whether a dead page is loaded again, and builds
 * the self-contained HTML to show when it is not.
 */
#include "shell/page_crash.h"

namespace shell {

namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of multi-byte UTF-8 characters never equal these ASCII ones, so Cyrillic paths pass
    // through whole.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool PageCrashes::ShouldReload(Clock::time_point now) {
  const bool soonAgain = last_ && now - *last_ < kGiveUpWithin;
  // Moves on even when the answer is false: deaths at 0, 50 and 100 s give true, false, false; one
  // at 160 s, exactly a minute later, gives true.
  last_ = now;
  return !soonAgain;
}

std::string CrashPageHtml(std::string_view logPlace) {
  std::string where =
      logPlace.empty() ? std::string()
                       : "<p>Подробности в журнале: <code>" + escapeHtml(logPlace) + "</code></p>";
  return "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Ashfen-Rook</title>"
         "<style>body{background:#0a0504;color:#e8dcc8;font:16px sans-serif;margin:48px}"
         "code{user-select:all;color:#fff}</style></head><body>"
         "<h1>Окно лаунчера перестало отвечать</h1>"
         "<p>Страница лаунчера дважды подряд завершилась с ошибкой. Закройте лаунчер и "
         "запустите его снова; обновление игры, если оно шло, продолжится.</p>" +
         where + "</body></html>";
}

}  // namespace shell
