/*
 * Pins what ParseManifest accepts as a JSON manifest with a detached signature, and the path rules
 * that keep manifest entries inside the game folder. The signature is checked over the raw bytes
 * first; only then do JSON, the format number, the files root and the entries matter. Tests of the
 * document rules pass an empty key, which turns the signature check off, so they need no signer.
 * The path tests hold ValidatePath, SafeJoin and the reusable SafeJoiner to one rule and one error
 * text. Many checks compare messages word for word, so rewording a message means changing it here
 * too.
 */
#include "updater/manifest/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "base/text.h"
#include "build_config.h"
#include "signer.h"

namespace updater {
namespace {

// Has the form of a SHA-256 digest, 64 hexadecimal digits. No file is hashed in these tests, so
// only the form counts.
const std::string hashA(64, 'a');

// The path goes into the JSON as it stands, without escaping, so callers must not pass quotes or
// backslashes. The defaults make a valid entry, which lets a test spell out just the field it is
// about.
std::string entryJson(std::string_view path, int64_t size = 1, std::string_view sha = hashA) {
  return fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", path, size, sha);
}

// The empty key skips the signature check, so a failure from here always concerns the document
// itself.
base::Result<Manifest> parse(std::string_view doc) { return ParseManifest(doc, "", ""); }

// Folds success into the text "ok", so that one column of a table can hold either an expected
// success or an expected message.
std::string errorText(const base::Result<Manifest>& m) { return m.ok() ? "ok" : m.error().text(); }

TEST(ParseManifest, ChecksTheSignatureBeforeAnything) {
  Signer signer;
  const std::string key = signer.PublicKey();
  const std::string doc = R"({"format":1,"files":[)" + entryJson("a.dat") + "]}";
  const std::string sig = signer.Sign(doc);

  // A trailing newline, and line breaks inside the Base64 text, are fine.
  EXPECT_TRUE(ParseManifest(doc, sig + "\n", key).ok());
  // Blank before the text and a CRLF after 40 characters: the pieces have to be joined again
  // before decoding, although line breaks also separate whole signatures further down.
  EXPECT_TRUE(ParseManifest(doc, " " + sig.substr(0, 40) + "\r\n" + sig.substr(40), key).ok());

  std::string lastCharFlipped = sig;  // same bytes, but padding bits set: a second spelling
  lastCharFlipped[85] =
      lastCharFlipped[85] == 'A' ? 'B' : static_cast<char>(lastCharFlipped[85] ^ 1);
  struct Case {
    std::string name, data, sig;
  };
  // All rows must end in the same error, whether the text, the signature or its encoding is at
  // fault. The last row shows the order: "{nope" is not JSON either, yet the signature error is
  // the one reported.
  const Case bad[] = {
      {"one blank added", doc + " ", sig},
      {"other manifest's signature", doc, signer.Sign(doc + " ")},
      {"not Base64", doc, "%%%%"},
      {"63 bytes", doc, base::EncodeBase64(std::string(63, 'x'))},
      {"absent", doc, ""},
      {"non-canonical Base64", doc, lastCharFlipped},
      {"broken JSON with a wrong signature", "{nope", sig},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.data, c.sig, key);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().SameAs(ErrSignature)) << m.error().text();  // the value itself
  }
  EXPECT_EQ(ErrSignature.text(), "подпись манифеста неверна — файл изменён или подменён");

  // While a publication replaces a manifest, its .sig holds the new signature and the old
  // one: either manifest verifies; no line of it stands for another manifest.
  const std::string other = R"({"format":1,"files":[]})";
  const std::string both = signer.Sign(other) + "\n" + sig + "\n";
  EXPECT_TRUE(ParseManifest(doc, both, key).ok());
  EXPECT_TRUE(ParseManifest(other, both, key).ok());
  // A line that does not decode is passed over and does not spoil the good signature after it.
  EXPECT_TRUE(ParseManifest(doc, "%%%%\n" + sig, key).ok());
  // One added blank makes a third text that neither of the two signatures covers.
  auto third = ParseManifest(doc + " ", both, key);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().SameAs(ErrSignature));

  // Without a key the signature file means nothing.
  EXPECT_TRUE(ParseManifest(doc, "garbage", "").ok());
}

TEST(ParseManifest, CompiledInKeyIsThePublicHalfOfTheDemoKey) {
  Signer demo = DemoSigner();
  // ParseManifest takes the key as raw bytes, so the Base64 text from the build configuration goes
  // through ParsePublicKey first. If that text and the demo signer drift apart, this test fails.
  auto key = ParsePublicKey(buildconfig::manifestPublicKey);
  ASSERT_TRUE(key.ok()) << key.error().text();
  const std::string doc = R"({"format":1})";
  EXPECT_TRUE(ParseManifest(doc, demo.Sign(doc), *key).ok());
}

