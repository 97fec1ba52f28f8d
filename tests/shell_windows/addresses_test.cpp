/*
 * Checks how the Windows shell treats addresses and text: which URLs map to an embedded file,
 * which may pass as web addresses, and how UTF-8 and UTF-16 convert into each other.
 * AssetPathForURL is tested alone and then chained with FindAsset, since its result is the path
 * that lookup takes. The tests are tables of literal inputs and need no window.
 */
#include "shell/windows/addresses.h"

#include <gtest/gtest.h>

#include "shell/asset.h"
#include "shell/windows/wide.h"

namespace shell::win {
namespace {

TEST(AssetPathForURL, ServesOnlyThePagesOwnOrigin) {
  struct Case {
    std::string_view url;
    // nullopt means the URL is refused, while an empty string is a valid answer: the root of the
    // page.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://app.ashfen-rook.invalid/index.html", "index.html"},
      {"https://app.ashfen-rook.invalid/", ""},
      {"https://app.ashfen-rook.invalid", ""},
      {"https://app.ashfen-rook.invalid/img/logo.png?v=2#top", "img/logo.png"},
      {"https://app.ashfen-rook.invalid/fonts/Some%20Font.woff2", "fonts/Some Font.woff2"},
      {"https://app.ashfen-rook.invalid/%D0%B0.css", "\xD0\xB0.css"},
      {"https://app.ashfen-rook.invalid//index.html", "index.html"},
      // Not ours: another host, a longer host with the same start, another scheme.
      {"https://app.ashfen-rook.invalid.example.com/index.html", std::nullopt},
      {"https://app.ashfen-rook.invalidx/index.html", std::nullopt},
      {"http://app.ashfen-rook.invalid/index.html", std::nullopt},
      {"https://example.com/https://app.ashfen-rook.invalid/", std::nullopt},
      // Escapes that can't name an embedded file.
      {"https://app.ashfen-rook.invalid/a%2", std::nullopt},
      {"https://app.ashfen-rook.invalid/a%zz", std::nullopt},
      {"https://app.ashfen-rook.invalid/a%00.html", std::nullopt},
      {"https://app.ashfen-rook.invalid/img%5Clogo.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AssetPathForURL(c.url), c.want);
  }
}

TEST(AssetPathForURL, LeadsFindAssetToTheRightFile) {
  const Asset assets[] = {{"index.html", "text/html; charset=utf-8", "root"},
                          {"img/logo.png", "image/png", "png"}};
  // A refused URL and a path with no asset both end as an empty string, so the checks below don't
  // tell which step stopped them.
  auto find = [&](std::string_view url) -> std::string_view {
    auto path = AssetPathForURL(url);
    const Asset* a = path ? FindAsset(assets, *path) : nullptr;
    return a != nullptr ? a->data : "";
  };
  EXPECT_EQ(find("https://app.ashfen-rook.invalid/"), "root");
  EXPECT_EQ(find("https://app.ashfen-rook.invalid/img/logo.png?x"), "png");
  EXPECT_EQ(find("https://app.ashfen-rook.invalid/../index.html"), "");
  EXPECT_EQ(find("https://app.ashfen-rook.invalid/img/"), "");
}

TEST(IsWebAddress, LetsOnlyHttpAndHttpsThrough) {
  struct Case {
    std::string_view url;
    bool want;
  };
  const Case cases[] = {{"https://ashfen-rook.ru/", true},
                        {"http://ashfen-rook.ru/forum", true},
                        {"HTTPS://ashfen-rook.ru/", true},
                        {"https://", false},
                        {"file:///C:/Windows/System32/calc.exe", false},
                        {"javascript:alert(1)", false},
                        {"ms-settings:", false},
                        {"C:\\Windows\\notepad.exe", false},
                        {"httpx://host/", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsWebAddress(c.url), c.want);
  }
}

TEST(Wide, RoundTripsCyrillicAndReplacesBrokenBytes) {
  const std::string text = "Игра \xF0\x9F\x8E\xAE C:\\Games";
  // 4 letters, a space, 2 units for the emoji, a space and 8 for "C:\Games" make 16.
  EXPECT_EQ(Widen(text).size(), 16u);  // the emoji takes two UTF-16 units
  EXPECT_EQ(Narrow(Widen(text)), text);
  // The byte FF can't occur in UTF-8 and comes back as U+FFFD, EF BF BD in UTF-8. The literal is
  // split because "\xFFb" would read the b as another hex digit.
  EXPECT_EQ(Narrow(Widen("a\xFF"
                         "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Narrow(Widen("")), "");
}

}  // namespace
}  // namespace shell::win
