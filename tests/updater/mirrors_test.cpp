/*
 * Exercises the list of download mirrors and the fetch of small files over it: parsing addresses,
 * rotating the starting mirror, escaping paths, pausing between attempts and moving on after
 * failures. The fetch tests run a real client against three fake hosts that count their requests.
 * A pause hook replaces the real delays, so order and number of attempts can be checked without
 * waiting. FetchSmall goes round the mirrors twice at most, and some errors end it earlier: an
 * oversized body, a refusal by the accept hook or a cancelled context.
 */
#include "updater/transfer/mirrors.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_host.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

TEST(NewMirrors, TrimsSkipsBlanksAndEndsEachBaseWithSlash) {
  // Order is kept and the repeated address stays in the list twice; just the blank entries vanish.
  auto m = NewMirrors({"  http://a.example/files ", "", "\t", "https://b.example/",
                       "http://[::1]:8080", "https://b.example/"});
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->bases(), (std::vector<std::string>{"http://a.example/files/", "https://b.example/",
                                                  "http://[::1]:8080/", "https://b.example/"}));
}

TEST(NewMirrors, RejectsWhatDoesNotParse) {
  struct Case {
    std::vector<std::string> list;
    std::string_view want;
  };
  // A list of blanks fails like an empty one. A single bad address refuses the whole list, even
  // after a good one, and the message quotes it trimmed and with control bytes escaped.
  const Case cases[] = {
      {{}, "не задан ни один адрес хостинга"},
      {{" ", "\n"}, "не задан ни один адрес хостинга"},
      {{"http://ok.example/", "http://bad\x01host/"},
       "неверный адрес зеркала \"http://bad\\x01host/\""},
      {{" http://a.example/%zz "}, "неверный адрес зеркала \"http://a.example/%zz\""},
      {{"://a.example/"}, "неверный адрес зеркала \"://a.example/\""},
      {{"1http://a.example/"}, "неверный адрес зеркала \"1http://a.example/\""},
      {{"http://a.example:80x/"}, "неверный адрес зеркала \"http://a.example:80x/\""},
      {{"http://a b/"}, "неверный адрес зеркала \"http://a b/\""},
      {{"http://[::1/"}, "неверный адрес зеркала \"http://[::1/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = NewMirrors(c.list);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), c.want);
  }
}

TEST(Mirrors, StartRotatesAndURLWalksOnFromTheStart) {
  auto m = NewMirrors({"http://a/", "http://b/", "http://c/"});
  ASSERT_TRUE(m.ok());
  std::vector<int> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(m->Start());
  // The fourth call wraps back to the first of the three mirrors.
  EXPECT_EQ(starts, (std::vector<int>{0, 1, 2, 0}));

  std::vector<std::string> urls;
  // The mirror is start plus attempt, modulo the count: from 2 the attempts 0 to 3 reach mirrors
  // 2, 0, 1 and 2.
  for (int attempt = 0; attempt < 4; ++attempt) urls.push_back(m->URL(2, attempt, "d/x y"));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://c/d/x%20y", "http://a/d/x%20y",
                                            "http://b/d/x%20y", "http://c/d/x%20y"}));
}

