// The command-line tool `ashfen` through its executable: an operator publishes a client to a
// host folder served by a real nginx, a player syncs a game folder from it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "build_config.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/nginx_host.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"
#include "updater/manifest/manifest.h"
#include "updater/sha256.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

TEST_F(ToolTest, PublishSyncChangeAndSyncAgain) {
  // keygen: a private seed for the owner alone, the public key on standard output.
  fs::path key = tmp_ / "keys" / "host.key";
  fs::create_directories(key.parent_path());
  Ran gen = run({"keygen", "--out", u8(key)});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string pub = lastLine(gen.out);
  ASSERT_EQ(pub.size(), 44u) << gen.out;
#ifndef _WIN32  // Windows keeps access in lists, not in the permission bits
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  std::string seed = readFile(key);
  auto decoded = base::DecodeBase64(base::TrimSpace(seed));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 32u);
  Ran again = run({"keygen", "--out", u8(key)});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("уже существует"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(key), seed);

  writeClient({{"Data/big.bin", content('a', 3 * MiB + 17)},
               {"Data/ruRU/realmlist.wtf", "set realmlist logon.example\r\n"},
               {"Документы/Прочти меня.txt", "Привет"},
               {"old.txt", "retired next time"},
               {"empty.dat", ""},
               {"Zeta.txt", "capital Z sorts before lower-case letters"}});
  std::vector<std::string> publish{"publish",
                                   "--client",
                                   u8(client()),
                                   "--host",
                                   u8(www()),
                                   "--name",
                                   "manifest.json",
                                   "--key",
                                   u8(key),
                                   "--build",
                                   "b1",
                                   "--once",
                                   "Data/ruRU/realmlist.wtf"};
  Ran pub1 = run(publish);
  ASSERT_EQ(pub1.status, 0) << pub1.err;

  // The launcher's own parser accepts the result with the new key; paths are in byte order.
  std::string text = readFile(www() / "manifest.json");
  std::string sig = readFile(www() / "manifest.json.sig");
  EXPECT_EQ(sig.size(), 89u);
  auto pubBytes = base::DecodeBase64(pub);
  auto m = updater::ParseManifest(text, sig, *pubBytes);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Build, "b1");
  EXPECT_TRUE(m->FilesRoot.starts_with("files/r")) << m->FilesRoot;
  EXPECT_FALSE(m->Generated.IsZero());
  auto generated = base::ParseJson(text);
  EXPECT_TRUE((*generated)["generated"].get<std::string>().ends_with("Z"));
  std::vector<std::string> paths;
  for (const auto& f : m->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Data/big.bin", "Data/ruRU/realmlist.wtf", "Zeta.txt",
                                             "empty.dat", "old.txt", "Документы/Прочти меня.txt"}));
  EXPECT_TRUE(m->Files[1].Once);
  EXPECT_EQ(readFile(www() / (m->FilesRoot + "Data/big.bin")), readFile(client() / "Data/big.bin"));

  // Before the first sync everything is pending, the empty file included.
  Ran pend = run(select("pending", pub, {"--json"}));
  ASSERT_EQ(pend.status, 0) << pend.err;
  EXPECT_EQ(lastLine(pend.out),
            fmt::format("{{\"files\":6,\"bytes\":{},\"launcher\":false}}", m->TotalSize()));

  Ran sync1 = run(select("sync", pub, {"--json"}));
  ASSERT_EQ(sync1.status, 0) << sync1.err;
  auto events = jsonLines(sync1.out);
  // "download" comes with the first download report, which a fast loopback may not need.
  auto seen = states(events);
  std::erase(seen, "download: Загрузка обновлений…");
  EXPECT_EQ(seen, (std::vector<std::string>{"checking: Проверка обновлений…",
                                            "scan: Проверка файлов игры…",
                                            "ready: Обновлено файлов: 6. Можно играть!"}));
  bool sawProgress = false;
  for (const auto& e : events) {
    if (e.value("event", "") != "progress") continue;
    sawProgress = true;
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "phase", "file", "done", "total",
                                              "filesDone", "filesTotal", "speed", "eta"}));
  }
  EXPECT_TRUE(sawProgress);
  for (const auto& f : m->Files) {
    EXPECT_EQ(readFile(game() / base::PathFromUtf8(f.Path)),
              readFile(client() / base::PathFromUtf8(f.Path)))
        << f.Path;
  }

  // A second sync downloads nothing; standard output is no terminal, so plain lines.
  std::string logBefore = nginx_->accessLog();
  Ran sync2 = run(select("sync", pub));
  ASSERT_EQ(sync2.status, 0) << sync2.err;
  EXPECT_EQ(lastLine(sync2.out), "Игра обновлена. Можно играть!");
  EXPECT_EQ(sync2.out.find("Загрузка обновлений…"), std::string::npos) << sync2.out;
  EXPECT_EQ(nginx_->accessLog().substr(logBefore.size()).find("/files/"), std::string::npos);

  // Publishing the unchanged client again links the contents the host already has into the
  // new release folder and leaves the old one as it was.
  const fs::path firstBig = www() / (m->FilesRoot + "Data/big.bin");
  auto before = platform::Stat(firstBig);
  ASSERT_TRUE(before.ok()) << before.error().text();
  Ran pub2 = run(publish);
  ASSERT_EQ(pub2.status, 0) << pub2.err;
  EXPECT_NE(pub2.out.find("размещено 0, уже были на хостинге 6"), std::string::npos) << pub2.out;
  const std::string root2 = filesRootOf(www() / "manifest.json");
  ASSERT_NE(root2, m->FilesRoot);
  const fs::path secondBig = www() / (root2 + "Data/big.bin");
  EXPECT_TRUE(fs::equivalent(firstBig, secondBig)) << "not one file under two names";
  auto after = platform::Stat(secondBig);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(before->modTimeNs, after->modTimeNs);
  EXPECT_EQ(readFile(www() / (m->FilesRoot + "old.txt")), "retired next time");

  // The next client: one file changed, one gone, one new, the realm list changed (but the
  // player's own copy stays), a retired file on the delete list, and a newer launcher.
  tmp_.Write("game/Data/ruRU/realmlist.wtf", "set realmlist my.own.server\r\n");
  tmp_.Write("game/stale.cfg", "left by an old client");
  fs::remove(client() / "old.txt");
  writeClient({{"Data/big.bin", content('b', 2 * MiB + 3)},
               {"new.txt", "new"},
               {"Data/ruRU/realmlist.wtf", "set realmlist logon2.example\r\n"}});
  tmp_.Write("launcher-build.exe", "launcher 9");
  std::vector<std::string> publish3 = publish;
  publish3.insert(publish3.end(), {"--delete", "stale.cfg", "--launcher",
                                   u8(tmp_ / "launcher-build.exe"), "--launcher-version", "9.0.0",
                                   "--launcher-path", "launcher/ashfen-rook-launcher.exe"});
  Ran pub3 = run(publish3);
  ASSERT_EQ(pub3.status, 0) << pub3.err;
  EXPECT_EQ(readFile(www() /
                     (filesRootOf(www() / "manifest.json") + "launcher/ashfen-rook-launcher.exe")),
            "launcher 9");

  Ran pend2 = run(select("pending", pub, {"--json"}));
  ASSERT_EQ(pend2.status, 0) << pend2.err;
  EXPECT_EQ(lastLine(pend2.out),
            fmt::format("{{\"files\":2,\"bytes\":{},\"launcher\":true}}", 2 * MiB + 3 + 3));

  Ran sync3 = run(select("sync", pub));
  ASSERT_EQ(sync3.status, 0) << sync3.err;
  EXPECT_EQ(lastLine(sync3.out), "Обновлено файлов: 2. Можно играть!");
  EXPECT_NE(sync3.out.find("Опубликована новая версия лаунчера 9.0.0"), std::string::npos)
      << sync3.out;
  EXPECT_EQ(readFile(game() / "Data/big.bin"), content('b', 2 * MiB + 3));
  EXPECT_EQ(readFile(game() / "new.txt"), "new");
  EXPECT_EQ(readFile(game() / "Data/ruRU/realmlist.wtf"), "set realmlist my.own.server\r\n");
  EXPECT_FALSE(fs::exists(game() / "old.txt"));
  EXPECT_FALSE(fs::exists(game() / "stale.cfg"));
  EXPECT_FALSE(fs::exists(game() / "launcher"));
}

