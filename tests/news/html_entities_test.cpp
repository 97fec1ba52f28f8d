#include "news/html_entities.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace news {
namespace {

TEST(NamedReferences, GeneratedTableIsCompleteAndSorted) {
  // The lookup is a binary search, so an unsorted table would lose names silently.
  ASSERT_EQ(namedReferenceCount, 2231u);
  EXPECT_TRUE(std::is_sorted(namedReferences, namedReferences + namedReferenceCount,
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  size_t longest = 0;
  for (size_t i = 0; i < namedReferenceCount; ++i)
    longest = std::max(longest, namedReferences[i].name.size());
  EXPECT_EQ(longest, maxReferenceNameLength);
}

TEST(UnescapeHTML, DecodesLikeAnHTML5Parser) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&laquo;Новости&raquo;&nbsp;", "«Новости»\u00A0"},
      {"&AMP;&amp", "&&"},                         // legacy names, no semicolon
      {"&copy2024", "©2024"},                      // text: legacy prefix is taken
      {"&notin; &notit; &noti", "∉ ¬it; ¬i"},      // longest name wins
      {"&CounterClockwiseContourIntegral;", "∳"},  // the longest name
      {"&NotEqualTilde;", "\u2242\u0338"},         // two code points
      {"&bogus; & &; &#; &#x; &", "&bogus; & &; &#; &#x; &"},
      {"&#65;&#x42;&#X43;&#0068", "ABCD"},
      {"&#1071;&#x44F;", "Яя"},
      {"&#0;&#xD800;&#x110000;&#99999999999999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#128;&#x97;&#x9F;", "€—Ÿ"},     // read as Windows-1252
      {"&#x81;&#x8D;", "\u0081\u008D"},  // holes in that table stay
      {"&#x1F600;", "😀"},
      {"&&amp;&", "&&&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeHTML(c.in), c.want);
  }
}

TEST(UnescapeHTML, AttributeValuesKeepQueryParameters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/img?a=1&amp;b=2", "/img?a=1&b=2"},
      {"/img?a=1&copy=2&not=3", "/img?a=1&copy=2&not=3"},  // legacy name before "="
      {"/img?x&ampy", "/img?x&ampy"},                      // ... or before a letter
      {"/img?x&amp-y", "/img?x&-y"},
      {"/img?x&copy;=2", "/img?x©=2"},  // with its semicolon it counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeHTML(c.in, /*inAttribute=*/true), c.want);
  }
}

}  // namespace
}  // namespace news
