#include "platform/file.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/deep_folder.h"
#include "support/folder_link.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(File, PositionalWritesFromManyThreadsLandInPlace) {
  test::TempDir dir;
  auto f = File::Open(dir / "part", File::Mode::kCreateTruncate);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The file gets its full 4000 bytes first, so each write lands inside it whichever thread runs
  // first.
  ASSERT_TRUE(f->Allocate(4 * 1000).ok());
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run; f is shared, so four threads use
    // one handle. Thread 2 fills bytes 2000 to 2999 with 'c'.
    writers.emplace_back([&, t] {
      std::string block(1000, static_cast<char>('a' + t));
      EXPECT_TRUE(f->WriteAt(block, t * 1000).ok());
    });
  }
  // Destroying a jthread joins it, so this waits for the four writes before size and contents are
  // checked.
  writers.clear();
  EXPECT_EQ(*f->Size(), 4000);
  ASSERT_TRUE(f->Close().ok());
  std::string got = dir.Read("part");
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') +
                     std::string(1000, 'd'));
}

// A chunk writer's own handle: it writes the file it was taken from, even once that file was
// renamed and its first handle closed, as a part file is when its download ends.
TEST(File, ReopenedHandleWritesTheSameFileAfterRenameAndClose) {
  test::TempDir dir;
  auto first = File::Open(dir / "part", File::Mode::kCreateTruncate);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->WriteAt("aaaa", 0).ok());
  auto second = first->Reopen();
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_TRUE(first->Close().ok());
  std::filesystem::rename(dir / "part", dir / "done");
  // Overwrites the last two of four bytes, so the length stays 4 and the 8-byte read below comes
  // back short.
  ASSERT_TRUE(second->WriteAt("bb", 2).ok());
  char buf[8];
  ASSERT_EQ(*second->ReadAt(buf, 8, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "aabb");
  ASSERT_TRUE(second->Close().ok());
  EXPECT_EQ(dir.Read("done"), "aabb");
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));
}

TEST(ListFolder, NamesEachEntryWithItsKindAndFailsOnAMissingFolder) {
  test::TempDir dir;
  dir.Write("a/file.txt", "x");
  std::filesystem::create_directories(dir / "a" / base::PathFromUtf8("папка"));
  // With an error code a refused link does not throw, and the rest of the test still runs.
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir / "a" / base::PathFromUtf8("папка"),
                                            dir / "a" / "link", ec);
  const bool links = !ec;  // Windows allows links to privileged users only

  auto list = ListFolder(dir / "a");
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::map<std::string, std::pair<bool, bool>> got;  // name -> {isDir, isLink}
  for (const auto& e : *list) got[base::PathToUtf8(e.name)] = {e.isDir, e.isLink};
  EXPECT_EQ(got.size(), links ? 3u : 2u);
  EXPECT_EQ(got["file.txt"], std::make_pair(false, false));
  EXPECT_EQ(got["папка"], std::make_pair(true, false));
  if (links) {
    // isDir is left unchecked for the link; just the link mark is required.
    EXPECT_TRUE(got["link"].second);
  }

  auto missing = ListFolder(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos) << missing.error().text();
}

TEST(File, OpenReportsThePathAndReason) {
  test::TempDir dir;
  auto f = File::Open(dir / "missing", File::Mode::kRead);
  ASSERT_FALSE(f.ok());
  const std::string& text = f.error().text();
#ifdef _WIN32
  // The reason is the system's own sentence in its own language; only its form is fixed.
  const std::string head = "open " + (dir / "missing").string() + ": ";
  EXPECT_TRUE(text.starts_with(head) && text.size() > head.size()) << text;
  // System messages usually end with a full stop and a line break; the error text must carry
  // neither.
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
#else
  EXPECT_NE(text.find("missing: no such file or directory"), std::string::npos) << text;
#endif
}

TEST(File, ReadAtStopsAtTheEnd) {
  test::TempDir dir;
  dir.Write("f", "hello");
  auto f = File::Open(dir / "f", File::Mode::kRead);
  ASSERT_TRUE(f.ok());
  char buf[16];
  // Five bytes less the offset of 2 leaves 3: a short read is a success, not an error.
  EXPECT_EQ(*f->ReadAt(buf, 16, 2), 3);
  EXPECT_EQ(std::string(buf, 3), "llo");
  // Reading exactly at the end gives zero bytes, also without an error.
  EXPECT_EQ(*f->ReadAt(buf, 16, 5), 0);
}

