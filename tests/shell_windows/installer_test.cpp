#include <gtest/gtest.h>

#include <span>
#include <string>

#include "shell/windows/installer_trust.h"
#include "shell/windows/runtime.h"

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

}  // namespace
}  // namespace shell::win