TEST(EscapePath, EscapesEachSegmentByte) {
  struct Case {
    std::string_view in, want;
  };
  // Slashes separate segments and are kept, even when a segment is empty. Other text is escaped
  // byte by byte, so the Cyrillic letter gives two escapes. A percent sign is itself escaped, so a
  // path must be passed in unescaped or it would be escaped twice.
  const Case cases[] = {
      {"Data/patch-A_1.2~.MPQ", "Data/patch-A_1.2~.MPQ"},
      {"a b/c", "a%20b/c"},
      {"$&+:=@", "$&+:=@"},
      {"100%?#;,", "100%25%3F%23%3B%2C"},
      {"а", "%D0%B0"},
      {"//x/", "//x/"},
      {"a\\b*'\"", "a%5Cb%2A%27%22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePath(c.in), c.want);
  }
}

TEST(RetryPause, GrowsByTheSquareUpToEightSeconds) {
  // 300 ms times the square of the attempt: 5 gives 7.5 s, while 6 would give 10.8 s and is cut to
  // 8 s.
  const std::chrono::nanoseconds want[] = {0s, 300ms, 1200ms, 2700ms, 4800ms, 7500ms, 8s, 8s};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(retryPause(i), want[i]) << "attempt " << i;
  // The square here is 10^10, too large for a 32-bit integer, and the cap must still hold.
  EXPECT_EQ(retryPause(100000), 8s);
}

TEST(SleepCtx, EndsWithTheContext) {
  EXPECT_TRUE(sleepCtx(base::Context::Background(), 0s).ok());
  EXPECT_TRUE(sleepCtx(base::Context::Background(), 1ms).ok());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A cancelled context is reported even when there is nothing to wait for, or the pause is
  // negative.
  EXPECT_TRUE(sleepCtx(ctx, 0s).SameAs(base::ErrCanceled));
  EXPECT_TRUE(sleepCtx(ctx, -1s).SameAs(base::ErrCanceled));

  auto [live, stop] = base::WithCancel(base::Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(20ms);
    stop();
  });
  base::Error err = sleepCtx(live, 30s);
  // Joined before any check, since destroying a thread that is still joinable terminates the
  // program.
  canceller.join();
  EXPECT_TRUE(err.SameAs(base::ErrCanceled)) << err.text();
  // Far below the 30 s asked for, with ample slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class FetchSmallTest : public ::testing::Test {
 protected:
  // Records the attempts that were paused before and which hosts had been asked by then.
  PauseFunc recordPauses() {
    // The returned function writes to the fixture through this, and its zero pause keeps the tests
    // fast. It runs before every attempt but the first, so attempt 0 never shows up in pauses.
    return [this](int attempt) {
      pauses.push_back(attempt);
      order.push_back({a.Hits("m.json"), b.Hits("m.json"), c.Hits("m.json")});
      return std::chrono::nanoseconds(0);
    };
  }

  test::FakeHost a, b, c;
  net::Client client;
  std::vector<int> pauses;
  std::vector<std::vector<int>> order;
};

TEST_F(FetchSmallTest, MovesToSecondMirrorAfter404) {
  a.Respond("m.json", 404);
  b.Put("m.json", "{}");
  auto mirrors = NewMirrors({a.base(), b.base()});
  ASSERT_TRUE(mirrors.ok());
  auto body =
      FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, recordPauses());
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(a.Hits("m.json"), 1);
  // Two attempts, thus one pause, numbered after the attempt that follows it.
  EXPECT_EQ(pauses, std::vector<int>{1});
}

TEST_F(FetchSmallTest, TriesEveryMirrorTwiceInOrderAndWrapsTheLastError) {
  // Each host fails both times it is asked, with its own status, so the final text shows whose
  // error was kept.
  a.Respond("m.json", 404, 2);
  b.Respond("m.json", 500, 2);
  c.Respond("m.json", 503, 2);
  auto mirrors = NewMirrors({a.base(), b.base(), c.base()});
  ASSERT_TRUE(mirrors.ok());
  auto body =
      FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, recordPauses());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "не удалось получить m.json: m.json: HTTP 503");
  // The cause is the bare error of the last attempt, without the prefix that the fetch adds.
  EXPECT_EQ(body.error().cause().text(), "m.json: HTTP 503");
  EXPECT_EQ(pauses, (std::vector<int>{1, 2, 3, 4, 5}));
  // Each row holds the hits of a, b and c at one pause. The last row still shows one hit for c,
  // because its second request follows the fifth pause.
  const std::vector<std::vector<int>> wantOrder = {
      {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {2, 1, 1}, {2, 2, 1}};
  EXPECT_EQ(order, wantOrder);
  EXPECT_EQ(c.Hits("m.json"), 2);
}

TEST_F(FetchSmallTest, OneDeadMirrorIsTriedTwiceAndItsErrorKept) {
  const int port = test::ClosedLoopbackPort();
  auto mirrors = NewMirrors({fmt::format("http://127.0.0.1:{}", port)});
  ASSERT_TRUE(mirrors.ok());
  auto body =
      FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, recordPauses());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(
      body.error().text(),
      fmt::format("не удалось получить m.json: dial tcp 127.0.0.1:{}: connect: connection refused",
                  port));
  // Even a single mirror gets its second attempt, after one pause.
  EXPECT_EQ(pauses, std::vector<int>{1});
}

// An address that parses but that the client cannot use (another scheme, none at all) is
// one bad mirror among others, not the end of the fetch.
TEST_F(FetchSmallTest, UnusableAddressesAreSkippedLikeDeadMirrors) {
  b.Put("m.json", "{}");
  for (std::string bad : {"ftp://a.example/", "a.example/pub/"}) {
    SCOPED_TRACE(bad);
    auto mirrors = NewMirrors({bad, b.base()});
    // NewMirrors accepts both addresses; they fail later, when the fetch tries to use them.
    ASSERT_TRUE(mirrors.ok()) << mirrors.error().text();
    auto body = FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024,
                           [](int) { return std::chrono::nanoseconds(0); });
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, "{}");
  }
}

