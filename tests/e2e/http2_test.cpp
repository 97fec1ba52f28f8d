// HTTPS with and without HTTP/2 against a real nginx: what is shared, what is not, and that
// a sync comes out the same either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "base/fs.h"
#include "build_config.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "support/demo_publisher.h"
#include "support/fake_host.h"
#include "support/nginx_host.h"
#include "support/temp_dir.h"
#include "updater/download_support.h"
#include "updater/transfer/downloader.h"
#include "updater/transfer/mirrors.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::testing::Pattern;

// "http://127.0.0.1:PORT", without a path: nginx then passes the request's path on as is.
std::string originOf(const test::FakeHost& h) {
  std::string b = h.base();
  return b.substr(0, b.size() - 1);
}

net::Client clientFor(const test::NginxHost& host) {
  net::ClientOptions o;
  o.caFile = host.caFile();
  return net::Client(o);
}

// Every file below dir with its bytes, by path relative to dir.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto data = platform::ReadFile(e.path(), 64 << 20);
    out[fs::relative(e.path(), dir).generic_string()] = data.ok() ? *data : "<unreadable>";
  }
  return out;
}

struct Hosted {
  const char* name;
  bool http2;
  int version;
  const char* protocol;
};
constexpr Hosted hosts[] = {{"HTTP/2", true, 20, "HTTP/2.0"},
                            {"HTTP/1.1 only", false, 11, "HTTP/1.1"}};

TEST(Http2Client, ConcurrentRequestsShareOneConnectionOnlyOverHTTP2) {
  test::TempDir dir;
  // Each answer comes 0.3 s late (from a fake host behind nginx), so that a request that
  // leaves late (threads start slowly under Wine) still finds an HTTP/1.1 connection busy
  // rather than free again.
  test::FakeHost slow;
  for (int i = 0; i < 24; ++i) slow.Put("files/f" + std::to_string(i), Pattern(3000 + i, i));
  for (const Hosted& h : hosts) {
    SCOPED_TRACE(h.name);
    for (int i = 0; i < 24; ++i) {
      test::FakeHost::Fault late;
      late.delay = 300ms;
      slow.Inject("files/f" + std::to_string(i), late);
    }
    test::NginxHost host(
        dir.path(),
        {.https = true, .http2 = h.http2, .proxyPrefix = "/files/", .proxyTo = originOf(slow)});
    ASSERT_TRUE(host.ok()) << host.error();
    net::Client client = clientFor(host);
    // All requests leave together, before the first connection has even been set up: on a
    // loaded machine threads started one by one could otherwise each find the previous
    // request done and reuse its HTTP/1.1 connection.
    std::latch start(24);
    std::vector<std::future<base::Result<net::Body>>> got;
    for (int i = 0; i < 24; ++i) {
      got.push_back(std::async(std::launch::async, [&, i] {
        start.arrive_and_wait();
        return client.GetBody(base::Context::Background(),
                              {host.base() + "files/f" + std::to_string(i), {}}, 1 << 20);
      }));
    }
    for (int i = 0; i < 24; ++i) {
      auto body = got[i].get();
      ASSERT_TRUE(body.ok()) << body.error().text();
      EXPECT_EQ(body->response.version, h.version);
      EXPECT_EQ(body->data, Pattern(3000 + i, i));
    }
    host.Stop();
    EXPECT_EQ(host.Protocols(), h.protocol);
    if (h.http2) {
      EXPECT_EQ(host.Connections(), 1);
    } else {
      EXPECT_GT(host.Connections(), 1);
    }
  }
}

TEST(Http2Client, VerifiesTheCertificate) {
  test::TempDir dir;
  dir.Write("files/a", "a");
  test::NginxHost host(dir.path(), {.https = true});
  ASSERT_TRUE(host.ok()) << host.error();
  net::Client untrusting;  // the system's authorities do not know the test's
  auto body = untrusting.GetBody(base::Context::Background(), {host.base() + "files/a", {}}, 10);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().text().find("certificate"), std::string::npos) << body.error().text();
}

