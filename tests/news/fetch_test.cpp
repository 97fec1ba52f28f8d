/*
 * Drives get and Fetch against an in-memory site, so the pages come from a table instead of the
 * network. FakeSite hands out a transport that logs each request, runs an optional hook and then
 * replays a stored page through the callbacks. Tests store pages and set the hook first, run the
 * call, then compare the result with the logged requests. Article requests arrive on several
 * threads at once, so the log is locked, while pages and hook are changed only between calls.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "news/scraper.h"

namespace news {
namespace {

using namespace std::chrono_literals;

const std::string pageURL = "https://ashfen.example/news";

// Answers requests from a table of pages the way net::Client::Get does: the headers hook
// first, then the body in pieces, stopping at the first error either returns.
class FakeSite {
 public:
  struct Page {
    int status = 200;
    std::string body;
  };

  // A second Put for the same URL replaces the first; ArticleFailuresLeaveTextEmpty relies on this
  // to spoil pages that putSite has stored.
  void Put(const std::string& url, Page page) { pages_[url] = std::move(page); }

  // Called before a request is answered; may block or return an error of its own.
  std::function<base::Error(const base::Context&, const std::string& url)> before;

  // The returned function keeps a pointer to this site, so the site must outlive it. A URL missing
  // from the table is answered with status 404 and a short body, not with a transport error.
  Transport transport() {
    return [this](const base::Context& ctx, const net::Request& request,
                  const net::HeadersHook& onHeaders,
                  const net::BodySink& onBody) -> base::Result<net::Response> {
      {
        // The lock covers only the logging. If it were held through the hook, which may block, the
        // other workers would queue up here and no two requests could be in flight together.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (before) {
        if (auto err = before(ctx, request.url); !err.ok()) return err;
      }
      // Looked at after the hook, so a context cancelled before the call or inside the hook ends
      // the request even when the hook itself reports no error.
      if (!ctx.Err().ok()) return ctx.Err();
      auto it = pages_.find(request.url);
      net::Response response;
      response.status = it == pages_.end() ? 404 : it->second.status;
      response.url = request.url;
      if (auto err = onHeaders(response); !err.ok()) return err;
      std::string_view body = it == pages_.end() ? "not found" : std::string_view(it->second.body);
      // A body of 250,000 bytes reaches the sink as 100,000, 100,000 and 50,000, because substr
      // shortens the last piece. An empty body never calls the sink.
      for (size_t at = 0; at < body.size(); at += 100'000) {
        if (auto err = onBody(body.substr(at, 100'000)); !err.ok()) return err;
      }
      return response;
    };
  }

  std::vector<net::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Sorted because the order of the article requests varies from run to run; the list it is
  // compared with has to be sorted too.
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.url);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, Page> pages_;  // filled before the transport is used
  std::mutex mu_;                      // guards requests_
  std::vector<net::Request> requests_;
};

std::string articleURL(int i) { return fmt::format("https://ashfen.example/news/{:02}", i); }

// A news page of n entries linking to /news/01 ... and their articles.
void putSite(FakeSite& site, int n) {
  std::string page = "<html><body>";
  for (int i = 1; i <= n; ++i) {
    page += fmt::format(
        "<a class=\"hnsi\" href=\"/news/{:02}\"><div class=\"hnsi-content__title\">Новость {}"
        "</div></a>\n",
        i, i);
    site.Put(articleURL(i), {200, fmt::format("<div class=\"text-area\"><p>Текст {}</p>", i)});
  }
  site.Put(pageURL, {200, page + "</body></html>"});
}

TEST(Get, SendsBrowserHeadersAndChecksStatus) {
  FakeSite site;
  site.Put("https://a.example/ok", {200, "body"});
  site.Put("https://a.example/gone", {410, "gone"});
  auto ok = get(base::Context::Background(), site.transport(), "https://a.example/ok");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, "body");

  auto gone = get(base::Context::Background(), site.transport(), "https://a.example/gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "https://a.example/gone: HTTP 410");

  auto request = site.requests().at(0);
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].name, "User-Agent");
  EXPECT_EQ(request.headers[0].value, userAgent);
  EXPECT_EQ(request.headers[1].name, "Accept");
  EXPECT_EQ(request.headers[1].value, "text/html");
  EXPECT_EQ(request.headers[2].name, "Accept-Language");
  EXPECT_EQ(request.headers[2].value, "ru-RU,ru;q=0.9");
}

TEST(Get, CutsLongBodiesSilently) {
  FakeSite site;
  const auto cap = static_cast<size_t>(maxBodyBytes);
  site.Put("https://a.example/exact", {200, std::string(cap, 'x')});
  // The y sits at index cap - 1 and is the last byte that may stay; z and the tail must go.
  // Finding y at the end shows that the cut falls exactly at the cap, not one byte to either side.
  site.Put("https://a.example/long", {200, std::string(cap - 1, 'x') + "yz" + "tail"});
  for (const char* url : {"https://a.example/exact", "https://a.example/long"}) {
    SCOPED_TRACE(url);
    auto body = get(base::Context::Background(), site.transport(), url);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(body->size(), cap);
  }
  auto body = get(base::Context::Background(), site.transport(), "https://a.example/long");
  EXPECT_EQ(body->back(), 'y');
}

TEST(Get, PassesTransportAndContextErrorsThrough) {
  FakeSite site;
  const auto refused = base::Errorf("connection refused");
  site.before = [&](const base::Context&, const std::string&) { return refused; };
  auto failed = get(base::Context::Background(), site.transport(), "https://a.example/");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), refused));

  site.before = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // No page is stored for this address, so without the cancellation the call would end in HTTP 404
  // instead of ErrCanceled.
  auto cancelled = get(ctx, site.transport(), "https://a.example/");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().SameAs(base::ErrCanceled));
}

TEST(Fetch, LimitsEntriesAndReadsOnlyTheirArticles) {
  FakeSite site;
  putSite(site, 20);
  auto items = Fetch(base::Context::Background(), site.transport(), pageURL, 8, 420);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 8u);
  std::vector<std::string> want = {pageURL};
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    const Item& item = (*items)[i - 1];
    EXPECT_EQ(item.Title, fmt::format("Новость {}", i));
    EXPECT_EQ(item.URL, articleURL(i));
    EXPECT_EQ(item.Text, fmt::format("Текст {}", i));
    want.push_back(articleURL(i));
  }
  std::sort(want.begin(), want.end());
  // One page and eight articles make nine requests. A request for article 9 or beyond, or a
  // repeated one, would make the lists differ.
  EXPECT_EQ(site.urls(), want);

  // A limit of 0 means no limit, so all 20 entries come back.
  auto all = Fetch(base::Context::Background(), site.transport(), pageURL, 0, 420);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 20u);
  EXPECT_EQ(all->back().Text, "Текст 20");
}

TEST(Fetch, RunsFourArticleRequestsAtOnce) {
  FakeSite site;
  putSite(site, 10);
  // Each article request waits until a full group of four is in flight, so fewer workers
  // would stall here (and fail the count), more would show up as a higher peak.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, inFlight = 0, peak = 0;
  site.before = [&](const base::Context&, const std::string& url) {
    // The news page is let through uncounted, since it is read before the articles and would shift
    // the groups by one.
    if (url == pageURL) return base::Error();
    std::unique_lock lock(mu);
    int group = arrived / articleWorkers;
    ++arrived;
    peak = std::max(peak, ++inFlight);
    cv.notify_all();
    // With four workers, arrivals 1 to 4 wait for 4, arrivals 5 to 8 wait for 8, and the last two
    // wait for min(12, 10) = 10. Without the cap those two would sit out the whole timeout, as a
    // third full group never forms.
    int need = std::min((group + 1) * articleWorkers, 10);
    // The result of the wait is ignored: after the timeout the request goes on, so too few workers
    // end in a failed peak check and not in a hang.
    cv.wait_for(lock, 10s, [&] { return arrived >= need; });
    --inFlight;
    return base::Error();
  };
  auto items = Fetch(base::Context::Background(), site.transport(), pageURL, 0, 420);
  ASSERT_TRUE(items.ok()) << items.error().text();
  EXPECT_EQ(peak, articleWorkers);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ((*items)[i - 1].Text, fmt::format("Текст {}", i));
}

// Each entry loses its text in a different way: 1 by a transport error, 2 by status 500, 3 by a
// page without a text area, and 4 by a tel: link that gives no address. The call still succeeds
// and keeps all four entries.
TEST(Fetch, ArticleFailuresLeaveTextEmpty) {
  FakeSite site;
  putSite(site, 4);
  site.Put(articleURL(2), {500, "oops"});
  site.Put(articleURL(3), {200, "<p>no text area here</p>"});
  site.Put(pageURL, {200,
                     "<a class=\"hnsi\" href=\"/news/01\"><div class=\"hnsi-content__title\">1"
                     "</div></a><a class=\"hnsi\" href=\"/news/02\"><div class=\"hnsi-"
                     "content__title\">2</div></a><a class=\"hnsi\" href=\"/news/03\"><div "
                     "class=\"hnsi-content__title\">3</div></a><a class=\"hnsi\" href=\"tel:"
                     "123\"><div class=\"hnsi-content__title\">4</div></a>"});
  site.before = [&](const base::Context&, const std::string& url) {
    return url == articleURL(1) ? base::Errorf("connection reset") : base::Error();
  };
  auto items = Fetch(base::Context::Background(), site.transport(), pageURL, 8, 420);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 4u);
  for (const auto& item : *items) EXPECT_EQ(item.Text, "") << item.Title;
  EXPECT_EQ((*items)[3].URL, "");
  // The entry without an address is not requested.
  EXPECT_EQ(site.urls(),
            (std::vector<std::string>{pageURL, articleURL(1), articleURL(2), articleURL(3)}));
}

TEST(Fetch, FailsOnlyOnTheNewsPage) {
  struct Case {
    const char* name;
    std::string url;
    FakeSite::Page page;
    // Empty where the wording is left open; such a row must instead fail before any request is
    // sent.
    std::string want;
  };
  const Case cases[] = {
      {"status", pageURL, {503, "busy"}, pageURL + ": HTTP 503"},
      {"layout changed",
       pageURL,
       {200, "<a class=\"news\" href=\"/n/1\">x</a>"},
       std::string(ErrNoEntries.text())},
      {"empty page", pageURL, {200, ""}, std::string(ErrNoEntries.text())},
      {"bad address", "https://[bad/news", {200, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.Put(c.url, c.page);
    auto items = Fetch(base::Context::Background(), site.transport(), c.url, 8, 420);
    ASSERT_FALSE(items.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(items.error().text(), c.want);
    } else {
      EXPECT_TRUE(site.requests().empty());
    }
  }
  FakeSite site;
  site.Put(pageURL, {200, "<p>nothing</p>"});
  auto items = Fetch(base::Context::Background(), site.transport(), pageURL, 8, 420);
  ASSERT_FALSE(items.ok());
  // The table compares only the text. This checks that the error is ErrNoEntries itself, so
  // callers can tell it from other failures without reading the message.
  EXPECT_TRUE(items.error().SameAs(ErrNoEntries));
}

TEST(Fetch, CancelledDuringArticlesKeepsWhatArrived) {
  FakeSite site;
  putSite(site, 6);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Article 1 answers at once while 2 to 4 hang, so the worker that read article 1 is the
  // one that takes article 5, which cancels the call; the rest hang until cancelled.
  site.before = [&](const base::Context& c, const std::string& url) {
    if (url == pageURL || url == articleURL(1)) return base::Error();
    if (url == articleURL(5)) {
      cancel();
      return c.Err();
    }
    return c.WaitFor(1h);
  };
  auto items = Fetch(ctx, site.transport(), pageURL, 0, 420);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 6u);
  EXPECT_EQ((*items)[0].Text, "Текст 1");
  // Article 6 can be taken only after the cancellation, since the other workers hang until then.
  // It stays empty whether or not it is still requested, because the transport answers a cancelled
  // context with its error.
  for (size_t i = 1; i < items->size(); ++i) EXPECT_EQ((*items)[i].Text, "") << i;
}

}  // namespace
}  // namespace news
