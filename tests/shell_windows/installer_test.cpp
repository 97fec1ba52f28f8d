#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/context.h"
#include "shell/windows/installer_trust.h"
#include "shell/windows/runtime.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"

namespace shell::win {
namespace {

std::span<const wchar_t> returned(const std::wstring& buf) { return {buf.data(), buf.size()}; }

TEST(SignerNameIs, AcceptsOnlyTheExactCommonName) {
  using namespace std::string_literals;
  struct Case {
    std::wstring buf;  // as CertGetNameStringW fills it, with the count it reports
    bool want;
  };
  const Case cases[] = {
      {L"Microsoft Corporation\0"s, true},
      // A NUL inside: a C-string comparison would see only the first part.
      {L"Microsoft Corporation\0.evil.example\0"s, false},
      {L"Microsoft Corporation Ltd\0"s, false},
      {L"microsoft corporation\0"s, false},
      {L" Microsoft Corporation\0"s, false},
      {L"Microsoft\0"s, false},
      // No name: the function reports just the closing NUL.
      {L"\0"s, false},
      // A count that leaves out the closing NUL is not what the API returns.
      {L"Microsoft Corporation"s, false},
      {L""s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.buf.size()));
    EXPECT_EQ(SignerNameIs(returned(c.buf), runtimeSigner), c.want);
  }
}

TEST(VerifySignedBy, RefusesFilesWithoutASignature) {
  // The test program itself is unsigned, and a missing file must not pass either.
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_FALSE(VerifySignedBy(self, runtimeSigner).ok());
  EXPECT_FALSE(VerifySignedBy(L"C:\\no\\such\\installer.exe", runtimeSigner).ok());
}

TEST(IsInstalledVersion, TreatsTheUninstallMarkerAsMissing) {
  EXPECT_TRUE(IsInstalledVersion(L"120.0.2210.91"));
  EXPECT_FALSE(IsInstalledVersion(L"0.0.0.0"));
  EXPECT_FALSE(IsInstalledVersion(L""));
}

TEST(InstallerPath, NeverFallsBackToTheWorkingFolder) {
  auto usual = InstallerPath();
  ASSERT_TRUE(usual.ok()) << usual.error().text();
  EXPECT_TRUE(std::filesystem::path(*usual).is_absolute());
  EXPECT_NE(usual->find(L"AshfenRook-WebView2Setup-"), std::wstring::npos);

  // A temp folder past the old path limit makes the system's query fail (or succeed, where
  // it copes): the installer then lands in that folder or nowhere, never in the working
  // folder as a bare file name.
  test::TempDir dir;
  std::filesystem::path longTemp = dir.path();
  while (longTemp.native().size() < 300) longTemp /= L"очень-длинная-временная-папка";
  std::filesystem::create_directories(longTemp);
  wchar_t old[32768] = {};
  DWORD had = GetEnvironmentVariableW(L"TMP", old, 32768);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", longTemp.c_str()));
  auto path = InstallerPath();
  SetEnvironmentVariableW(L"TMP", had > 0 ? old : nullptr);
  if (path.ok()) {
    EXPECT_EQ(std::filesystem::path(*path).parent_path().lexically_normal(),
              longTemp.lexically_normal());
  } else {
    EXPECT_NE(path.error().text().find("временную папку"), std::string::npos)
        << path.error().text();
  }
}

TEST(DownloadInstaller, RefusesPlainHttp) {
  test::FakeHost host;
  host.Put("setup.exe", "MZ");
  test::TempDir dir;
  base::Error err = DownloadInstaller(base::Context::Background(), host.base() + "setup.exe",
                                      (dir.path() / "setup.exe").wstring(), nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(host.Hits("setup.exe"), 0);
}

}  // namespace
}  // namespace shell::win
