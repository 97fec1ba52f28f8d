/*
 * Checks where GetNews takes its items from: the site first, then the cache of an earlier success,
 * then news.json on the mirrors. The tests switch sources off one by one by removing or spoiling
 * what the two fake hosts and the cache file hold. When no source has items, the site's error is
 * the one returned.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace launcher {
namespace {

// The site is a second fake host; its news page links to articles on it.
class GetNewsTest : public RunFixture {
 protected:
  GetNewsTest() { app.setNewsURL(site.base() + "news"); }

  // The list page gives the titles and each article page the text, so both are needed for a full
  // item. Numbers are padded to two digits: entry 1 is at news/01.
  void PutSite(int entries) {
    std::string page = "<html><body>";
    for (int i = 1; i <= entries; ++i) {
      page += fmt::format(
          "<a class=\"hnsi\" href=\"/news/{:02}\"><div class=\"hnsi-content__title\">Новость {}"
          "</div></a>\n",
          i, i);
      site.Put(fmt::format("news/{:02}", i),
               fmt::format("<div class=\"text-area\"><p>Текст {}</p></div>", i));
    }
    site.Put("news", page + "</body></html>");
  }

  std::string CacheText() { return home.Read("AshfenRookLauncher/news-cache.json"); }

  test::FakeHost site;
};

TEST_F(GetNewsTest, SiteUpAnswersAtMostEightAndRemembersThem) {
  PutSite(10);
  auto items = app.GetNews();
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 8u);
  EXPECT_EQ((*items)[0].Title, "Новость 1");
  EXPECT_EQ((*items)[0].Text, "Текст 1");
  EXPECT_EQ(CacheText(), base::EncodeJson(base::Json(*items)));
  EXPECT_EQ(CacheText().substr(0, 10), R"([{"title":)");
}

TEST_F(GetNewsTest, SiteDownFallsBackToTheCacheThenTheMirrors) {
  PutSite(2);
  ASSERT_TRUE(app.GetNews().ok());
  // The article pages stay up; losing the list page alone is enough to fall back.
  site.Remove("news");  // 404 from now on

  auto cached = app.GetNews();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->size(), 2u);
  EXPECT_NE(Log().find("новости с сайта: " + site.base() + "news: HTTP 404"), std::string::npos)
      << Log();

  // An empty list, null and a broken file each count as no cache, so the mirrors are asked.
  for (const char* empty : {"[]", "null", "not json"}) {
    SCOPED_TRACE(empty);
    home.Write("AshfenRookLauncher/news-cache.json", empty);
    host.Put("news.json", R"([{"Title": "С хостинга", "url": "https://x.example/1"}])");
    auto mirrored = app.GetNews();
    ASSERT_TRUE(mirrored.ok()) << mirrored.error().text();
    ASSERT_EQ(mirrored->size(), 1u);
    EXPECT_EQ((*mirrored)[0].Title, "С хостинга");
    EXPECT_EQ(CacheText(), empty);  // the mirrors' list is never cached
  }
}

TEST_F(GetNewsTest, EverythingDownGivesTheSitesError) {
  // The page loads but holds no entries, which counts as a failure of the site, not as an empty
  // list.
  site.Put("news", "<html><body>a redesigned page</body></html>");
  host.Put("news.json", "[]");
  auto items = app.GetNews();
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().text(),
            "на странице новостей ничего не найдено (изменилась вёрстка сайта?)");
  mirrorList() = {" "};  // no updater can be made either
  EXPECT_EQ(app.GetNews().error().text(),
            "на странице новостей ничего не найдено (изменилась вёрстка сайта?)");
}

TEST_F(GetNewsTest, AnUnwritableCacheStillAnswersFromTheSite) {
  // The cache can't be written below a plain file, and that failure must not cost the caller the
  // items.
  home.Write("AshfenRookLauncher", "a file in the folder's place");
  PutSite(1);
  auto items = app.GetNews();
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 1u);
}

}  // namespace
}  // namespace launcher