// Bytes without repeats, so that a block copied from the wrong place shows in the hash.
std::string noise(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(ToolTest, DeltaSyncFetchesOnlyChangedBlocksAndCheckMirrorJudgesTheHost) {
  const std::string v1 = noise(1, 12 * MiB + 5);
  std::string v2 = v1;
  for (size_t off : {size_t{3} * MiB, size_t{7} * MiB + 1, size_t{11} * MiB}) v2[off] ^= 0x5a;
  v2.insert(100 * 1024, noise(2, 1000));
  auto publish = [&] {
    Ran r = run({"publish", "--client", u8(client()), "--host", u8(www()), "--name",
                 "manifest.json", "--unsigned"});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto check = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"check-mirror",  "--mirror",     base(), "--manifest",
                                  "manifest.json", "--public-key", ""};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  };

  writeClient({{"Data/big.bin", v1}, {"small.txt", "small"}});
  publish();
  const std::string map1 = "blockmaps/" + updater::Sha256Hex(v1);
  ASSERT_TRUE(fs::exists(www() / map1));
  EXPECT_FALSE(fs::exists(www() / ("blockmaps/" + updater::Sha256Hex("small"))));
  Ran sync1 = run(select("sync", ""));
  ASSERT_EQ(sync1.status, 0) << sync1.err;
  for (const auto& more : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
    Ran ok = check(more);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("в порядке"), std::string::npos) << ok.out;
  }

  writeClient({{"Data/big.bin", v2}});
  publish();
  const int64_t filesBefore = nginx_->BodyBytesSent("/files/");
  const int64_t mapsBefore = nginx_->BodyBytesSent("/blockmaps/");
  Ran sync2 = run(select("sync", ""));
  ASSERT_EQ(sync2.status, 0) << sync2.err;
  EXPECT_EQ(readFile(game() / "Data/big.bin"), v2);
  nginx_->Stop();
  // Four changed spots of one or two 4 KiB blocks each and the file's tail, instead of 12 MiB.
  const int64_t files = nginx_->BodyBytesSent("/files/") - filesBefore;
  EXPECT_GE(files, 4 * 4096);
  EXPECT_LE(files, 8 * 4096 + 4096) << nginx_->accessLog();
  EXPECT_EQ(nginx_->BodyBytesSent("/blockmaps/") - mapsBefore,
            static_cast<int64_t>(fs::file_size(www() / ("blockmaps/" + updater::Sha256Hex(v2)))));

  // A map lost on the way and a file changed on the mirror are both found.
  nginx_ = std::make_unique<test::NginxHost>(www());
  ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  fs::remove(www() / ("blockmaps/" + updater::Sha256Hex(v2)));
  const std::string root = filesRootOf(www() / "manifest.json");
  fs::remove(www() / (root + "small.txt"));  // a hard link shared with the release before
  tmp_.Write("www/" + root + "small.txt", "SMALL");
  Ran quick = check({});
  EXPECT_EQ(quick.status, 1);
  EXPECT_NE(quick.err.find(root + "Data/big.bin (manifest.json): нет карты блоков blockmaps/" +
                           updater::Sha256Hex(v2)),
            std::string::npos)
      << quick.err;
  EXPECT_EQ(quick.err.find("small.txt"), std::string::npos) << quick.err;  // its size is right
  Ran full = check({"--full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find(root + "small.txt (manifest.json): содержимое не совпадает с манифестом"),
            std::string::npos)
      << full.err;
}

