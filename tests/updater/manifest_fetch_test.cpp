#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "build_config.h"
#include "signer.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/manifest/merge.h"
#include "updater/updater.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so hit counts, published files and remembered
// times start out empty.
class ManifestFetchTest : public ::testing::Test {
 protected:
  // Without mirrors the fixture's own host is the only one, and an empty key turns signature
  // checking off. The waits between attempts are cut to 1 ms so that tests which retry stay fast.
  std::unique_ptr<Updater> make(std::string key = buildconfig::manifestPublicKey,
                                std::vector<std::string> mirrors = {}) {
    if (mirrors.empty()) mirrors = {host_.base()};
    auto u = New(Config{std::move(mirrors), std::move(key), dir_.path().string(), {}});
    EXPECT_TRUE(u.ok()) << u.error().text();
    (*u)->waits().fetchPause = [](int) { return 1ms; };
    (*u)->waits().signatureRetry = 1ms;
    return std::move(*u);
  }

  // Publishes a manifest and, unless told otherwise, its signature by the demo key.
  void publish(const std::string& name, const std::string& doc, bool sign = true) {
    host_.Put(name, doc);
    // With sign false, a signature published earlier under this name stays on the host.
    if (sign) host_.Put(name + ".sig", signer_.Sign(doc));
  }

  // files is pasted between the brackets as it is, so several file() results must be joined with
  // commas; del is a complete JSON array. Doubled braces are fmt's escape for single ones.
  static std::string doc(std::string_view build, std::string_view files,
                         std::string_view del = "[]") {
    return fmt::format(R"({{"format":1,"build":"{}","files":[{}],"delete":{}}})", build, files,
                       del);
  }
  // The hash only has to be 64 hex digits: these tests stop at the manifest and never download the
  // file.
  static std::string file(std::string_view path) {
    return fmt::format(R"({{"path":"{}","size":1,"sha256":"{}"}})", path, std::string(64, 'a'));
  }

  test::FakeHost host_;
  test::TempDir dir_;
  // Its signatures verify against buildconfig::manifestPublicKey, the default key of make().
  Signer signer_ = DemoSigner();
  const base::Context bg_ = base::Context::Background();
};

TEST_F(ManifestFetchTest, BadSignatureTwiceFailsWithTheManifestName) {
  publish("manifest.json", doc("7", file("a.dat")), false);
  // A genuine signature by the right key, but over another text, so only the comparison with the
  // manifest can fail.
  host_.Put("manifest.json.sig", signer_.Sign("something else"));
  auto m = make()->FetchManifest(bg_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::Is(m.error(), ErrSignature));
  EXPECT_EQ(m.error().text(), "manifest.json: " + ErrSignature.text());
  // A mismatch may come from a pair caught halfway through publishing, so both files are fetched
  // once more, and after the second mismatch the call gives up.
  EXPECT_EQ(host_.Hits("manifest.json"), 2);
  EXPECT_EQ(host_.Hits("manifest.json.sig"), 2);
}

TEST_F(ManifestFetchTest, BadSignatureOnceIsFetchedAgain) {
  publish("manifest.json", doc("7", file("a.dat")));
  // The first answers are a stale pair: some other text under both names.
  test::FakeHost::Fault stale;
  stale.status = 200;
  // An injected answer serves one request; the next one gets the published file again.
  host_.Inject("manifest.json", stale);
  host_.Inject("manifest.json.sig", stale);
  auto m = make()->FetchManifest(bg_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Build, "7");
  EXPECT_EQ(host_.Hits("manifest.json.sig"), 2);
}

TEST_F(ManifestFetchTest, ContextEndingDuringTheRetryWaitIsReturnedUnwrapped) {
  publish("manifest.json", doc("7", file("a.dat")), false);
  host_.Put("manifest.json.sig", signer_.Sign("something else"));
  auto u = make();
  // With an hour to wait, the one-second deadline can only end the call inside the pause before
  // the second attempt.
  u->waits().signatureRetry = 1h;
  // Long enough for the first fetch on a loaded machine, so the deadline passes in the wait.
  auto [ctx, cancel] = base::WithTimeout(bg_, 1s);
  auto m = u->FetchManifests(ctx, {"manifest.json"});
  ASSERT_FALSE(m.ok());
  // The context's own error comes back, without the manifest name that other failures carry in
  // front.
  EXPECT_TRUE(m.error().SameAs(base::ErrDeadlineExceeded)) << m.error().text();
  EXPECT_EQ(host_.Hits("manifest.json"), 1);
}

