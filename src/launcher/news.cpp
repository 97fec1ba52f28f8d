/*
 * Tries the news sources in turn and returns the first list that has items; later failures are
 * dropped in favour of the site's error.
 */
#include "base/fs.h"
#include "base/log.h"
#include "launcher/app.h"
#include "platform/file.h"

namespace launcher {

namespace {

constexpr int newsLimit = 8;
constexpr int newsExcerpt = 420;
constexpr std::chrono::seconds newsDeadline{20};

std::filesystem::path newsCachePath() { return configDir() / "news-cache.json"; }

}  // namespace

base::Result<std::vector<news::Item>> App::GetNews() {
  // One deadline covers both network fetches: if the site takes 15 of the 20 seconds, the mirrors
  // get the remaining 5.
  auto [ctx, cancel] = base::WithTimeout(ctx_, newsDeadline);
  auto site =
      news::Fetch(ctx, static_cast<net::Client*>(nullptr), newsURL_, newsLimit, newsExcerpt);
  if (site.ok() && !site->empty()) {
    // Caching is best effort: when the folder or the write fails, the fetched items are still
    // returned.
    if (!platform::MakeDirs(configDir()).ok()) return site;
    (void)platform::WriteFileAtomic(newsCachePath(), base::EncodeJson(base::Json(*site)));
    return site;
  }
  // An empty list from the site counts as a failure too, so siteErr has an error to return below.
  base::Error siteErr = site.ok() ? news::ErrNoEntries : site.error();
  base::Logf("новости с сайта: {}", siteErr.text());

  if (auto text = platform::ReadFile(newsCachePath(), 16 * 1024 * 1024); text.ok()) {
    if (auto doc = base::ParseJson(*text); doc.ok()) {
      if (auto items = news::ItemsFromJson(*doc); items.ok() && !items->empty()) return items;
    }
  }

  auto upd = newUpdater(settings());
  if (!upd.ok()) return siteErr;
  auto doc = (*upd)->FetchJSON(ctx, "news.json");
  if (!doc.ok()) return siteErr;
  auto items = news::ItemsFromJson(*doc);
  if (!items.ok() || items->empty()) return siteErr;
  // Items from the mirrors are not cached, so the cache holds only what the site gave.
  return items;
}

}  // namespace launcher