// Client folders and host folders as only a posix file system holds them: names with ":" or
// "\\", names that differ only in case, and a folder its owner cannot read.
#ifndef _WIN32
TEST_F(ToolTest, PublishRefusesBadAndCaseDuplicatePathsAndWritesNothing) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // a fragment of the error, naming the file
  };
  const Case cases[] = {
      {{"ok.txt", "Data/a:b.dat"}, "недопустимый путь в манифесте: \"Data/a:b.dat\""},
      {{"ok.txt", "Data\\win.dat"}, "недопустимый путь в манифесте: \"Data\\\\win.dat\""},
      {{"Data/Common.dat", "data/common.DAT"}, "\"Data/Common.dat\" и \"data/common.DAT\""},
      {{"Карта/Ёж.txt", "карта/ёж.txt"}, "\"Карта/Ёж.txt\" и \"карта/ёж.txt\""},
      {{"ok.txt", std::string("bad\xff.txt")}, "имя файла не в UTF-8"},
      // Left-over downloads of an installed client: the launcher's own names.
      {{"Data/a.mpq", "Data/a.mpq.part"},
       "путь \"Data/a.mpq.part\" в манифесте совпадает с именем служебного файла загрузки"},
      {{"a.dat", "a.dat.part.json"}, "\"a.dat.part.json\""},
      {{"ok.txt", ".Launcher/cache.json"}, "занят папкой состояния лаунчера"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fs::remove_all(client());
    for (const auto& f : c.files) tmp_.Write("client/" + f, "x");
    Ran r =
        run({"publish", "--client", u8(client()), "--host", u8(www()), "--name", "manifest.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(www())) << "the host was written to";
  }
}

// A folder that cannot be read must stop the publication: a manifest without the files
// after it would make every launcher delete them. Root reads any folder, so the tool runs as
// nobody then.
TEST_F(ToolTest, PublishStopsAtAFolderItCannotRead) {
  writeClient({{"a.txt", "a"}, {"locked/b.txt", "b"}, {"z/c.txt", "c"}});
  fs::permissions(tmp_.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(www(), fs::perms::all, fs::perm_options::add);
  fs::permissions(client() / "locked", fs::perms::none);
  std::vector<std::string> asNobody;
  if (geteuid() == 0) {
    asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  Ran r = run({"publish", "--client", u8(client()), "--host", u8(www()), "--name", "manifest.json"},
              60s, asNobody);
  fs::permissions(client() / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("публикация отменена, на хостинге ничего не изменено"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"locked\""), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(www())) << "the host was written to";
}
#endif  // _WIN32

// The host never loses a file to publish: an unsigned publication over a signed manifest is
// refused unless asked for, and then the old signature stays.
TEST_F(ToolTest, PublishWithoutKeyKeepsAnOldSignature) {
  writeClient({{"a.txt", "a"}});
  std::string demoKey = ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem";
  std::vector<std::string> publish{"publish", "--client", u8(client()),   "--host",
                                   u8(www()), "--name",   "manifest.json"};
  std::vector<std::string> signedPublish = publish;
  signedPublish.insert(signedPublish.end(), {"--key", demoKey});
  ASSERT_EQ(run(signedPublish).status, 0);
  const std::string manifest = readFile(www() / "manifest.json");
  const std::string sig = readFile(www() / "manifest.json.sig");
  tmp_.Write("client/b.txt", "b");

  Ran refused = run(publish);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--unsigned"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(www() / "manifest.json"), manifest);
  EXPECT_EQ(std::distance(fs::directory_iterator(www() / "files"), fs::directory_iterator()), 1);

  std::vector<std::string> unsignedPublish = publish;
  unsignedPublish.push_back("--unsigned");
  Ran asked = run(unsignedPublish);
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.err.find("старая подпись"), std::string::npos) << asked.err;
  EXPECT_NE(readFile(www() / "manifest.json"), manifest);
  EXPECT_EQ(readFile(www() / "manifest.json.sig"), sig);

  signedPublish.push_back("--unsigned");
  EXPECT_EQ(run(signedPublish).status, 2);
}

TEST_F(ToolTest, TamperedManifestIsRefusedUntilSignedAgain) {
  writeClient({{"a.txt", "a"}});
  std::string demoKey = ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem";
  Ran pub = run({"publish", "--client", u8(client()), "--host", u8(www()), "--name",
                 "manifest.json", "--key", demoKey, "--build", "one"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  std::string text = readFile(www() / "manifest.json");
  text.replace(text.find("\"one\""), 5, "\"two\"");
  ASSERT_TRUE(platform::WriteFile(www() / "manifest.json", text).ok());

  // No --public-key: the compiled-in key, whose private half is the demo key unless the
  // build was configured with an operator's key.
  std::vector<std::string> sync{"sync", "--game-dir", u8(game()),     "--mirror",
                                base(), "--manifest", "manifest.json"};
  if (std::string_view(buildconfig::manifestPublicKey) != demoPublicKey) {
    sync.insert(sync.end(), {"--public-key", demoPublicKey});
  }
  Ran bad = run(sync);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("manifest.json: подпись манифеста неверна — файл изменён или подменён"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(game() / "a.txt"));

  Ran sign = run({"sign", "--key", demoKey, u8(www() / "manifest.json")});
  ASSERT_EQ(sign.status, 0) << sign.err;
  Ran good = run(sync);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(readFile(game() / "a.txt"), "a");
}

// sign stamps a time later than the manifest's own, whatever this machine's clock says: the
// manifest it replaces is most likely this very file before an edit.
TEST_F(ToolTest, SignMovesGeneratedBeyondTheManifestsTime) {
  tmp_.Write("www/manifest.json",
             R"({"format":1,"generated":"2099-05-01T10:00:00+02:00","extra":"kept","files":[]})");
  Ran sign = run({"sign", "--key", ASHFEN_SOURCE_DIR "/demo/demo-signing-key.pem",
                  u8(www() / "manifest.json")});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_NE(sign.err.find("часы этой машины отстают"), std::string::npos) << sign.err;
  auto pub = base::DecodeBase64(demoPublicKey);
  const std::string text = readFile(www() / "manifest.json");
  auto m = updater::ParseManifest(text, readFile(www() / "manifest.json.sig"), *pub);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Generated, *base::ParseRFC3339("2099-05-01T08:00:01Z"));
  EXPECT_NE(text.find("\"extra\": \"kept\""), std::string::npos) << text;
}

TEST_F(ToolTest, InterruptKeepsPartFilesAndTheNextSyncResumes) {
  const std::string big = content('r', 3 * MiB);
  writeClient({{"big.bin", big}});
  Ran pub =
      run({"publish", "--client", u8(client()), "--host", u8(www()), "--name", "manifest.json"});
  ASSERT_EQ(pub.status, 0) << pub.err;

  // One connection at 1 MiB/s: the first chunk lands, then the signal arrives mid-file.
  ToolRun slow(select("sync", "", {"--json", "--connections", "1", "--limit-mb", "1"}),
               tmp_.path());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(game() / "big.bin.part.json"); }, 20s))
      << slow.out() << slow.err();
  ASSERT_TRUE(slow.Interrupt());
  auto status = slow.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 130) << slow.err();
  auto interrupted = states(jsonLines(slow.out()));
  ASSERT_FALSE(interrupted.empty());
  EXPECT_EQ(interrupted.back(), "cancelled: Загрузка приостановлена");
  EXPECT_TRUE(fs::exists(game() / "big.bin.part"));
  EXPECT_FALSE(fs::exists(game() / "big.bin"));

  // Held to 1 MiB/s again so that download reports come before the end.
  Ran resume = run(select("sync", "", {"--json", "--limit-mb", "1"}));
  ASSERT_EQ(resume.status, 0) << resume.err;
  int64_t firstDone = -1;
  for (const auto& e : jsonLines(resume.out)) {
    if (e.value("event", "") == "progress" && e.value("phase", "") == "download") {
      firstDone = e.value("done", int64_t{-1});
      break;
    }
  }
  EXPECT_GE(firstDone, MiB) << "the chunks already on disk were fetched again";
  EXPECT_EQ(readFile(game() / "big.bin"), big);
  EXPECT_FALSE(fs::exists(game() / "big.bin.part.json"));
}