// A stream that hangs behind nginx (an in-process host that stops sending) and is then
// cancelled ends alone: the other streams of the connection go on, and so does the
// connection.
TEST(Http2Client, CancellingOneStreamLeavesTheConnectionAndTheOthers) {
  test::FakeHost backend;
  backend.Put("slow/hang.bin", Pattern(200'000));
  backend.Inject("slow/hang.bin", updater::testing::StallAfter(50'000));
  test::TempDir dir;
  dir.Write("files/big.bin", Pattern(3 << 20, 7));
  test::NginxHost host(dir.path(),
                       {.https = true, .proxyPrefix = "/slow/", .proxyTo = originOf(backend)});
  ASSERT_TRUE(host.ok()) << host.error();
  net::Client client = clientFor(host);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> someBytes;
  std::atomic<bool> signalled{false};
  auto hanging = std::async(std::launch::async, [&, c = ctx] {
    return client.Get(c, {host.base() + "slow/hang.bin", {}}, nullptr, [&](std::string_view) {
      if (!signalled.exchange(true)) someBytes.set_value();
      return base::Error();
    });
  });
  ASSERT_EQ(someBytes.get_future().wait_for(10s), std::future_status::ready);

  auto big =
      client.GetBody(base::Context::Background(), {host.base() + "files/big.bin", {}}, 4 << 20);
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->data, Pattern(3 << 20, 7));
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout) << "ended with the other";

  cancel();
  ASSERT_EQ(hanging.wait_for(5s), std::future_status::ready);
  auto r = hanging.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();

  auto after =
      client.GetBody(base::Context::Background(), {host.base() + "files/big.bin", {}}, 4 << 20);
  ASSERT_TRUE(after.ok()) << after.error().text();
  host.Stop();
  EXPECT_EQ(host.Connections(), 1);
}

// The same while a long transfer is halfway: it runs to its end beside the cancelled stream.
TEST(Http2Client, ALongTransferBesideACancelledStreamRunsToTheEnd) {
  test::FakeHost backend;
  backend.Put("slow/hang.bin", Pattern(200'000));
  backend.Inject("slow/hang.bin", updater::testing::StallAfter(50'000));
  test::TempDir dir;
  dir.Write("files/big.bin", Pattern(3 << 20, 8));
  test::NginxHost host(dir.path(),
                       {.https = true, .proxyPrefix = "/slow/", .proxyTo = originOf(backend)});
  ASSERT_TRUE(host.ok()) << host.error();
  net::Client client = clientFor(host);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> hangingStarted;
  std::atomic<bool> hangingSignalled{false};
  auto hanging = std::async(std::launch::async, [&, c = ctx] {
    return client.Get(c, {host.base() + "slow/hang.bin", {}}, nullptr, [&](std::string_view) {
      if (!hangingSignalled.exchange(true)) hangingStarted.set_value();
      return base::Error();
    });
  });
  ASSERT_EQ(hangingStarted.get_future().wait_for(10s), std::future_status::ready);

  // The long transfer takes its first piece, then holds on until the cancel is through:
  // flow control keeps the rest on the host meanwhile.
  std::promise<void> longStarted, cancelled;
  std::shared_future<void> cancelledSeen = cancelled.get_future().share();
  std::string got;
  auto longOne = std::async(std::launch::async, [&] {
    return client.Get(base::Context::Background(), {host.base() + "files/big.bin", {}}, nullptr,
                      [&](std::string_view piece) {
                        if (got.empty()) {
                          longStarted.set_value();
                          cancelledSeen.wait_for(10s);
                        }
                        got.append(piece);
                        return base::Error();
                      });
  });
  ASSERT_EQ(longStarted.get_future().wait_for(10s), std::future_status::ready);
  cancel();
  ASSERT_EQ(hanging.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(hanging.get().error(), base::ErrCanceled));
  cancelled.set_value();

  ASSERT_EQ(longOne.wait_for(20s), std::future_status::ready);
  auto r = longOne.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(got == Pattern(3 << 20, 8), true) << got.size() << " bytes";
  host.Stop();
  EXPECT_EQ(host.Connections(), 1);
}

// A published client: small files in folders, an empty one, and one large enough for ranges.
test::Publication clientPublication() {
  test::Publication pub;
  for (int i = 0; i < 60; ++i) {
    pub.files.push_back({"Data/" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin",
                         Pattern(1000 + 37 * i, i)});
  }
  pub.files.push_back({"Data/empty.txt", ""});
  pub.files.push_back({"Data/big.mpq", Pattern((5 << 20) + 123, 99)});
  return pub;
}

struct Synced {
  updater::Updater::SyncResult result;
  std::vector<updater::Progress> reports;
};

Synced syncFrom(const std::vector<std::string>& mirrors, const std::string& caFile,
                const fs::path& game, const base::Context& ctx = base::Context::Background(),
                std::chrono::milliseconds stall = 0ms) {
  updater::Config cfg{mirrors, buildconfig::manifestPublicKey, game.string(), {}};
  cfg.Options.ChunkSize = 1 << 20;
  cfg.Options.StallTimeout = stall;
  cfg.CAFile = caFile;
  auto u = updater::New(cfg);
  if (!u.ok()) return {{0, u.error()}, {}};
  (*u)->waits().downloadPause = [](int) { return 1ms; };
  auto m = (*u)->FetchManifests(ctx, {"manifest.json"});
  if (!m.ok()) return {{0, m.error()}, {}};
  Synced out;
  std::mutex mu;
  out.result = (*u)->Sync(ctx, *m, false, [&](const updater::Progress& p) {
    std::lock_guard lock(mu);
    out.reports.push_back(p);
  });
  return out;
}

TEST(Http2Sync, SameFilesAndStatesFromAnHTTP2AndAnHTTP11Host) {
  test::TempDir www;
  test::Publication pub = clientPublication();
  test::Publish(www.path(), pub);

  std::map<std::string, std::string> first;
  for (const Hosted& h : hosts) {
    SCOPED_TRACE(h.name);
    test::NginxHost host(www.path(), {.https = true, .http2 = h.http2});
    ASSERT_TRUE(host.ok()) << host.error();
    test::TempDir game;
    Synced s = syncFrom({host.base()}, host.caFile(), game.path());
    ASSERT_TRUE(s.result.err.ok()) << s.result.err.text();
    EXPECT_EQ(s.result.files, static_cast<int64_t>(pub.files.size()));
    ASSERT_FALSE(s.reports.empty());
    EXPECT_EQ(s.reports.back().Phase, updater::Phase::kDone);
    EXPECT_EQ(s.reports.back().FilesDone, static_cast<int64_t>(pub.files.size()));

    auto files = tree(game.path());
    files.erase(".launcher/cache.json");  // holds file times, which differ between runs
    // The figures of the mirror, which names the host's port and timings.
    ASSERT_EQ(files.erase(".launcher/mirrors.json"), 1u);
    for (const auto& f : pub.files) EXPECT_EQ(files["Data/" + f.path.substr(5)], f.content);
    if (first.empty()) {
      first = files;
    } else {
      EXPECT_EQ(files, first);  // nothing more, nothing less: no part file, the same states
    }
    host.Stop();
    EXPECT_EQ(host.Protocols(), h.protocol);
    if (h.http2) {
      EXPECT_EQ(host.Connections(), 1);
    }
  }
}

// A file that stops coming in the middle of a multiplexed sync costs only its own stream:
// it is fetched again, everything else arrives once, and all of it over one connection.
TEST(Http2Sync, AStalledStreamIsRetriedAloneOnTheSameConnection) {
  test::TempDir www;
  test::Publication pub = clientPublication();
  const std::string hang = Pattern(300'000, 5);
  pub.files.push_back({"Data/hang.bin", hang});
  test::Publish(www.path(), pub);
  // nginx passes this one file on to a host that stops sending after a few bytes, once.
  test::FakeHost backend;
  backend.Put("files/Data/hang.bin", hang);
  backend.Inject("files/Data/hang.bin", updater::testing::StallAfter(20'000));
  test::NginxHost host(
      www.path(),
      {.https = true, .proxyPrefix = "/files/Data/hang.bin", .proxyTo = originOf(backend)});
  ASSERT_TRUE(host.ok()) << host.error();

  test::TempDir game;
  // The stall time-out is what the hanging file costs; shorter, the other streams' own
  // pauses on a loaded machine (many tests under Wine at once) would count as stalls too.
  Synced s =
      syncFrom({host.base()}, host.caFile(), game.path(), base::Context::Background(), 1500ms);
  ASSERT_TRUE(s.result.err.ok()) << s.result.err.text();
  auto files = tree(game.path());
  for (const auto& f : pub.files) EXPECT_EQ(files["Data/" + f.path.substr(5)], f.content);
  EXPECT_EQ(backend.Hits("files/Data/hang.bin"), 2);

  host.Stop();
  EXPECT_EQ(host.Connections(), 1);
  const std::string log = host.accessLog();
  for (const auto& f : pub.files) {
    if (f.content.empty() || f.content.size() > (1 << 20) || f.path == "Data/hang.bin") continue;
    const std::string line = "GET /files/" + f.path + " 200";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << f.path;
  }
}

// Over a connection known to multiplex (it has just brought the manifest), the range probe
// travels beside the small files: a probe that gets no answer holds up only the large file.
// The next sync, answered, fetches it in ranges.
TEST(Http2Sync, TheRangeProbeHoldsUpOnlyTheLargeFiles) {
  test::TempDir www;
  test::Publication pub = clientPublication();
  test::Publish(www.path(), pub);
  const std::string big = pub.files.back().content;
  test::FakeHost backend;
  backend.Put("files/Data/big.mpq", big);
  backend.Inject("files/Data/big.mpq", updater::testing::StallBeforeHeaders());
  test::NginxHost host(
      www.path(),
      {.https = true, .proxyPrefix = "/files/Data/big.mpq", .proxyTo = originOf(backend)});
  ASSERT_TRUE(host.ok()) << host.error();

  test::TempDir game;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> allSmall{false};
  std::thread canceller([&, c = ctx] {
    for (int i = 0; i < 2000 && c.Err().ok(); ++i) {
      const bool all = std::all_of(pub.files.begin(), pub.files.end() - 1,
                                   [&](const auto& f) { return fs::exists(game.path() / f.path); });
      if (all) {
        allSmall = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  Synced first = syncFrom({host.base()}, host.caFile(), game.path(), ctx);
  canceller.join();
  EXPECT_TRUE(allSmall) << "the small files waited for the probe";
  EXPECT_TRUE(base::Is(first.result.err, base::ErrCanceled)) << first.result.err.text();
  EXPECT_FALSE(fs::exists(game.path() / "Data/big.mpq"));
  auto probe = backend.Requests("files/Data/big.mpq");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].Header("Range"), "bytes=0-0");

  Synced second = syncFrom({host.base()}, host.caFile(), game.path());
  ASSERT_TRUE(second.result.err.ok()) << second.result.err.text();
  EXPECT_EQ(tree(game.path())["Data/big.mpq"], big);
  std::vector<std::string> asked;
  for (const auto& r : backend.Requests("files/Data/big.mpq")) asked.push_back(r.Header("Range"));
  EXPECT_EQ(asked.size(), 2u + 6u) << "the hung probe, the probe, six chunks of 1 MiB";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), ""), 0) << "never fetched whole";
}

// On a connection known to multiplex the large files are planned after the probe, but the
// space check still comes before any transfer: a large file counts in full unless its
// ranged part file has claimed its space already.
TEST(Http2Download, SpaceCheckComesBeforeAnyTransfer) {
  constexpr int64_t MiB = 1 << 20;
  const std::string big = Pattern(3 * MiB, 1), small = Pattern(1000, 2);
  test::TempDir www;
  www.Write("files/big.bin", big);
  www.Write("files/small.bin", small);
  test::NginxHost host(www.path(), {.https = true});
  ASSERT_TRUE(host.ok()) << host.error();
  struct Case {
    std::string name;
    bool resumed;  // two of big's three chunks on disk
    int64_t free;
    std::string want;  // empty: the download goes ahead
  } cases[] = {
      {"short", false, MiB, "недостаточно места на диске: нужно 3,0 МБ, свободно 1,0 МБ"},
      {"resumed, one byte short", true, 999,
       "недостаточно места на диске: нужно 1000 Б, свободно 999 Б"},
      {"resumed, exactly enough", true, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir game;
    if (c.resumed) updater::testing::LeaveParts(game, "big.bin", big, {true, true, false});
    net::Client client = clientFor(host);
    // What the manifest's fetch does in a sync: the client learns the host multiplexes.
    ASSERT_TRUE(
        client.GetBody(base::Context::Background(), {host.base() + "files/small.bin", {}}, 0).ok());
    ASSERT_TRUE(client.Multiplexes(host.base()));
    ASSERT_TRUE(client.FirstByteAfter(host.base()));
    auto mirrors = updater::NewMirrors({host.base()});
    ASSERT_TRUE(mirrors.ok());
    updater::Options opt;
    opt.ChunkSize = MiB;
    updater::Downloader d{
        client, *mirrors, nullptr, opt, updater::retryPause, [&](const fs::path&) {
          return base::Result<int64_t>(c.free);
        }};
    const int64_t before = host.Requests();
    base::Error err = d.Download(
        base::Context::Background(), game.path(), "files/", nullptr, nullptr,
        {updater::testing::Entry("big.bin", big), updater::testing::Entry("small.bin", small)});
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(tree(game.path()),
                (std::map<std::string, std::string>{{"big.bin", big}, {"small.bin", small}}));
    } else {
      EXPECT_TRUE(base::Is(err, updater::ErrNoSpace)) << err.text();
      EXPECT_EQ(err.text(), c.want);
      EXPECT_EQ(host.Requests(), before) << "nothing asked for";
    }
  }
}

// Cancelled in the middle, a multiplexed sync stops at once and keeps what arrived; the
// next one fetches only the rest.
TEST(Http2Sync, ACancelledSyncResumes) {
  test::TempDir www;
  test::Publication pub = clientPublication();
  test::Publish(www.path(), pub);
  test::NginxHost host(www.path(), {.limitRate = 2 << 20, .https = true});
  ASSERT_TRUE(host.ok()) << host.error();

  test::TempDir game;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = ctx] {
    // Once the large file is partly on disk.
    for (int i = 0; i < 2000 && c.Err().ok(); ++i) {
      if (fs::exists(game.path() / "Data/big.mpq.part.json")) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  Synced first = syncFrom({host.base()}, host.caFile(), game.path(), ctx);
  canceller.join();
  ASSERT_TRUE(base::Is(first.result.err, base::ErrCanceled)) << first.result.err.text();
  EXPECT_TRUE(fs::exists(game.path() / "Data/big.mpq.part"));

  Synced second = syncFrom({host.base()}, host.caFile(), game.path());
  ASSERT_TRUE(second.result.err.ok()) << second.result.err.text();
  auto files = tree(game.path());
  for (const auto& f : pub.files) EXPECT_EQ(files["Data/" + f.path.substr(5)], f.content);
  // It began with what the cancelled one had kept.
  auto firstDownload =
      std::find_if(second.reports.begin(), second.reports.end(),
                   [](const auto& p) { return p.Phase == updater::Phase::kDownload; });
  ASSERT_NE(firstDownload, second.reports.end());
  EXPECT_GT(firstDownload->Done, 0);
}

}  // namespace