TEST(ParsePublicKey, AcceptsOnly32BytesOfBase64) {
  const std::string raw(32, '\x07');
  auto ok = ParsePublicKey("  " + base::EncodeBase64(raw) + "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, raw);
  // Blank text is not an error but means "no key": the result is empty, and with an empty key
  // ParseManifest checks no signature.
  auto none = ParsePublicKey(" \t\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // One byte too few, one too many, and a character outside the Base64 alphabet all give the same
  // message.
  for (std::string bad : {base::EncodeBase64(std::string(31, 'k')),
                          base::EncodeBase64(std::string(33, 'k')), std::string("kN2t*VHu")}) {
    auto k = ParsePublicKey(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().text(), "некорректный публичный ключ");
  }
}

TEST(ParseManifest, ReadingRulesFailTheWholeDocument) {
  const std::string files = "[" + entryJson("a") + "]";
  struct Case {
    std::string name, doc;
  };
  // Numbers are judged by how they are written: 1.0 and 1e0 are refused although they are whole.
  // 9223372036854775808 is one more than a signed 64-bit integer holds, and 2023 had no 29
  // February. The last row fails because "FORMAT" is matched to format regardless of case, so its
  // wrong type counts.
  const Case broken[] = {
      {"byte order mark", "\xEF\xBB\xBF{\"format\":1}"},
      {"text after the object", R"({"format":1} {})"},
      {"empty input", ""},
      {"array document", "[]"},
      {"size as a string", R"({"format":1,"files":[{"path":"a","size":"1"}]})"},
      {"fractional size", R"({"format":1,"files":[{"path":"a","size":1.5}]})"},
      {"size as 1.0", R"({"format":1,"files":[{"path":"a","size":1.0}]})"},
      {"size beyond 64 bits", R"({"format":1,"files":[{"path":"a","size":9223372036854775808}]})"},
      {"format as a float", R"({"format":1e0})"},
      {"once as a string", R"({"format":1,"files":[{"path":"a","once":"yes"}]})"},
      {"files as an object", R"({"format":1,"files":{}})"},
      {"entry as a string", R"({"format":1,"files":["a"]})"},
      {"delete entry as a number", R"({"format":1,"delete":[1]})"},
      {"launcher as a string", R"({"format":1,"launcher":"1.0"})"},
      {"launcher size as a string", R"({"format":1,"launcher":{"size":"5"}})"},
      {"generated not RFC 3339", R"({"format":1,"generated":"2024-05-01 10:00:00"})"},
      {"generated on a day that does not exist",
       R"({"format":1,"generated":"2023-02-29T10:00:00Z"})"},
      {"generated as a number", R"({"format":1,"generated":1714557600})"},
      {"wrong type in an unlisted case spelling", R"({"FORMAT":"1"})"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    auto m = parse(c.doc);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().text().starts_with("манифест повреждён: ")) << m.error().text();
    EXPECT_FALSE(m.error().cause().ok());  // the decoder's error stays inspectable
  }

  // Letter case of keys, unknown keys, nulls and trailing white space are all fine.
  auto m = parse(R"({"FORMAT":1,"Build":"b7","extra":{"x":[1]},"Files":)" + files +
                 R"(,"delete":null,"launcher":null,"generated":null,"files_root":null} )"
                 "\n\t");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Build, "b7");
  ASSERT_EQ(m->Files.size(), 1u);
  // A null leaves the member at its default, as if the key were absent: a zero time here, no
  // launcher record below.
  EXPECT_TRUE(m->Generated.IsZero());
  EXPECT_EQ(m->Launcher, nullptr);

  // An exact key wins over one that differs in case, wherever it stands.
  auto exact = parse(R"({"Format":2,"format":1,"BUILD":"x"})");
  // Had "Format":2 been used, the document would have been refused as another format, so success
  // proves that the exact key's 1 was taken.
  ASSERT_TRUE(exact.ok()) << exact.error().text();

  // A fraction of a second and an offset are both valid in the time. The launcher's digest "ab"
  // passes as well: the 64-digit rule that file entries are held to is not applied to it.
  auto full = parse(R"({"format":1,"generated":"2024-05-01T12:30:00.5+02:00",)"
                    R"("launcher":{"version":"1.2.0","path":"bin/l.exe","size":9,"sha256":"ab"}})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_FALSE(full->Generated.IsZero());
  ASSERT_NE(full->Launcher, nullptr);
  EXPECT_EQ(full->Launcher->Version, "1.2.0");
  EXPECT_EQ(full->Launcher->Size, 9);
}

TEST(ParseManifest, RejectsOtherFormats) {
  EXPECT_EQ(errorText(parse(R"({"format":2})")),
            "неподдерживаемый формат манифеста 2 (нужен 1) — обновите лаунчер");
  // A missing format reads as 0. A bare null also yields a manifest of defaults, so both fail on
  // the format number and not as damaged JSON, unlike the array document above.
  EXPECT_EQ(errorText(parse("{}")),
            "неподдерживаемый формат манифеста 0 (нужен 1) — обновите лаунчер");
  EXPECT_EQ(errorText(parse("null")),
            "неподдерживаемый формат манифеста 0 (нужен 1) — обновите лаунчер");
}

TEST(ParseManifest, NormalisesFilesRootAndStampsEveryEntry) {
  struct Case {
    std::string field;  // the JSON member, or empty for none
    std::string want;   // the normalised root, or the error text
  };
  // Absent and empty both give "files/". Otherwise one trailing slash is cut, the rest is checked
  // as a path, and a slash is put back: "pub/" becomes "pub" and then "pub/" again. That is why
  // "/" is reported as "" and "a//" as "a/".
  const Case cases[] = {
      {"", "files/"},
      {R"("files_root":"",)", "files/"},
      {R"("files_root":"pub",)", "pub/"},
      {R"("files_root":"pub/",)", "pub/"},
      {R"("files_root":"a/b",)", "a/b/"},
      {R"("files_root":"/",)", "недопустимый путь в манифесте: \"\""},
      {R"("files_root":"../x/",)", "недопустимый путь в манифесте: \"../x\""},
      {R"("files_root":"a//",)", "недопустимый путь в манифесте: \"a/\""},
      {R"("files_root":"/abs",)", "недопустимый путь в манифесте: \"/abs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The field brings its own trailing comma and stands first, so the object stays valid JSON
    // when the field is empty.
    auto m = parse("{" + c.field + R"("format":1,"files":[)" + entryJson("x/a") + "," +
                   entryJson("b") + "]}");
    // Both directions are covered: an unexpected failure compares its message with a root and
    // fails, and an unexpected success compares its root with a message and fails.
    if (!m.ok()) {
      EXPECT_EQ(m.error().text(), c.want);
      continue;
    }
    EXPECT_EQ(m->FilesRoot, c.want);
    // Each entry carries the root itself, so its remote path can be built later without the
    // manifest at hand.
    for (const auto& e : m->Files) EXPECT_EQ(e.Root, c.want);
  }
}

TEST(ParseManifest, ChecksEntriesInOrder) {
  struct Case {
    std::string name;
    std::string files;
    std::string want;
  };
  // Digest letters may be of either case; the row using this must parse.
  const std::string caps(64, 'A');
  // Within an entry the path is checked first, then duplicates, then size and digest, and the
  // first failing entry ends the parse. Duplicates are found with letter case folded, Cyrillic
  // included, and the message quotes the later spelling. For a download's own names the message
  // derives the file from the offending path: "Data/A.MPQ.Part.Json" is reported against
  // "Data/A.MPQ", not the listed "data/a.mpq". Such endings are refused only when the file they
  // would belong to is listed too.
  const Case cases[] = {
      {"duplicate in other letter case",
       entryJson("Data/Common.dat") + "," + entryJson("data/common.DAT"),
       "файл \"data/common.DAT\" указан в манифесте дважды"},
      {"Cyrillic duplicate", entryJson("Звук/Музыка.mp3") + "," + entryJson("звук/МУЗЫКА.mp3"),
       "файл \"звук/МУЗЫКА.mp3\" указан в манифесте дважды"},
      {"negative size", entryJson("a", -1), "некорректная запись манифеста: \"a\""},
      {"63-character digest", entryJson("a", 1, std::string(63, 'a')),
       "некорректная запись манифеста: \"a\""},
      {"missing path", R"({"size":1})", "недопустимый путь в манифесте: \"\""},
      {"null entry", "null", "недопустимый путь в манифесте: \"\""},
      {"first failing entry decides", entryJson("a", -1) + "," + entryJson("../b"),
       "некорректная запись манифеста: \"a\""},
      {"duplicate checked before size", entryJson("a") + "," + entryJson("A", -1),
       "файл \"A\" указан в манифесте дважды"},
      {"capital digest parses", entryJson("a", 1, caps), "ok"},
      {"Latin and Cyrillic look-alikes differ",
       entryJson("Data/c.dat") + "," + entryJson("Data/с.dat"), "ok"},
      // The downloader's own names: a listed one would be taken for its state.
      {"part file of a listed file", entryJson("Data/a.mpq") + "," + entryJson("Data/a.mpq.part"),
       "путь \"Data/a.mpq.part\" в манифесте совпадает с именем служебного файла загрузки для "
       "\"Data/a.mpq\""},
      {"resume record before its file, in other letter case",
       entryJson("Data/A.MPQ.Part.Json") + "," + entryJson("data/a.mpq"),
       "путь \"Data/A.MPQ.Part.Json\" в манифесте совпадает с именем служебного файла загрузки "
       "для \"Data/A.MPQ\""},
      {"inside the state folder", entryJson("a") + "," + entryJson(".launcher/cache.json"),
       "путь \".launcher/cache.json\" в манифесте занят папкой состояния лаунчера .launcher"},
      {"the state folder itself as a file", entryJson(".Launcher"),
       "путь \".Launcher\" в манифесте занят папкой состояния лаунчера .launcher"},
      {"a part name without its file", entryJson("notes.part") + "," + entryJson("b.part.json"),
       "ok"},
      {"a folder that only begins like the state folder", entryJson(".launcher2/x"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(parse(R"({"format":1,"files":[)" + c.files + "]}")), c.want);
  }
}

TEST(ParseManifest, ValidatesDeletePathsWithoutFolding) {
  // Neither repeats nor paths that are also listed as files are dropped or refused here, so all
  // four deletions survive.
  auto ok = parse(R"({"format":1,"files":[)" + entryJson("a") +
                  R"(],"delete":["A","a","old/x.dat","old/x.dat"]})");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Delete.size(), 4u);
  EXPECT_EQ(errorText(parse(R"({"format":1,"delete":["ok","C:/Windows"]})")),
            "недопустимый путь в манифесте: \"C:/Windows\"");
  // A null in the list reads as an empty path, which the path rule refuses.
  EXPECT_EQ(errorText(parse(R"({"format":1,"delete":[null]})")),
            "недопустимый путь в манифесте: \"\"");
  // The state folder is closed to deletions as well as to files; otherwise a manifest could remove
  // the launcher's own records.
  EXPECT_EQ(errorText(parse(R"({"format":1,"delete":[".launcher/installed.json"]})")),
            "путь \".launcher/installed.json\" в манифесте занят папкой состояния лаунчера "
            ".launcher");
}

TEST(Manifest, TotalSizeAndRemote) {
  auto empty = parse(R"({"format":1,"files":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TotalSize(), 0);
  // 3000000000 does not fit in 32 bits, so a sum kept in a narrower type would show here.
  auto m = parse(R"({"format":1,"files":[)" + entryJson("a", 3000000000) + "," + entryJson("b", 5) +
                 "]}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->TotalSize(), 3000000005);

  FileEntry e;
  e.Path = "Data/a.dat";
  e.Root = "files/";
  // The entry's own root wins; the argument is used only when that root is empty, as in the second
  // call.
  EXPECT_EQ(e.remote("bin/"), "files/Data/a.dat");
  e.Root.clear();
  EXPECT_EQ(e.remote("bin/"), "bin/Data/a.dat");
}

TEST(Manifest, EmptyDigestIsTheDigestOfNothing) {
  // HashFile is expected to return this same constant for an empty file.
  EXPECT_EQ(emptySHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ValidatePath, AcceptsOnlyCanonicalRelativePaths) {
  // Dots are refused only when they make up a whole segment: "..a", "b.." and ".hidden" are
  // ordinary names.
  const char* good[] = {"Data/ruRU/common-2.dat",
                        "Tools/My Tool/readme.txt",
                        "a",
                        "Данные/Файл.txt",
                        "..a/b..",
                        ".hidden/x",
                        "a/.b"};
  for (const char* p : good) EXPECT_TRUE(ValidatePath(p).ok()) << p;
  // Held as std::string because one row contains a NUL: built with an explicit length of 3 it
  // keeps all its bytes, where a plain C string would end after "a".
  const std::string bad[] = {"",
                             "/a",
                             "C:/a",
                             "a\\b",
                             "a/",
                             "a//b",
                             "./a",
                             "a/./b",
                             ".",
                             "..",
                             "../a",
                             "a/../b",
                             std::string("a\0b", 3),
                             "a/..",
                             "//",
                             "a/."};
  for (const auto& p : bad) {
    base::Error err = ValidatePath(p);
    ASSERT_FALSE(err.ok()) << p;
    // Quote is applied to the expected text too, so the row with the NUL byte compares in its
    // escaped or unescaped form alike.
    EXPECT_EQ(err.text(), "недопустимый путь в манифесте: " + base::Quote(p));
  }
}

TEST(SafeJoin, StaysInsideTheRoot) {
  const std::filesystem::path root = "/games/ashfen";
  auto p = SafeJoin(root, "Data/ruRU/Звук.dat");
  ASSERT_TRUE(p.ok()) << p.error().text();
  // Path segments in a manifest are UTF-8, so the non-ASCII name is converted explicitly instead
  // of through the platform's narrow encoding.
  EXPECT_EQ(*p, root / "Data" / "ruRU" / base::PathFromUtf8("Звук.dat"));
  // Back as UTF-8 text with the platform's separators.
  std::string want = "/games/ashfen/Data/ruRU/Звук.dat";
  // Changes nothing where the separator is already a slash; on Windows the expected text gets
  // backslashes.
  std::replace(want.begin(), want.end(), '/',
               static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_EQ(base::PathToUtf8(*p), want);

  auto relRoot = SafeJoin("game/./client", "a.dat");
  ASSERT_TRUE(relRoot.ok());
  // The "." inside the root is gone from the result. Path equality goes element by element, so a
  // "." left in place would fail here.
  EXPECT_EQ(*relRoot, std::filesystem::path("game/client/a.dat"));

  // Refusal has to come before joining: appending an absolute path such as "/etc/passwd" with the
  // path operator would discard the root, and "a/../../x" would climb above it.
  for (std::string bad : {"../x", "a/../../x", "/etc/passwd", ".."}) {
    auto r = SafeJoin(root, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "недопустимый путь в манифесте: " + base::Quote(bad));
  }
}

TEST(SafeJoin, TheJoinerForManyPathsAgreesWithSafeJoin) {
  // Roots with a trailing slash, dot segments or no text at all. SafeJoin's own answer is the
  // expected one, so the two must change together.
  std::vector<std::filesystem::path> roots = {"/games/ashfen",
                                              "/games/ashfen/",
                                              "game/./client",
                                              "game/../client",
                                              ".",
                                              "a/..",
                                              "",
                                              "/",
                                              ".."};
#ifdef _WIN32
  roots.insert(roots.end(), {L"C:\\Games\\Ashfen", L"C:/Games/Ashfen/", L"C:"});
#endif
  for (const auto& root : roots) {
    // One joiner serves the whole list of paths, refused ones included, so a failed Join must
    // leave nothing behind that alters the next.
    SafeJoiner joiner(root);
    for (std::string rel :
         {"a.dat", "Data/ruRU/Звук.dat", "a b/c d.txt", "../x", "a//b", "./a", "/etc/x", ""}) {
      SCOPED_TRACE(base::PathToUtf8(root) + " + " + rel);
      auto want = SafeJoin(root, rel);
      auto got = joiner.Join(rel);
      // Checked first, because the branches below read the value or the error of both results.
      ASSERT_EQ(got.ok(), want.ok());
      if (want.ok()) {
        // The native text is compared because path equality ignores doubled separators and would
        // hide a difference in how the two join.
        EXPECT_EQ(got->native(), want->native());
      } else {
        EXPECT_EQ(got.error().text(), want.error().text());
      }
    }
  }
}

#ifdef _WIN32
TEST(SafeJoin, JoinsWithBackslashesOnWindows) {
  auto p = SafeJoin(L"C:\\Games\\Ashfen", "Data/ruRU/Звук.dat");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->wstring(), L"C:\\Games\\Ashfen\\Data\\ruRU\\Звук.dat");
  auto slashes = SafeJoin(L"C:/Games/Ashfen/", "a.dat");
  ASSERT_TRUE(slashes.ok());
  // Forward slashes in the root are converted as well, and its trailing one does not lead to a
  // doubled separator.
  EXPECT_EQ(slashes->wstring(), L"C:\\Games\\Ashfen\\a.dat");

  // What Windows reads as another folder, drive or device never gets past the path rule.
  for (std::string bad : {"a\\..\\..\\x", "..\\x", "C:x", "C:\\Windows\\x.dll",
                          "\\\\server\\share\\x", "a/b\\c", "Data/stream:alt"}) {
    // On Windows "C:x" is relative to the current folder of drive C, a leading double backslash
    // names a network share, and a colon in a file name selects an alternate data stream. A check
    // for ".." segments split at slashes would miss them all.
    auto r = SafeJoin(L"C:\\Games\\Ashfen", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "недопустимый путь в манифесте: " + base::Quote(bad));
  }
}
#endif

}  // namespace
}  // namespace updater