// --limit-mb holds the sum of all connections to the cap. The limiter lets one second's worth
// through at the start, so 5 MiB at 2 MiB/s take at least 1.5 s; a faster run means the cap
// did not hold (or held each connection alone). Only that bound is checked: how long past it
// a run takes depends on the machine.
TEST_F(ToolTest, SpeedLimitHoldsTheWholeSyncBack) {
  const std::string big = noise(3, 4 * MiB);
  writeClient({{"big.bin", big}, {"Data/mid.bin", content('m', MiB)}});
  Ran pub = run({"publish", "--client", u8(client()), "--host", u8(www()), "--name",
                 "manifest.json", "--unsigned"});
  ASSERT_EQ(pub.status, 0) << pub.err;

  const auto start = std::chrono::steady_clock::now();
  Ran held = run(select("sync", "", {"--connections", "4", "--limit-mb", "2"}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_GE(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
  EXPECT_EQ(readFile(game() / "big.bin"), big);
  EXPECT_EQ(readFile(game() / "Data/mid.bin"), content('m', MiB));
}

// Over HTTPS the host's certificate is checked against the authorities of --ca-file; without
// them the sync fails as an untrusted host, never falls back to trusting it.
TEST_F(ToolTest, SyncsOverHTTPSTrustingOnlyTheGivenAuthorities) {
  writeClient({{"a.txt", content('a', 5000)}, {"big.bin", content('b', 3 * MiB)}});
  Ran pub =
      run({"publish", "--client", u8(client()), "--host", u8(www()), "--name", "manifest.json"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  nginx_ = std::make_unique<test::NginxHost>(www(), test::NginxOptions{.https = true});
  ASSERT_TRUE(nginx_->ok()) << nginx_->error();

  Ran untrusted = run(select("sync", ""));
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_FALSE(fs::exists(game() / "a.txt"));

  Ran synced = run(select("sync", "", {"--ca-file", nginx_->caFile()}));
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(readFile(game() / "a.txt"), content('a', 5000));
  EXPECT_EQ(readFile(game() / "big.bin"), content('b', 3 * MiB));
  nginx_->Stop();
  EXPECT_EQ(nginx_->Protocols(), "HTTP/2.0");
}

// A player's sync killed at random moments (fixed seed) on a host that sends each connection
// at a modest rate. After every kill the hash cache vouches only for files that hold the
// manifest's bytes; the last run finishes clean; and across all runs the host sends no more
// than the client plus about a quarter second per connection for each kill.
TEST_F(ToolTest, KilledSyncsResumeToTheByte) {
  // nginx lets a second's worth through at the start of each request, then holds the rate.
  constexpr int64_t rate = 256 * 1024;  // per connection
  constexpr int connections = 4;
  constexpr int maxKills = 8;
  std::map<std::string, std::string> files{{"Data/big.bin", content('k', 6 * MiB + 5)},
                                           {"Data/mid.bin", content('m', 900 * 1024)}};
  for (int i = 0; i < 24; ++i) {
    files[fmt::format("Data/small/{:02}.txt", i)] =
        content(static_cast<char>('a' + i), static_cast<size_t>(20 * 1024 + i));
  }
  writeClient(files);
  Ran pub =
      run({"publish", "--client", u8(client()), "--host", u8(www()), "--name", "manifest.json"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  int64_t clientBytes = 0;
  std::map<std::string, std::string> want;
  for (const auto& [path, data] : files) {
    clientBytes += static_cast<int64_t>(data.size());
    want[path] = updater::Sha256Hex(data);
  }
  nginx_ = std::make_unique<test::NginxHost>(www(), test::NginxOptions{rate});
  ASSERT_TRUE(nginx_->ok()) << nginx_->error();

  auto cacheVouchesOnlyForRightFiles = [&] {
    auto raw = platform::ReadFile(game() / ".launcher" / "cache.json");
    if (!raw.ok()) return;
    auto doc = base::ParseJson(*raw);
    ASSERT_TRUE(doc.ok() && doc->contains("files")) << *raw;
    for (const auto& [path, entry] : (*doc)["files"].items()) {
      auto info = platform::Stat(game() / base::PathFromUtf8(path));
      if (!info.ok() || info->size != entry.value("s", int64_t{-1}) ||
          info->modTimeNs != entry.value("m", int64_t{-1})) {
        continue;  // not vouched for: the next scan hashes it
      }
      EXPECT_EQ(entry.value("h", ""), want[path]) << path;
      EXPECT_EQ(updater::Sha256Hex(readFile(game() / base::PathFromUtf8(path))), want[path])
          << path;
    }
  };

  const auto args = select("sync", "", {"--connections", std::to_string(connections)});
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> moment(50, 600);
  int kills = 0;
  for (; kills < maxKills; ++kills) {
    ToolRun r(args, tmp_.path());
    if (r.Wait(std::chrono::milliseconds(moment(rng))).has_value()) break;  // finished first
    r.Kill();
    ASSERT_TRUE(r.Wait(10s).has_value());
    cacheVouchesOnlyForRightFiles();
  }

  Ran last = run(args);
  ASSERT_EQ(last.status, 0) << last.err;
  cacheVouchesOnlyForRightFiles();
  for (const auto& [path, data] : files) EXPECT_EQ(readFile(game() / path), data) << path;
  for (const auto& entry : fs::recursive_directory_iterator(game())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".part.json") || name.ends_with(".tmp"))
        << entry.path();
  }

  nginx_->Stop();  // every request, cut short or not, is in its log now
  const int64_t served = nginx_->BodyBytesSent("/files/");
  const int64_t allowance = kills * connections * rate / 4 + (kills + 1);  // + one probe byte a run
  EXPECT_LE(served, clientBytes + allowance)
      << "client " << clientBytes << ", kills " << kills << ", served " << served;
  RecordProperty("kills", kills);
  RecordProperty("served_minus_client", std::to_string(served - clientBytes));
}

TEST_F(ToolTest, BadArgumentsAndFailuresGiveTheirExitStatus) {
  std::string g = u8(game());
  std::string refused = fmt::format("http://127.0.0.1:{}/", test::ClosedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a fragment of standard error
  };
  const Case cases[] = {
      {{}, 2, "использование"},
      {{"frobnicate"}, 2, "неизвестная команда frobnicate"},
      {{"sync"}, 2, "не указан параметр --game-dir"},
      {{"sync", "--game-dir", g, "--connections", "many"}, 2, "--connections"},
      {{"sync", "--game-dir", g, "--stall-timeout", "1,5"}, 2, "--stall-timeout"},
      {{"sync", "--game-dir", g, "--limit-mb", "inf"}, 2, "--limit-mb"},
      {{"sync", "--game-dir", g, "--turbo"}, 2, "неизвестный параметр --turbo"},
      {{"pending", "--game-dir"}, 2, "нужно значение"},
      {{"publish", "--client", g}, 2, "--host"},
      {{"publish", "--client", g, "--host", g, "--name", "m.json", "--launcher", "x"},
       2,
       "только вместе"},
      {{"keygen"}, 2, "--out"},
      {{"sign", "--key", "k"}, 2, "манифест"},
      {{"news", "--limit", "ten"}, 2, "--limit"},
      {{"sync", "--game-dir", g, "--public-key", "not-a-key"}, 1, "некорректный публичный ключ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ashfen {}", fmt::join(c.args, " ")));
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A failed run ends with the launcher's own message for people, the cause for scripts.
  Ran offline = run({"sync", "--game-dir", g, "--mirror", refused, "--public-key", "", "--manifest",
                     "m.json", "--json"});
  EXPECT_EQ(offline.status, 1);
  auto seen = states(jsonLines(offline.out));
  ASSERT_FALSE(seen.empty()) << offline.out;
  EXPECT_EQ(seen.back(),
            "error: Сервер обновлений не принимает подключения. Попробуйте ещё раз через "
            "несколько минут.");
  EXPECT_NE(offline.err.find("connection refused"), std::string::npos) << offline.err;

  Ran help = run({"sync", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--game-dir"), std::string::npos);
}

TEST_F(ToolTest, NewsShowsWhatTheLauncherScrapes) {
  test::FakeHost site;
  site.Put("news",
           "<html><a class=\"hnsi\" href=\"/news/01\"><div class=\"hnsi-content__title\">"
           "Открытие сервера</div></a></html>");
  site.Put("news/01", "<div class=\"text-area\"><p>Добро пожаловать.</p></div>");
  site.Put("redesigned", "<html><p>Новый сайт</p></html>");

  Ran ok = run({"news", "--url", site.base() + "news", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto items = base::ParseJson(ok.out);
  ASSERT_TRUE(items.ok() && items->is_array() && items->size() == 1) << ok.out;
  std::vector<std::string> keys;
  for (auto& [k, v] : (*items)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "date", "url", "image", "text", "tag"}));
  EXPECT_EQ((*items)[0]["title"], "Открытие сервера");
  EXPECT_EQ((*items)[0]["url"], site.base() + "news/01");
  EXPECT_EQ((*items)[0]["text"], "Добро пожаловать.");

  Ran empty = run({"news", "--url", site.base() + "redesigned"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("на странице новостей ничего не найдено (изменилась вёрстка сайта?)"),
            std::string::npos)
      << empty.err;

  // What the site sends reaches the terminal with its control characters escaped.
  site.Put("hostile",
           "<html><a class=\"hnsi\" href=\"/news/01\"><div class=\"hnsi-content__title\">"
           "Заголовок&#27;[2J\xc2\x9b"
           "31m</div></a></html>");
  Ran hostile = run({"news", "--url", site.base() + "hostile"});
  ASSERT_EQ(hostile.status, 0) << hostile.err;
  EXPECT_EQ(hostile.out.find('\x1b'), std::string::npos) << hostile.out;
  EXPECT_EQ(hostile.out.find("\xc2\x9b"), std::string::npos) << hostile.out;
  EXPECT_NE(hostile.out.find("Заголовок\\x1b[2J\\u009b31m"), std::string::npos) << hostile.out;

  // Ctrl-C while an entry's page hangs: partial results are no success.
  site.Put("slow",
           "<html><a class=\"hnsi\" href=\"/news/02\"><div class=\"hnsi-content__title\">"
           "Вторая</div></a></html>");
  site.Put("news/02", "<p>never sent</p>");
  test::FakeHost::Fault hang;
  hang.stallBeforeHeaders = true;
  site.Inject("news/02", hang);
  ToolRun slow({"news", "--url", site.base() + "slow"}, tmp_.path());
  ASSERT_TRUE(site.WaitForHits("news/02", 1, 20s));
  ASSERT_TRUE(slow.Interrupt());
  auto status = slow.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 130) << slow.out() << slow.err();
}

}  // namespace
