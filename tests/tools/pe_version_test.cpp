#include "tools/pe_version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/context.h"
#include "support/temp_dir.h"
#include "tools/publish.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// The smallest 64-bit Windows executable that carries a version record: headers, one
// resource section with the tree type 16 / name 1 / language 0x419, and VS_VERSIONINFO with
// its fixed record. Without a version, the executable has no resources at all.
std::string WindowsExe(std::optional<std::array<uint16_t, 4>> version) {
  constexpr size_t peAt = 0x40, opt = peAt + 24, optSize = 240, sections = opt + optSize;
  constexpr size_t raw = 0x200, rva = 0x1000, info = 0x58, infoSize = 40 + 52;
  std::string s(raw + info + infoSize, '\0');
  s[0] = 'M', s[1] = 'Z';
  put32(s, 0x3C, peAt);
  s.replace(peAt, 4, std::string("PE\0\0", 4));
  put16(s, peAt + 4, 0x8664);       // machine: x86-64
  put16(s, peAt + 6, 1);            // one section
  put16(s, peAt + 20, optSize);     // optional header size
  put16(s, opt, 0x20B);             // 64-bit optional header
  put32(s, opt + 108, 16);          // data directories
  s.replace(sections, 5, ".rsrc");  // the section table's one entry
  put32(s, sections + 8, static_cast<uint32_t>(info + infoSize));
  put32(s, sections + 12, rva);
  put32(s, sections + 16, static_cast<uint32_t>(info + infoSize));
  put32(s, sections + 20, raw);
  if (!version) return s;
  put32(s, opt + 112 + 16, rva);  // the resource directory
  put32(s, opt + 112 + 20, static_cast<uint32_t>(info + infoSize));
  // Three directories of one entry each, then the data entry.
  const uint32_t entries[][2] = {{16, 0x80000018}, {1, 0x80000030}, {0x419, 0x48}};
  for (size_t level = 0; level < 3; ++level) {
    const size_t dir = raw + 0x18 * level;
    put16(s, dir + 14, 1);
    put32(s, dir + 16, entries[level][0]);
    put32(s, dir + 20, entries[level][1]);
  }
  put32(s, raw + 0x48, rva + info);
  put32(s, raw + 0x48 + 4, infoSize);
  const size_t vi = raw + info;
  put16(s, vi, infoSize);
  put16(s, vi + 2, 52);
  const std::u16string key = u"VS_VERSION_INFO";
  for (size_t i = 0; i < key.size(); ++i) put16(s, vi + 6 + 2 * i, key[i]);
  const auto& v = *version;
  put32(s, vi + 40, 0xFEEF04BD);
  put32(s, vi + 44, 0x10000);
  for (size_t at : {vi + 48, vi + 56}) {  // file version, then product version
    put32(s, at, (uint32_t{v[0]} << 16) | v[1]);
    put32(s, at + 4, (uint32_t{v[2]} << 16) | v[3]);
  }
  return s;
}

TEST(WindowsExeVersion, ReadsTheVersionRecordOrSaysWhyNot) {
  EXPECT_EQ(*WindowsExeVersion(WindowsExe({{1, 0, 1, 0}})), "1.0.1.0");
  EXPECT_EQ(*WindowsExeVersion(WindowsExe({{2, 65535, 4, 5}})), "2.65535.4.5");

  struct Case {
    std::string name, data;
    const base::Error* want;
  };
  std::string farHeader = WindowsExe({{1, 0, 0, 0}});
  put32(farHeader, 0x3C, 0xFFFFFFF0);
  const Case cases[] = {
      {"empty", "", &ErrNotWindowsExe},
      {"a script", "#!/bin/sh\nexec launcher\n", &ErrNotWindowsExe},
      {"a DOS stub only", "MZ" + std::string(100, '\0'), &ErrNotWindowsExe},
      {"header offset past the end", farHeader, &ErrNotWindowsExe},
      {"no resources", WindowsExe(std::nullopt), &ErrNoVersionRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = WindowsExeVersion(c.data);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(base::Is(v.error(), *c.want)) << v.error().text();
  }
}

// Every offset is read from the file, so a cut anywhere must give an error, never a read
// past the end (the sanitizer builds check the latter).
TEST(WindowsExeVersion, TruncatedFilesFailCleanly) {
  const std::string exe = WindowsExe({{1, 2, 3, 4}});
  for (size_t n = 0; n < exe.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(WindowsExeVersion(std::string_view(exe).substr(0, n)).ok());
  }
}

class PublishLauncherTest : public ::testing::Test {
 protected:
  PublishLauncherTest() {
    client.Write("Data/a.txt", "a");
    job.Client = client.path();
    job.Host = host.path();
    job.Name = "manifest.json";
  }
  base::Result<PublishReport> publish(std::string_view launcher, std::string version) {
    tools.Write("launcher.exe", launcher);
    job.LauncherBuild =
        PublishJob::Launcher{tools / "launcher.exe", std::move(version), "bin/launcher.exe"};
    return RunPublish(base::Context::Background(), job);
  }

  test::TempDir client, host, tools;
  PublishJob job;
};

TEST_F(PublishLauncherTest, RefusesABuildWhoseVersionRecordDisagrees) {
  auto report = publish(WindowsExe({{1, 0, 0, 0}}), "1.0.1");
  ASSERT_FALSE(report.ok());
  EXPECT_NE(
      report.error().text().find("сообщает версию 1.0.0.0, а --launcher-version задаёт 1.0.1"),
      std::string::npos)
      << report.error().text();
  EXPECT_TRUE(fs::is_empty(host.path()));
}

TEST_F(PublishLauncherTest, PublishesAnAgreeingBuildAndNotesWhatItCannotCheck) {
  auto report = publish(WindowsExe({{1, 0, 1, 0}}), "1.0.1");
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_TRUE(report->Notes.empty());
  // In the release folder, where the build the manifest before names is not replaced.
  EXPECT_EQ(host.Read(report->Root + "bin/launcher.exe"), WindowsExe({{1, 0, 1, 0}}));

  report = publish("#!/bin/sh\n", "1.0.2");
  ASSERT_TRUE(report.ok()) << report.error().text();
  ASSERT_EQ(report->Notes.size(), 1u);
  EXPECT_NE(report->Notes[0].find("проверить не удалось: это не исполняемый файл Windows"),
            std::string::npos)
      << report->Notes[0];
}

}  // namespace
}  // namespace tools
