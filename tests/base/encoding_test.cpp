/*
 * Tests the text conversions of the base library (Base64, lower-casing, path names, timestamps)
 * and the handoff of values between threads. The conversion tests pair accepted input with near
 * misses, so that a parser that grows more lenient is noticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/handoff.h"
#include "base/time.h"
#include "base/unicode.h"

namespace base {
namespace {

TEST(Base64, DecodesOnlyCanonicalStandardText) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "!" for an error
  };
  // In "Zh==" the letter h stands for 100001, but one byte needs just its top two bits; the low
  // four must be zero, as in "Zg==". "Zm9=" fails likewise: 9 is 111101 and its low two bits are
  // not zero.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "!"},
      {"Zm9=", "!"},
      {"Zg=", "!"},
      {"Zg", "!"},
      {"Zg==Zg==", "!"},
      {"Z===", "!"},
      {"-_-_", "!"},
      {"Zm 9v", "!"},
      {"Zm9v=", "!"},
      {"=Zm9", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    if (c.want == "!") {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
      // Line breaks are skipped in decoding and can't be recovered, so the round trip holds only
      // for input without them.
      if (c.in.find('\n') == std::string_view::npos) {
        EXPECT_EQ(EncodeBase64(*got), c.in);
      }
    }
  }
}

TEST(LowerUnicode, FoldsEveryScript) {
  EXPECT_EQ(LowerUnicode("Data/ruRU/Common.DAT"), "data/ruru/common.dat");
  EXPECT_EQ(LowerUnicode("ЗВУК/Ёлка"), "звук/ёлка");
  EXPECT_EQ(LowerUnicode("ΑΒΓ Ÿ"), "αβγ ÿ");
  // Bytes that are not UTF-8 pass through untouched.
  EXPECT_EQ(LowerUnicode("A\xff\xd0Z"), "a\xff\xd0z");
}

TEST(PathUtf8, NamesSurviveTheTripThroughThePlatformsPathType) {
  for (std::string name :
       {"a.dat", "Игра/Звук.dat", "Data/ruRU/realmlist.wtf", "😀 смайл", "ü/ß/ø"}) {
    EXPECT_EQ(base::PathToUtf8(base::PathFromUtf8(name)), name);
  }
#ifdef _WIN32
  EXPECT_EQ(base::PathFromUtf8("Игра").wstring(), L"Игра");
  // This character is U+1F600, beyond 16 bits, so UTF-16 needs a surrogate pair: 0xF600 splits
  // into 0x3D and 0x200, added to 0xD800 and 0xDC00.
  EXPECT_EQ(base::PathFromUtf8("😀").wstring(), std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)}));
  // Broken sequences don't throw: the broken part becomes U+FFFD, both ways.
  EXPECT_EQ(base::PathFromUtf8("a\xff"
                               "b")
                .wstring(),
            L"a\uFFFDb");
  // Half a surrogate pair is no character; EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(base::PathToUtf8(std::filesystem::path(std::wstring({L'a', wchar_t(0xD800)}))),
            "a\xEF\xBF\xBD");
#endif
}

TEST(ParseRFC3339, ReadsInstantsAndRefusesTheRest) {
  auto utc = ParseRFC3339("2024-05-01T10:00:00Z");
  auto zoned = ParseRFC3339("2024-05-01T12:00:00+02:00");
  auto frac = ParseRFC3339("2024-05-01T10:00:00.25Z");
  ASSERT_TRUE(utc.ok() && zoned.ok() && frac.ok());
  // 12:00 at two hours ahead of UTC is 10:00 UTC, so both texts name one instant.
  EXPECT_EQ(*utc, *zoned);
  EXPECT_GT(*frac, *utc);
  EXPECT_EQ(frac->nsec, 250000000);
  // The zero time is the start of year 1, not the Unix epoch, which counts as a real instant.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(ParseRFC3339("1970-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(ParseRFC3339("2024-02-29T23:59:59-00:30").ok());
  // Each text breaks one rule, such as 29 February outside a leap year, hour 24, second 60, a
  // missing zone, or a fraction without digits.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-05-01",
        "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:60Z",
        "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk",
        "24-05-01T10:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Handoff, DeliversEachValueOnceAndStopsOnCancel) {
  Handoff<int> h;
  // One vector per receiver, so the threads need no lock; the main thread reads them only after
  // the joins.
  std::vector<int> got[3];
  std::vector<std::jthread> receivers;
  for (auto& g : got) {
    receivers.emplace_back([&h, &g] {
      while (auto v = h.Receive()) g.push_back(*v);
    });
  }
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.Send(Context::Background(), i));
  // Must come before the joins: it is what makes Receive return empty and ends the receivers'
  // loops.
  h.Close();
  for (auto& r : receivers) r.join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Which receiver gets which value is up to scheduling. Sorting makes a lost or doubled value
  // show as a mismatch.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i);

  // Nobody receives: the send gives up when its context ends, and the value is gone.
  Handoff<int> idle;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  EXPECT_FALSE(idle.Send(ctx, 1));
  idle.Close();
  EXPECT_FALSE(idle.Receive().has_value());
  // The background context never ends, so only the closed state can make this send return.
  EXPECT_FALSE(idle.Send(Context::Background(), 2));
}

}  // namespace
}  // namespace base