TEST(WritePrivateFile, WritesOnceAndNeverReplaces) {
  test::TempDir dir;
  ASSERT_TRUE(WritePrivateFile(dir / "key", "secret\n").ok());
  EXPECT_EQ(dir.Read("key"), "secret\n");

  // The second call must fail with an error that callers can tell apart by kind, and leave the
  // first contents untouched.
  base::Error again = WritePrivateFile(dir / "key", "other");
  EXPECT_TRUE(base::Is(again, ErrExists)) << again.text();
  EXPECT_NE(again.text().find("key"), std::string::npos) << again.text();
  EXPECT_EQ(dir.Read("key"), "secret\n");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// What a link points at survives the removal of a tree holding the link, and of the link
// itself; everything else in the tree goes, read-only marks and locked folders included.
TEST(RemoveTree, RemovesLinksAsLinksNeverWhatTheyPointAt) {
  test::TempDir dir;
  dir.Write("elsewhere/precious.txt", "keep");
  dir.Write("elsewhere/sub/deep.txt", "keep too");
  dir.Write("Cache/WDB/creature.wdb", "x");
  dir.Write("Cache/WDB/Locked/item.wdb", "x");
  std::filesystem::permissions(dir / "Cache/WDB/creature.wdb", std::filesystem::perms::owner_read);
  std::filesystem::permissions(dir / "Cache/WDB/Locked", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
  if (std::string err = test::MakeFolderLink(dir / "elsewhere", dir / "Cache/WDB/moved");
      !err.empty()) {
    GTEST_SKIP() << "no folder links here: " << err;
  }
  ASSERT_TRUE(test::MakeFolderLink(dir / "elsewhere", dir / "Moved Cache").empty());

  for (const char* tree : {"Cache", "Moved Cache"}) {
    SCOPED_TRACE(tree);
    auto failed = RemoveTree(dir / tree);
    for (const auto& f : failed) ADD_FAILURE() << f.text();
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / tree, ec)));
    EXPECT_EQ(dir.Read("elsewhere/precious.txt"), "keep");
    EXPECT_EQ(dir.Read("elsewhere/sub/deep.txt"), "keep too");
  }
  EXPECT_TRUE(RemoveTree(dir / "missing").empty());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The whole-file helpers below a folder deeper than the old 260-character limit of Windows,
// with Cyrillic names: they create, replace over read-only marks, move and remove there, and
// a folder that still holds a file is refused for what it is, not as "access denied".
TEST(FileHelpers, WorkBelowAFolderDeeperThanTheOldPathLimit) {
  test::TempDir tmp;
  const std::filesystem::path top = tmp / "Игры";
  const std::filesystem::path dir = test::DeepFolder(top);
  ASSERT_TRUE(MakeDirs(dir).ok());
  ASSERT_TRUE(MakeDirs(dir).ok()) << "a folder that is there already";
  auto info = Stat(dir);
  ASSERT_TRUE(info.ok() && info->isDir);
  auto free = FreeSpace(dir);
  ASSERT_TRUE(free.ok()) << free.error().text();
  EXPECT_GT(*free, 0);

  const auto file = dir / base::PathFromUtf8("настройки.json");
  const auto other = dir / base::PathFromUtf8("новые настройки.json");
  auto read = [](const std::filesystem::path& p) {
    auto r = ReadFile(p);
    return r.ok() ? *r : "<" + r.error().text() + ">";
  };
  ASSERT_TRUE(WriteFile(file, "old").ok());
  ASSERT_TRUE(SetReadOnly(file).ok());
  ASSERT_TRUE(WriteFileAtomic(file, "new").ok());
  EXPECT_EQ(read(file), "new");
  EXPECT_FALSE(Stat(dir / base::PathFromUtf8("настройки.json.tmp")).ok());
  auto names = ListFolder(dir);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(names->size(), 1u);
  EXPECT_FALSE(ReadFile(file, 2).ok()) << "over the limit";

  ASSERT_TRUE(WriteFile(other, "moved").ok());
  ASSERT_TRUE(SetReadOnly(file).ok());
  ASSERT_TRUE(RenameOver(other, file).ok());
  EXPECT_EQ(read(file), "moved");
  EXPECT_FALSE(Stat(other).ok());

  ASSERT_TRUE(SetReadOnly(file).ok());
  ASSERT_TRUE(ClearReadOnly(file).ok());
  ASSERT_TRUE(WriteFile(file, "writable again").ok());
  base::Error full = RemoveFile(dir);
  EXPECT_FALSE(full.ok());
  EXPECT_FALSE(base::Is(full, base::ErrPermission)) << full.text();
  EXPECT_NE(full.text().find(base::PathToUtf8(dir)), std::string::npos) << full.text();
  ASSERT_TRUE(SetReadOnly(file).ok());
  EXPECT_TRUE(RemoveFile(file).ok());
  EXPECT_FALSE(Stat(file).ok());
  EXPECT_TRUE(RemoveFile(file).ok()) << "a missing file";
  EXPECT_TRUE(RemoveFile(dir).ok()) << "an empty folder";

  // The whole tree, read-only file and all.
  ASSERT_TRUE(MakeDirs(dir).ok());
  ASSERT_TRUE(WriteFile(file, "last").ok());
  ASSERT_TRUE(SetReadOnly(file).ok());
  for (const auto& f : RemoveTree(top)) ADD_FAILURE() << f.text();
  EXPECT_FALSE(Stat(top).ok());
}

}  // namespace
}  // namespace platform
