/*
 * Exercises the HTTP client against a fake host on the loopback, so what was sent can be checked
 * as well as what came back. A test stores files on the host or injects faults for a path, sends
 * requests through Get or GetBody, then compares the result with the host's own record of
 * requests, hits and connections. Get hands headers and body pieces to callbacks, while GetBody
 * collects a limited body. Injected faults are in place before the request that should meet them,
 * and timing checks leave wide margins so that a slow machine does not fail them.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "net/errors.h"
#include "support/fake_host.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// The same n and seed give the same bytes on each run, since mt19937's sequence is fixed by the
// standard. Each call of gen() yields 32 bits and the cast keeps the low eight, so the string
// holds zero bytes and invalid UTF-8 too.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// GoogleTest builds a new fixture for each test, so host records, the connection pool and the
// noted answer times start empty and no test depends on another's order.
class ClientTest : public ::testing::Test {
 protected:
  // A request to the fake host's path.
  Request at(std::string_view path, std::vector<Header> headers = {}) {
    // base() already ends in a slash, so path is given without a leading one: "big.bin", not
    // "/big.bin".
    return Request{host.base() + std::string(path), std::move(headers)};
  }

  test::FakeHost host;
  Client client;
};

TEST_F(ClientTest, GivesHeadersBeforeBodyAndTheBodyUntouched) {
  // 3 << 20 is 3 MiB. With pieces held to 256 KiB below, the body needs at least twelve of them,
  // so a client that gathered it all before calling back would fail.
  const std::string data = randomBytes(3 << 20);
  host.Put("big.bin", data);

  std::optional<Response> seen;
  std::string body;
  size_t largestPiece = 0;
  auto resp = client.Get(
      base::Context::Background(), at("big.bin"),
      [&](const Response& r) {
        EXPECT_TRUE(body.empty()) << "headers after body bytes";
        seen = r;
        return base::Error();
      },
      [&](std::string_view piece) {
        EXPECT_TRUE(seen.has_value()) << "body before headers";
        largestPiece = std::max(largestPiece, piece.size());
        body.append(piece);
        return base::Error();
      });
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(seen->contentLength, static_cast<int64_t>(data.size()));
  EXPECT_EQ(resp->url, host.base() + "big.bin");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(body == data);
  EXPECT_LE(largestPiece, size_t{256 * 1024});
  // Bodies must arrive as stored, so no compression may be asked for.
  EXPECT_EQ(host.Requests("big.bin").at(0).Header("Accept-Encoding"), "");
}

TEST_F(ClientTest, SendsHeadersAndReadsRanges) {
  host.Put("f.bin", "0123456789");
  std::string body;
  auto resp =
      client.Get(base::Context::Background(),
                 at("f.bin", {{"Range", "bytes=2-5"}, {"User-Agent", "AshfenRook-Launcher"}}),
                 nullptr, [&](std::string_view p) {
                   body.append(p);
                   return base::Error();
                 });
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->Get("content-range"), "bytes 2-5/10");
  // Both ends of a byte range are inclusive, so 2-5 is four bytes out of ten, as Content-Range
  // repeats.
  EXPECT_EQ(body, "2345");
  EXPECT_EQ(host.Requests("f.bin").at(0).Header("User-Agent"), "AshfenRook-Launcher");
}

TEST_F(ClientTest, FollowsRedirectsAndShowsOnlyTheFinalResponse) {
  host.Put("new.txt", "moved here");
  test::FakeHost::Fault redirect;
  redirect.status = 302;
  // The Location is a path without a host, so the client has to resolve it against the address it
  // asked; the final url checked below is absolute again.
  redirect.headers = {{"Location", "/new.txt"}};
  host.Inject("old.txt", redirect);

  int hooks = 0;
  auto body = client.GetBody(base::Context::Background(), at("old.txt"), 100);
  auto resp = client.Get(
      base::Context::Background(), at("new.txt"),
      [&](const Response&) { return ++hooks, base::Error(); }, nullptr);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->response.status, 200);
  EXPECT_EQ(body->response.url, host.base() + "new.txt");
  EXPECT_EQ(body->data, "moved here");
  EXPECT_EQ(hooks, 1);
}

TEST_F(ClientTest, NotesHowLongTheLatestAnswerTookToBegin) {
  host.Put("f.txt", "x");
  EXPECT_FALSE(client.FirstByteAfter(host.base()));
  ASSERT_TRUE(client.GetBody(base::Context::Background(), at("f.txt"), 10).ok());
  EXPECT_TRUE(client.FirstByteAfter(host.base()));

  // The latest answer counts, not the quickest seen: a host may have moved further away.
  test::FakeHost::Fault far;
  far.delay = 40ms;
  host.Inject("f.txt", far);
  ASSERT_TRUE(client.GetBody(base::Context::Background(), at("f.txt"), 10).ok());
  // Times are kept by host, not by address: a path that was never requested finds the time noted
  // for f.txt.
  auto latest = client.FirstByteAfter(host.base() + "any/other/path");
  ASSERT_TRUE(latest);
  // Only a lower bound can be relied on, as the injected delay is the least the answer can take.
  EXPECT_GE(*latest, 40ms);

  // Behind a redirect the times are the whole way's, so they say nothing of this host.
  test::FakeHost::Fault redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/f.txt"}};
  host.Inject("old.txt", redirect);
  ASSERT_TRUE(client.GetBody(base::Context::Background(), at("old.txt"), 10).ok());
  // A time was on record before this request, so the redirected answer must clear it and not
  // merely leave it unchanged.
  EXPECT_FALSE(client.FirstByteAfter(host.base()));
}

TEST_F(ClientTest, ReusesConnectionsAndServesThreadsAtOnce) {
  const std::string data = randomBytes(300'000, 7);
  host.Put("a.bin", data);
  for (int i = 0; i < 3; ++i) {
    auto b = client.GetBody(base::Context::Background(), at("a.bin"), 1 << 20);
    ASSERT_TRUE(b.ok()) << b.error().text();
  }
  // Checked before the threads start: requests made one after another can share one connection,
  // while simultaneous ones may open more.
  EXPECT_EQ(host.Connections(), 1);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto b = client.GetBody(base::Context::Background(), at("a.bin"), 1 << 20);
        // Worker threads only count successes, and the main thread judges the total: 6 threads
        // with 4 requests each make 24. A failed or mixed-up body leaves the count short.
        if (b.ok() && b->data == data) ++good;
      }
    });
  // The threads hold references to good, data and the fixture, so they must end before the count
  // is read and before those go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
}

// Mirrors are taken in rotation, so requests to several hosts interleave; each host keeps its
// own connection, and the pool's limit closes the least recently used one.
TEST(ClientPool, KeepsAConnectionPerHostWhileRequestsRotate) {
  // The second row, traced with hosts A, B and C and room for two: A and B connect, then C pushes
  // out A. In round two A reconnects and pushes out B, B pushes out C, and C pushes out A, so each
  // host has accepted two connections.
  struct Case {
    int maxIdle;
    int hosts;
    int rounds;
    int connectionsEach;  // accepted by each host
  } cases[] = {
      {16, 3, 4, 1},  // room for all: one connection per host, however the requests rotate
      {2, 3, 2, 2},   // room for two: the third host's request evicts the first's connection
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxIdle " << c.maxIdle);
    std::vector<std::unique_ptr<test::FakeHost>> hosts;
    for (int h = 0; h < c.hosts; ++h) {
      hosts.push_back(std::make_unique<test::FakeHost>());
      hosts.back()->Put("f.bin", randomBytes(1000, static_cast<unsigned>(h)));
    }
    // A client for each row keeps connections of the previous row out of the pool, whose limit is
    // set through the options at construction.
    ClientOptions opt;
    opt.maxIdleConnections = c.maxIdle;
    Client client(opt);
    for (int r = 0; r < c.rounds; ++r) {
      for (auto& host : hosts) {
        auto b = client.GetBody(base::Context::Background(), {host->base() + "f.bin", {}}, 1 << 20);
        ASSERT_TRUE(b.ok()) << b.error().text();
        ASSERT_EQ(b->data.size(), 1000u);
      }
    }
    for (auto& host : hosts) EXPECT_EQ(host->Connections(), c.connectionsEach);
  }
}

TEST_F(ClientTest, GetBodyReadsOnlyWhatIsWanted) {
  host.Put("doc.json", std::string(1000, 'a'));
  // The set status answers the first request only; the second one below gets the stored document.
  host.Respond("doc.json", 503);

  auto failed = client.GetBody(base::Context::Background(), at("doc.json"), 100);
  // An HTTP error status is not a failed request: ok() holds, the status tells the outcome, and
  // the error page's body is left out of data.
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->response.status, 503);
  EXPECT_EQ(failed->data, "");

  auto cut = client.GetBody(base::Context::Background(), at("doc.json"), 100);
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  // Reaching the limit is a success too. Of the 1000 stored bytes the first 100 are returned, so a
  // caller who must have the whole document cannot rely on ok() alone.
  EXPECT_EQ(cut->data, std::string(100, 'a'));
}

TEST_F(ClientTest, CallbackErrorsEndTheRequest) {
  host.Put("f.bin", randomBytes(1 << 20));
  const base::Error mine = base::Error::New("disk full");
  auto resp = client.Get(base::Context::Background(), at("f.bin"), nullptr,
                         [&](std::string_view) { return mine; });
  ASSERT_FALSE(resp.ok());
  // SameAs asks for the callback's own error, not one wrapped in transport text, so callers can
  // recognise what they returned.
  EXPECT_TRUE(resp.error().SameAs(mine)) << resp.error().text();

  // ErrStopBody is the exception among callback errors: returned from the header hook it skips the
  // body and the request still counts as a success.
  auto stopped = client.Get(
      base::Context::Background(), at("f.bin"), [](const Response&) { return ErrStopBody; },
      nullptr);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(stopped->status, 200);
}

TEST_F(ClientTest, BodyCutShortIsUnexpectedEOF) {
  host.Put("f.bin", std::string(5000, 'z'));
  test::FakeHost::Fault early;
  // The host closes after 1000 of the 5000 bytes. The missing rest must surface as an error even
  // though no callback is there to count bytes.
  early.closeAfter = 1000;
  host.Inject("f.bin", early);
  auto resp = client.Get(base::Context::Background(), at("f.bin"), nullptr, nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrUnexpectedEOF)) << resp.error().text();
}

TEST_F(ClientTest, CancelStopsAStalledBodyAtOnce) {
  host.Put("f.bin", randomBytes(100'000));
  test::FakeHost::Fault stall;
  stall.stallAfter = 1000;
  host.Inject("f.bin", stall);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> firstPiece;
  std::atomic<bool> signalled{false};
  // The request runs on its own thread because this one has to cancel it midway. ctx is a
  // structured binding, so the init capture gives the lambda a copy of its own.
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return client.Get(c, at("f.bin"), nullptr, [&](std::string_view) {
      // A promise can be set only once and a second set_value throws. The 1000 bytes may come in
      // several pieces, so exchange lets just the first one signal.
      if (!signalled.exchange(true)) firstPiece.set_value();
      return base::Error();
    });
  });
  // Waiting for a piece puts the cancel inside the body; without it the request might be stopped
  // before it had even connected.
  ASSERT_EQ(firstPiece.get_future().wait_for(5s), std::future_status::ready);
  // Read before cancel(), so the measured time includes the call itself.
  auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - cancelledAt;
  auto resp = done.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().SameAs(base::ErrCanceled)) << resp.error().text();
  EXPECT_LT(took, 500ms);
}

TEST_F(ClientTest, DeadlineEndsAWaitForHeaders) {
  test::FakeHost::Fault silent;
  silent.stallBeforeHeaders = true;
  // Two requests follow, one ended by the context and one by the client's own time-out, and both
  // must meet a silent host.
  host.Inject("f.bin", silent, 2);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Get(ctx, at("f.bin"), nullptr, nullptr);
  ASSERT_FALSE(resp.ok());
  // The two limits stay distinguishable: the caller's deadline gives ErrDeadlineExceeded, the
  // client's header limit gives ErrTimedOut.
  EXPECT_TRUE(resp.error().SameAs(base::ErrDeadlineExceeded)) << resp.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);

  ClientOptions opt;
  opt.responseHeaderTimeout = 100ms;
  Client impatient(opt);
  auto late = impatient.Get(base::Context::Background(), at("f.bin"), nullptr, nullptr);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "timeout awaiting response headers");
  EXPECT_TRUE(base::Is(late.error(), ErrTimedOut));  // the player is told the host is silent
}

// The header time-out ends with the headers: a body that then takes longer still arrives.
TEST_F(ClientTest, ABodySlowerThanTheHeaderTimeOutArrivesWhole) {
  const std::string data = randomBytes(8'000);
  host.Put("slow.bin", data);
  test::FakeHost::Fault trickle;
  trickle.trickleBytes = 1'000;
  trickle.tricklePause = 40ms;  // eight pieces: about 300 ms after the headers
  host.Inject("slow.bin", trickle);

  ClientOptions opt;
  // The body's pauses add up to about three times this limit, so a limit that covered the whole
  // request would cut the body off.
  opt.responseHeaderTimeout = 100ms;
  Client impatient(opt);
  std::string got;
  auto resp = impatient.Get(base::Context::Background(), at("slow.bin"), nullptr,
                            [&](std::string_view piece) {
                              got.append(piece);
                              return base::Error();
                            });
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(got == data, true);
}

TEST_F(ClientTest, RejectsBadAddressesBeforeSending) {
  // One address for each way to fail: no scheme, a scheme other than HTTP, and an IPv6 bracket
  // that is never closed.
  for (std::string url : {"not a url", "ftp://127.0.0.1/x", "http://[::1/"}) {
    SCOPED_TRACE(url);
    auto resp = client.Get(base::Context::Background(), {url, {}}, nullptr, nullptr);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), ErrInvalidURL)) << resp.error().text();
  }
}

TEST_F(ClientTest, HttpsOnlyRefusesPlainHttpBeforeSending) {
  host.Put("setup.exe", "MZ");
  ClientOptions opts;
  opts.httpsOnly = true;
  Client strict(opts);
  auto resp = strict.Get(base::Context::Background(), at("setup.exe"), nullptr, nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrInvalidURL)) << resp.error().text();
  // The file exists on the host, so a request that slipped out would have succeeded. Zero hits
  // shows that the refusal came before anything was sent.
  EXPECT_EQ(host.Hits("setup.exe"), 0);
}

}  // namespace
}  // namespace net