TEST_F(ManifestFetchTest, TheFirstMirrorsSignatureIsAskedForBesideItsManifest) {
  publish("manifest.json", doc("7", file("a.dat")));
  auto u = make();

  // The signature is asked for while the manifest's answer is still awaited.
  test::FakeHost::Fault stall;
  // The manifest's answer does not come until the request is cancelled, so code that asked for the
  // signature only afterwards would never reach it.
  stall.stallBeforeHeaders = true;
  host_.Inject("manifest.json", stall);
  auto [ctx, cancel] = base::WithCancel(bg_);
  // The fetch blocks, so it runs on its own thread while this one watches the host. The context is
  // copied into c because structured bindings cannot be captured by name before C++20.
  auto held = std::async(std::launch::async, [&, c = ctx] { return u->FetchManifest(c); });
  EXPECT_TRUE(host_.WaitForHits("manifest.json", 1));
  EXPECT_TRUE(host_.WaitForHits("manifest.json.sig", 1));
  // Must come before get(), which would otherwise wait on the stalled request.
  cancel();
  auto cancelled = held.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().text();

  // Used when it came: one request for it.
  ASSERT_TRUE(u->FetchManifest(bg_).ok());
  // One request from the cancelled fetch and one from this fetch.
  EXPECT_EQ(host_.Hits("manifest.json.sig"), 2);

  // When it failed, the manifest's mirror is asked again as before.
  host_.Respond("manifest.json.sig", 503);
  auto m = u->FetchManifest(bg_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Build, "7");
  // Two from before, the one answered with 503, and the repeat that succeeded.
  EXPECT_EQ(host_.Hits("manifest.json.sig"), 4);
}

