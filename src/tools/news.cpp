// news: the news page read by the launcher's own scraper, for operators checking the site.

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "launcher/config.h"
#include "news/scraper.h"
#include "platform/console.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/output.h"

namespace tools {

int News(const std::vector<std::string>& args) {
  auto a = Args::Parse(args, {{"url"}, {"limit"}, {"excerpt"}, {"json", false}});
  if (!a.ok()) return UsageError("news", a.error().text());
  if (!a->positional().empty()) return UsageError("news", "лишний аргумент " + a->positional()[0]);
  auto limit = a->Int("limit");
  if (!limit.ok()) return UsageError("news", limit.error().text());
  auto excerpt = a->Int("excerpt");
  if (!excerpt.ok()) return UsageError("news", excerpt.error().text());
  auto clampInt = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  // The launcher's own values unless told otherwise.
  std::string url = a->Get("url").value_or(launcher::newsURL);
  int maxItems = clampInt(limit->value_or(8));
  int excerptLen = clampInt(excerpt->value_or(420));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::InterruptWatch interrupts([&cancel = cancel] { cancel(); });
  auto items = news::Fetch(ctx, static_cast<net::Client*>(nullptr), url, maxItems, excerptLen);
  // Interrupted, the fetch may still hand back the entries it had: a partial list is not a
  // success.
  if (!ctx.Err().ok()) {
    Eprintf("прервано\n");
    return exitInterrupt;
  }
  if (!items.ok()) return Failure(items.error().text());
  if (a->Has("json")) {
    Printf("%s\n", base::EncodeJson(base::Json(*items), 2).c_str());
    return exitOK;
  }
  // Everything below comes from the site: printed with its control characters escaped.
  for (const auto& it : *items) {
    Printf("%s%s%s\n", base::Printable(it.Date).c_str(), it.Date.empty() ? "" : "  ",
           base::Printable(it.Title).c_str());
    if (!it.URL.empty()) Printf("  %s\n", base::Printable(it.URL).c_str());
    if (!it.Image.empty()) Printf("  картинка: %s\n", base::Printable(it.Image).c_str());
    if (!it.Text.empty()) Printf("  %s\n", base::Printable(it.Text, true).c_str());
    Printf("\n");
  }
  Printf("Новостей: %zu\n", items->size());
  return exitOK;
}

}  // namespace tools