// The hook that judges a body: its ErrTryNextMirror moves on like a failed attempt, any other
// error ends the fetch; a start other than 0 asks that mirror first.
TEST_F(FetchSmallTest, AcceptHookAndStartMirror) {
  a.Put("m.json", "old");
  b.Put("m.json", "new");
  auto mirrors = NewMirrors({a.base(), b.base()});
  ASSERT_TRUE(mirrors.ok());
  std::vector<int> judged;
  SmallFetch how{[](int) { return std::chrono::nanoseconds(0); }, 0,
                 [&](std::string_view body, int mirror) {
                   judged.push_back(mirror);
                   // An empty error accepts the body. The wrapped one adds its own text, which the
                   // failure message below shows.
                   return body == "old" ? base::Wrapf(ErrTryNextMirror, "too old") : base::Error();
                 }};
  auto body = FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, how);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, "new");
  EXPECT_EQ(judged, (std::vector<int>{0, 1}));

  b.Put("m.json", "old");
  body = FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, how);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "не удалось получить m.json: too old");
  // One request from the first fetch and two from the second, which found the old body on both
  // mirrors and went round twice.
  EXPECT_EQ(a.Hits("m.json"), 3);

  how.start = 1;
  how.accept = [](std::string_view, int) { return base::Errorf("refused"); };
  body = FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 1024, how);
  ASSERT_FALSE(body.ok());
  // A plain error from the hook comes back as it is, without the prefix of a failed fetch.
  EXPECT_EQ(body.error().text(), "refused");
  // Three earlier requests plus this one; a stays at 3 because the fetch began at mirror 1 and
  // ended there.
  EXPECT_EQ(b.Hits("m.json"), 4);
  EXPECT_EQ(a.Hits("m.json"), 3);
}

TEST_F(FetchSmallTest, AcceptsExactlyTheLimitAndStopsAtOnceBeyondIt) {
  a.Put("m.json", std::string(100, 'x'));
  b.Put("m.json", "{}");
  auto mirrors = NewMirrors({a.base(), b.base()});
  ASSERT_TRUE(mirrors.ok());

  auto exact =
      FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 100, recordPauses());
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->size(), 100u);

  // One byte over the limit ends the fetch instead of moving on: b is never asked, although its
  // body would fit, and no pause takes place.
  auto over =
      FetchSmall(base::Context::Background(), client, *mirrors, "m.json", 99, recordPauses());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "m.json: слишком большой файл");
  EXPECT_EQ(b.Hits("m.json"), 0);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FetchSmallTest, AsksForTheEscapedNameWithoutCaches) {
  const std::string name = "manifests/full game/файл.json";
  a.Put(name, "{}");
  auto mirrors = NewMirrors({a.base()});
  ASSERT_TRUE(mirrors.ok());
  auto body = FetchSmall(base::Context::Background(), client, *mirrors, name, 1024);
  ASSERT_TRUE(body.ok()) << body.error().text();

  auto seen = a.Requests(name);
  ASSERT_EQ(seen.size(), 1u);
  const std::string prefix = "/manifests/full%20game/%D1%84%D0%B0%D0%B9%D0%BB.json?t=";
  // Has to be an ASSERT: substr on the next line throws if the target is shorter than the prefix.
  ASSERT_EQ(seen[0].target.substr(0, prefix.size()), prefix);
  std::string t = seen[0].target.substr(prefix.size());
  EXPECT_GE(t.size(), 10u);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << t;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("User-Agent"), "AshfenRook-Launcher");
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
}

TEST_F(FetchSmallTest, CancelDuringAPauseReturnsTheContextError) {
  a.Respond("m.json", 404);
  b.Put("m.json", "{}");
  auto mirrors = NewMirrors({a.base(), b.base()});
  ASSERT_TRUE(mirrors.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the task, while client and mirrors are used by reference and have
  // to outlive it. With a pause of an hour, just the cancellation can end the fetch in time.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return FetchSmall(ctx, client, *mirrors, "m.json", 1024, [](int) { return 1h; });
  });
  // Waiting for the first hit makes sure the cancel comes after the request to a has been made,
  // not before the fetch starts.
  ASSERT_TRUE(a.WaitForHits("m.json", 1));
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto body = done.get();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().SameAs(base::ErrCanceled)) << body.error().text();
  // The second mirror had a good body, so a hit here would mean the fetch went on after the
  // cancel.
  EXPECT_EQ(b.Hits("m.json"), 0);
}

}  // namespace
}  // namespace updater