TEST_F(ManifestFetchTest, WithoutKeyNoSignatureIsRequested) {
  publish("manifest.json", doc("7", file("a.dat")), false);
  auto u = make("");
  EXPECT_FALSE(u->SignatureEnabled());
  auto m = u->FetchManifest(bg_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // No signature was published either, so the count is what proves that none was asked for.
  EXPECT_EQ(host_.Hits("manifest.json.sig"), 0);
}

TEST_F(ManifestFetchTest, SingleManifestIsReturnedAsPublished) {
  // Merging would drop a deletion of a path that is also listed as a file.
  publish("manifest.json", doc("42", file("a.dat"), R"(["a.dat","old.dat"])"));
  auto m = make()->FetchManifest(bg_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Build, "42");
  EXPECT_EQ(m->Delete, (std::vector<std::string>{"a.dat", "old.dat"}));
}

TEST_F(ManifestFetchTest, SeveralManifestsAreMergedInListOrder) {
  // The lists overlap on purpose: b.dat and B.dat differ only in letter case, and the second
  // manifest deletes a.dat, which the first one lists.
  const std::string sd = doc("sd", file("a.dat") + "," + file("b.dat"));
  const std::string hd = doc("hd", file("B.dat") + "," + file("c.dat"), R"(["a.dat","x.dat"])");
  publish("manifest-sd.json", sd);
  publish("manifest-hd.json", hd);
  auto m = make()->FetchManifests(bg_, {"manifest-sd.json", "manifest-hd.json"});
  ASSERT_TRUE(m.ok()) << m.error().text();

  // The expected value comes from MergeManifests itself, so this test fixes the order and the use
  // of merging, not its rules.
  auto key = ParsePublicKey(buildconfig::manifestPublicKey);
  auto want = MergeManifests(
      {*ParseManifest(sd, signer_.Sign(sd), *key), *ParseManifest(hd, signer_.Sign(hd), *key)});
  EXPECT_EQ(m->Build, want.Build);
  ASSERT_EQ(m->Files.size(), want.Files.size());
  for (size_t i = 0; i < want.Files.size(); ++i) EXPECT_EQ(m->Files[i].Path, want.Files[i].Path);
  EXPECT_EQ(m->Delete, want.Delete);
}

TEST_F(ManifestFetchTest, FirstFailureEndsTheCallWithItsName) {
  publish("manifest-sd.json", doc("sd", file("a.dat")), false);  // no signature published
  publish("manifest-hd.json", doc("hd", file("b.dat")));
  auto m = make()->FetchManifests(bg_, {"manifest-sd.json", "manifest-hd.json"});
  ASSERT_FALSE(m.ok());
  // rfind with position 0 is a prefix test; the cause after the colon is left open. The message
  // names the manifest first, then the file that failed.
  EXPECT_EQ(
      m.error().text().rfind("manifest-sd.json: не удалось получить manifest-sd.json.sig: ", 0), 0u)
      << m.error().text();
  // The second manifest is complete and signed, yet is not requested once the first has failed.
  EXPECT_EQ(host_.Hits("manifest-hd.json"), 0);
}

TEST_F(ManifestFetchTest, RefusesBadListsBeforeAnyRequest) {
  auto u = make();
  auto none = u->FetchManifests(bg_, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "не указан ни один манифест");

  auto bad = u->FetchManifests(bg_, {"../manifest.json"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "../manifest.json: недопустимый путь в манифесте: \"../manifest.json\"");
  EXPECT_EQ(host_.Hits("manifest.json"), 0);
}

// A mirror that was broken into can serve an older manifest with a valid signature. The
// game folder remembers the newest accepted time of each name; an older one counts as that
// mirror failing.
TEST_F(ManifestFetchTest, OlderSignedManifestIsRefusedAndTheNextMirrorAsked) {
  auto stamped = [](std::string_view build, std::string_view generated) {
    return fmt::format(R"({{"format":1,"build":"{}","generated":"{}","files":[{}]}})", build,
                       generated, file("a.dat"));
  };
  const std::string older = stamped("old", "2026-12-01T10:00:00Z");
  const std::string newer = stamped("new", "2026-12-14T10:00:00+03:00");
  publish("manifest.json", newer);
  auto first = make()->FetchManifest(bg_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(fs::exists(dir_ / ".launcher/manifest-times.json"));

  // Rolled back on the first mirror: the second one's current manifest is taken, with its own
  // signature.
  test::FakeHost second;
  second.Put("manifest.json", newer);
  second.Put("manifest.json.sig", signer_.Sign(newer));
  publish("manifest.json", older);
  auto fromSecond = make(buildconfig::manifestPublicKey, {host_.base(), second.base()})
                        ->FetchManifests(bg_, {"manifest.json"});
  ASSERT_TRUE(fromSecond.ok()) << fromSecond.error().text();
  EXPECT_EQ(fromSecond->Build, "new");
  EXPECT_EQ(host_.Hits("manifest.json"), 2);
  EXPECT_EQ(second.Hits("manifest.json.sig"), 1);

  // No mirror has a current one.
  second.Put("manifest.json", older);
  second.Put("manifest.json.sig", signer_.Sign(older));
  auto stale = make(buildconfig::manifestPublicKey, {host_.base(), second.base()})
                   ->FetchManifests(bg_, {"manifest.json"});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), ErrOutdatedManifest)) << stale.error().text();
  EXPECT_EQ(stale.error().text(), "manifest.json: " + ErrOutdatedManifest.text());

  // The same time again and an unsigned run pass as before; a manifest without a time is a
  // rollback too once a time is kept.
  publish("manifest.json", stamped("again", "2026-12-14T07:00:00Z"));
  EXPECT_TRUE(make()->FetchManifest(bg_).ok());
  publish("manifest.json", doc("untimed", file("a.dat")));
  auto untimed = make()->FetchManifest(bg_);
  ASSERT_FALSE(untimed.ok());
  EXPECT_TRUE(base::Is(untimed.error(), ErrOutdatedManifest)) << untimed.error().text();
  publish("manifest.json", older, false);
  EXPECT_TRUE(make("")->FetchManifest(bg_).ok());

  // A later manifest raises the kept time, for that name only.
  publish("manifest.json", stamped("later", "2026-12-20T00:00:00Z"));
  ASSERT_TRUE(make()->FetchManifest(bg_).ok());
  publish("manifest.json", newer);
  EXPECT_FALSE(make()->FetchManifest(bg_).ok());
  publish("manifest-hd.json", older);
  EXPECT_TRUE(make()->FetchManifests(bg_, {"manifest-hd.json"}).ok());
}

// A fresh install: the folder does not exist while the manifest is fetched (a check must not
// create it), and the time accepted is kept once the sync has made the folder.
TEST_F(ManifestFetchTest, FreshInstallKeepsTheAcceptedTimeAndRefusesAReplay) {
  auto stamped = [](std::string_view build, std::string_view generated) {
    return fmt::format(R"({{"format":1,"build":"{}","generated":"{}","files":[]}})", build,
                       generated);
  };
  const fs::path game = dir_ / "new-game";
  auto fresh = [&] {
    auto u = New(Config{{host_.base()}, buildconfig::manifestPublicKey, game.string(), {}});
    EXPECT_TRUE(u.ok()) << u.error().text();
    (*u)->waits().fetchPause = [](int) { return 1ms; };
    (*u)->waits().signatureRetry = 1ms;
    return std::move(*u);
  };
  publish("manifest.json", stamped("new", "2026-12-14T10:00:00Z"));
  auto upd = fresh();
  auto m = upd->FetchManifest(bg_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_FALSE(fs::exists(game));
  ASSERT_TRUE(upd->Sync(bg_, *m, false, nullptr).err.ok());
  EXPECT_TRUE(fs::exists(game / ".launcher/manifest-times.json"));

  publish("manifest.json", stamped("old", "2026-12-01T10:00:00Z"));
  auto replay = fresh()->FetchManifest(bg_);
  ASSERT_FALSE(replay.ok());
  EXPECT_TRUE(base::Is(replay.error(), ErrOutdatedManifest)) << replay.error().text();
}

TEST_F(ManifestFetchTest, FetchJSONTakesUpToFourMebibytes) {
  const size_t limit = 4 << 20;
  // The two quotes count towards the size: limit - 2 letters make exactly 4194304 bytes, and the
  // next file is one byte over.
  host_.Put("news.json", "\"" + std::string(limit - 2, 'x') + "\"");
  host_.Put("big.json", "\"" + std::string(limit - 1, 'x') + "\"");
  host_.Put("broken.json", "{\"a\":");
  auto u = make("");

  auto ok = u->FetchJSON(bg_, "news.json");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->get<std::string>().size(), limit - 2);

  auto big = u->FetchJSON(bg_, "big.json");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "big.json: слишком большой файл");
  // Being too large is final, so the file is not requested again.
  EXPECT_EQ(host_.Hits("big.json"), 1);

  EXPECT_FALSE(u->FetchJSON(bg_, "broken.json").ok());
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// With several mirrors, one that is silent, broken, hostile or behind never blocks an
// update nor hands an old build to a fresh install: the newest good manifest wins, soon.
TEST_F(ManifestFetchTest, OneBadMirrorAmongSeveralNeverDecides) {
  auto stamped = [](std::string_view build, std::string_view generated) {
    return fmt::format(R"({{"format":1,"build":"{}","generated":"{}","files":[{}]}})", build,
                       generated, file("a.dat"));
  };
  const std::string current = stamped("current", "2026-12-20T00:00:00Z");
  const std::string behind = stamped("behind", "2026-12-10T00:00:00Z");
  struct Case {
    std::string name;
    std::function<void(test::FakeHost&)> spoil;
  } cases[] = {
      {"bad signature",
       [&](test::FakeHost& h) {
         h.Put("manifest.json", current);
         h.Put("manifest.json.sig", signer_.Sign("something else"));
       }},
      {"no manifest that parses",
       [&](test::FakeHost& h) {
         h.Put("manifest.json", "{\"format\":");
         h.Put("manifest.json.sig", signer_.Sign("{\"format\":"));
       }},
      {"behind the other",
       [&](test::FakeHost& h) {
         h.Put("manifest.json", behind);
         h.Put("manifest.json.sig", signer_.Sign(behind));
       }},
      {"silent",
       [&](test::FakeHost& h) {
         test::FakeHost::Fault silent;
         silent.stallBeforeHeaders = true;
         h.SetDefault(silent);
       }},
      {"404",
       [&](test::FakeHost& h) {
         test::FakeHost::Fault missing;
         missing.status = 404;
         h.SetDefault(missing);
       }},
  };
  for (const auto& c : cases) {
    for (bool badFirst : {true, false}) {
      SCOPED_TRACE(c.name + (badFirst ? ", listed first" : ", listed second"));
      test::FakeHost good, bad;
      good.Put("manifest.json", current);
      good.Put("manifest.json.sig", signer_.Sign(current));
      c.spoil(bad);
      std::vector<std::string> mirrors{good.base(), bad.base()};
      if (badFirst) std::swap(mirrors[0], mirrors[1]);
      test::TempDir fresh;  // a fresh install: no time kept yet
      auto u = New(Config{mirrors, buildconfig::manifestPublicKey, fresh.path().string(), {}});
      ASSERT_TRUE(u.ok());
      (*u)->waits().fetchPause = [](int) { return 1ms; };
      const auto started = std::chrono::steady_clock::now();
      auto m = (*u)->FetchManifest(bg_);
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->Build, "current");
      // The silent mirror is given up within a fraction of the stall time-out.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
      const int badIndex = badFirst ? 0 : 1;
      if (c.name != "silent") {
        EXPECT_TRUE((*u)->mirrorTable().Benched(badIndex));
      }
      EXPECT_FALSE((*u)->mirrorTable().Benched(1 - badIndex));
    }
  }
}

// Only when every mirror fails does the fetch end, with the first mirror's error as with
// one mirror: a bad signature still gets its one retry.
TEST_F(ManifestFetchTest, EveryMirrorBadEndsWithTheFirstMirrorsError) {
  test::FakeHost other;
  for (auto* h : {&host_, &other}) {
    h->Put("manifest.json", doc("7", file("a.dat")));
    h->Put("manifest.json.sig", signer_.Sign("something else"));
  }
  auto m = make(buildconfig::manifestPublicKey, {host_.base(), other.base()})->FetchManifest(bg_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::Is(m.error(), ErrSignature)) << m.error().text();
  EXPECT_EQ(m.error().text(), "manifest.json: " + ErrSignature.text());
}

}  // namespace
}  // namespace updater
