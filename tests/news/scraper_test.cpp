/*
 * Checks the parsers on markup held in strings, with no transport involved. The tests follow a
 * page through its stages: entries are found and their links resolved, article text is cut out of
 * its section, cleaned line by line and shortened, and the items are written to JSON and read
 * back. Tables fix the exact output of each step, including input that must give nothing. The last
 * test runs the parsers over pages of the largest size to expose slow patterns.
 */
#include "news/scraper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace news {
namespace {

// The file name, query and fragment are there to be dropped or kept by the rules of resolution:
// item-8.html replaces index.php and loses the query, while #comments keeps ?page=2 and replaces
// only #top.
const std::string pageBase = "https://ashfen.example/news/index.php?page=2#top";

// One entry as the site marks it up, with the parts a test wants to vary.
std::string entry(std::string_view anchorAttrs, std::string_view title,
                  std::string_view extra = "") {
  // The title goes in unescaped, so a test can pass tags and character references in it. The extra
  // markup lands inside the anchor but ahead of the title, which is where pictures and dates are
  // looked for here.
  return fmt::format(
      "<a {}>\n  {}<div class=\"hnsi-content\">\n"
      "    <div class=\"hnsi-content__title\">{}</div>\n  </div>\n</a>\n",
      anchorAttrs, extra, title);
}

TEST(ParseList, FindsEntriesByClassAndQuotedAttributes) {
  const std::string page =
      "<html><body><nav><a href=\"/\">Главная</a></nav>\n" +
      entry(R"(class="news-item hnsi big" href="/news/1")", "Первая") +
      entry(R"(class="hnsi-wide" href="/news/2")", "Класс лишь начинается с hnsi") +
      entry(R"(href="/news/3")", "Без класса") +
      entry(R"(class='hnsi' href="/news/4")", "Класс в одинарных кавычках") +
      entry(R"(class="hnsi" href='/news/5')", "Ссылка в одинарных кавычках") +
      entry(R"(class="hnsi" href=/news/6)", "Ссылка без кавычек") +
      "<a class=\"hnsi\" href=\"/news/7\"><div>без заголовка</div></a>\n" +
      entry("CLASS = \"hnsi\"\nHREF = \"item-8.html\"", "Восьмая") + "</body></html>";
  auto items = ParseList(page, pageBase);
  // Only the first and last entries survive. The others lack hnsi as a whole class name, double
  // quotes around class or href, or a title block. The last one shows that upper case, spaces
  // around the equals sign and a line break between attributes do no harm.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Title, "Первая");
  EXPECT_EQ(items[0].URL, "https://ashfen.example/news/1");
  EXPECT_EQ(items[1].Title, "Восьмая");
  EXPECT_EQ(items[1].URL, "https://ashfen.example/news/item-8.html");
}

TEST(ParseList, ReadsFieldsOfAnEntry) {
  const std::string page =
      entry(R"(class="hnsi" href="/news/view?id=5&amp;lang=ru")",
            "&laquo;Обновление&nbsp;3.3.5&raquo; &amp; <b>новый</b> мир",
            "<img class=\"thumb\" src=\"//cdn.ashfen.example/i.php?w=300&amp;h=200\" alt=\"\">"
            "<div class=\"hnsi-content__date\"> 12&nbsp;марта 2025 </div>") +
      entry(R"x(class="hnsi" href="javascript:void(0)")x", "Без адреса",
            "<img src='/single.png'><img src=\"relative/pic.png\">") +
      entry(R"(class="hnsi" href="https://other.example/a")", "Чужой сайт",
            "<img src=/unquoted.png>");
  auto items = ParseList(page, pageBase);
  ASSERT_EQ(items.size(), 3u);

  EXPECT_EQ(items[0].Title, "«Обновление 3.3.5» & новый мир");
  // href is taken as written; src has its references decoded first.
  EXPECT_EQ(items[0].URL, "https://ashfen.example/news/view?id=5&amp;lang=ru");
  // An address starting with two slashes takes only its scheme from the base, here https, and the
  // decoded &amp; leaves a plain & in the query.
  EXPECT_EQ(items[0].Image, "https://cdn.ashfen.example/i.php?w=300&h=200");
  EXPECT_EQ(items[0].Date, "12 марта 2025");
  EXPECT_EQ(items[0].Tag, items[0].Date);
  EXPECT_EQ(items[0].Text, "");

  // A non-web link keeps the entry but gives no address. A src in single quotes is not
  // seen, so the next picture with a readable one is taken.
  EXPECT_EQ(items[1].URL, "");
  EXPECT_EQ(items[1].Image, "https://ashfen.example/news/relative/pic.png");
  EXPECT_EQ(items[1].Date, "");

  EXPECT_EQ(items[2].URL, "https://other.example/a");
  // The only picture has an unquoted src, which is not seen, and no later one can stand in for it,
  // so the field stays empty.
  EXPECT_EQ(items[2].Image, "");
}

TEST(ParseList, WithoutBaseOnlyAbsoluteLinksSurvive) {
  const std::string page = entry(R"(class="hnsi" href="/news/1")", "Относительная") +
                           entry(R"(class="hnsi" href="http://a.example/2")", "Абсолютная");
  // With an empty base there is nothing to resolve /news/1 against. The entry is kept all the
  // same, with an empty address.
  auto items = ParseList(page, "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL, "");
  EXPECT_EQ(items[1].URL, "http://a.example/2");
}

TEST(Resolve, FollowsRfc3986) {
  // The reference resolution examples of RFC 3986, plus what the site's markup may hold.
  const std::string rfcBase = "http://a/b/c/d;p?q";
  struct Case {
    std::string base;
    std::string_view ref, want;
  };
  // Climbing above the root stops there, so ../../../g from /b/c/ gives /g. In g;x=1/../y the
  // segment g;x=1 is removed as a whole, while dots after a question mark belong to the query and
  // stay. An empty result means no usable web address: another scheme, a missing host, or a
  // relative link without a base.
  const Case cases[] = {
      {rfcBase, "g", "http://a/b/c/g"},
      {rfcBase, "./g", "http://a/b/c/g"},
      {rfcBase, "/g", "http://a/g"},
      {rfcBase, "?y", "http://a/b/c/d;p?y"},
      {rfcBase, "g?y#s", "http://a/b/c/g?y#s"},
      {rfcBase, "#s", "http://a/b/c/d;p?q#s"},
      {rfcBase, "", "http://a/b/c/d;p?q"},
      {rfcBase, "..", "http://a/b/"},
      {rfcBase, "../../../g", "http://a/g"},
      {rfcBase, "g;x=1/../y", "http://a/b/c/y"},
      {rfcBase, "g?y/../x", "http://a/b/c/g?y/../x"},
      {pageBase, "  \t/news/5\n ", "https://ashfen.example/news/5"},
      {pageBase, "//cdn.ashfen.example/x.png", "https://cdn.ashfen.example/x.png"},
      {pageBase, "#comments", "https://ashfen.example/news/index.php?page=2#comments"},
      {pageBase, "HTTP://Other.example/", "http://Other.example/"},
      {pageBase, "javascript:alert(1)", ""},
      {pageBase, "mailto:team@ashfen.example", ""},
      {pageBase, "ftp://ashfen.example/file", ""},
      {pageBase, "http://", ""},
      {"", "/news/5", ""},
      {"", "https://a.example/x", "https://a.example/x"},
      {"not a url", "https://a.example/x", "https://a.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", c.base, c.ref));
    EXPECT_EQ(resolve(c.base, c.ref), c.want);
  }
}

TEST(CleanText, KeepsReadableLinesOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Scripts, styles and comments vanish with their contents, and lines without a letter or digit
  // are dropped, which is why 2025 stays and *** goes. References are decoded after the tags are
  // removed, so &lt;script&gt; comes out as visible text. The result may therefore hold angle
  // brackets and is plain text, not markup.
  const Case cases[] = {
      {"<p>Первый абзац.</p><p>Второй</p>", "Первый абзац.\nВторой"},
      {"<style>p{color:red}</style><SCRIPT type=x>if (a<b) go();</SCRIPT>"
       "<!-- <p>скрыто</p> -->Видно",
       "Видно"},
      {"строка<br>вторая<BR/>третья<br  />четвёртая", "строка\nвторая\nтретья\nчетвёртая"},
      {"<h2>Заголовок</h2><ul><li>один</li><li>два</li></ul>", "Заголовок\nодин\nдва"},
      {"<p>***</p><p>— · —</p><p>★</p><p>Текст</p><p>2025</p>", "Текст\n2025"},
      {"  много \t\t пробелов\f\vи&nbsp;&nbsp;NBSP  ", "много пробелов и NBSP"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
      {"<p>\n\n\n  </p>\n<div>\r\n</div>", ""},
      {"\u2003отступ\u3000", "отступ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanText(c.in), c.want);
  }
}

TEST(HasWord, LettersOfAnyScriptAndDigits) {
  struct Case {
    std::string_view line;
    bool want;
  };
  // The single sign Ⅻ is a letter-like number in Unicode, neither a letter nor a decimal digit, so
  // it does not count. The bytes ff fe are not valid UTF-8 and must give false as well.
  const Case cases[] = {
      {"Привет", true}, {"abc", true},    {"7", true},         {"٣", true},  // Arabic-Indic digit
      {"中文", true},   {"* * *", false}, {"—…«»", false},     {"", false},
      {"★☆♥", false},   {"Ⅻ", false},     {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hasWord(c.line), c.want);
  }
}

TEST(Excerpt, CutsAtSentenceOrWord) {
  const std::string fits(420, 'a');
  struct Case {
    std::string in;
    // Counted in characters, not bytes, and 0 turns the cut off. The ellipsis comes on top of the
    // limit: 421 letters cut at 420 give 421 characters again.
    int max;
    std::string want;
  };
  const Case cases[] = {
      {fits, 420, fits},
      {fits + "b", 420, std::string(420, 'a') + "…"},  // no space: all max characters
      {"One two. Three four five", 12, "One two."},    // mark at byte 7 > 12/2
      {"Hi. One two three four", 14, "Hi. One two…"},  // mark at byte 2 is too early
      {"word, next, — more", 13, "word, next…"},       // trailing "," removed
      {"abc—,def", 5, "abc…"},                         // ... and "—"
      {"alpha beta: gamma", 12, "alpha beta…"},
      {"alpha\nbeta gamma", 8, "alpha…"},
      // Half-way is counted in bytes: the "." is the 7th of 11 characters but at byte 6
      // of 14, so it is too early ...
      {"abcdef. Мирдомлес", 11, "abcdef.…"},
      // ... and here the 7th of 16 characters, but at byte 12 of 22, late enough.
      {"Мирдом. abcdefghij", 16, "Мирдом."},
      {"short", 0, "short"},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes are shown, which keeps the rows of 420 letters from flooding the
    // trace.
    SCOPED_TRACE(fmt::format("{} / {}", c.in.substr(0, 40), c.max));
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
}

TEST(ParseText, TakesTheTextAreaToTheEndOfItsSection) {
  // The text must run to the end of the section, not to the first closing div: both the quote
  // block and the string inside the script hold one, and stopping there would lose the last
  // paragraph. The comments in the next section must stay out.
  const std::string article =
      "<html><div class=\"header\">Меню</div><section class=\"post\">"
      "<div id=\"x\" class=\"post-body text-area big\">\n"
      "<p>Первый&nbsp;абзац.</p><div class=\"quote\"><p>Цитата</p></div>"
      "<script>var s = '</div>';</script><p>* * *</p><p>Конец</p></section>"
      "<section><p>Комментарии</p></section></html>";
  EXPECT_EQ(ParseText(article, 420), "Первый абзац.\nЦитата\nКонец");
  // The first 15 characters are the 13 of the first line, a line break and one letter more. The
  // full stop lies past half-way, so the cut falls right after it and no ellipsis is added.
  EXPECT_EQ(ParseText(article, 15), "Первый абзац.");

  struct Case {
    std::string_view page, want;
  };
  // A section that closes at once gives no text, even though a paragraph follows it. When no
  // section end exists, the text runs to the end of the page.
  const Case cases[] = {
      {"<div class=\"text-area\"></section><p>Потом</p>", ""},
      {"<div class=\"text-areas\"><p>Не та</p></div>", ""},
      {"<div class='text-area'><p>Одинарные</p></div>", ""},
      {"<DIV CLASS=\"text-area\"><p>Без секции</p></DIV>", "Без секции"},
      {"<p>Нет блока</p>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(ParseText(c.page, 420), c.want);
  }
}

TEST(ItemJson, SixKeysInOrderAndForgivingReader) {
  // The fields are filled by position, in the order title, date, url, image, text, tag. The JSON
  // keys keep that same order, so moving a field in Item would break these initialisers.
  Item item{"T", "D", "https://u/", "https://i/", "X", "D"};
  EXPECT_EQ(base::EncodeJson(base::Json(std::vector<Item>{item})),
            R"([{"title":"T","date":"D","url":"https://u/","image":"https://i/","text":"X",)"
            R"("tag":"D"}])");
  EXPECT_EQ(base::EncodeJson(base::Json(Item{})),
            R"({"title":"","date":"","url":"","image":"","text":"","tag":""})");

  // Keys match in any letter case, unknown keys are skipped, and a null or missing value reads as
  // an empty string.
  auto parsed = base::ParseJson(R"([{"TITLE":"T","Url":"https://u/","extra":1,"tag":null}])");
  ASSERT_TRUE(parsed.ok());
  auto items = ItemsFromJson(*parsed);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (Item{"T", "", "https://u/", "", "", ""}));

  // Both null and an empty array stand for an empty list, not for an error.
  for (std::string_view text : {"null", "[]"}) {
    auto empty = ItemsFromJson(*base::ParseJson(text));
    ASSERT_TRUE(empty.ok()) << text;
    EXPECT_TRUE(empty->empty());
  }
  // A wrong shape fails the whole read instead of skipping the item: an object in place of the
  // list, a number in place of an item, and a number as title.
  for (std::string_view text : {"{}", "[1]", R"([{"title":5}])"})
    EXPECT_FALSE(ItemsFromJson(*base::ParseJson(text)).ok()) << text;
}

// RE2 keeps every pattern linear; these pages are built to make a backtracking engine (or a
// careless loop around the matches) take quadratic time. A regression shows up as a test
// that runs into the test time limit rather than a failed check.
TEST(Scraper, HostilePagesStayLinear) {
  const size_t size = maxBodyBytes;
  auto repeat = [&](std::string_view unit) {
    std::string s;
    // Whole units are appended until the size is reached, so the page may overshoot by less than
    // one unit; the reserve leaves room for that.
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    return s;
  };
  // Several rows repeat an opening that is never closed, such as an anchor without its end tag. A
  // search that runs from each opening to the end of the page would cost the number of openings
  // times the page length. The entries row is well formed and measures the cost of many real items
  // instead.
  const std::pair<const char*, std::string> pages[] = {
      {"open anchors", repeat("<a class=\"hnsi\" href=\"x\">")},
      {"unclosed titles",
       repeat("<a class=\"hnsi\" href=\"/n\"><div class=\"hnsi-content__title\">t</a>")},
      {"entries", repeat(entry(R"(class="hnsi" href="/n?a=1&amp;b")", "Заголовок &amp; &nbsp;",
                               "<img src=\"/i&amp;\">"))},
      {"open noise", repeat("<style<script<!--<br<div class=\"text-area\">&amp&#x")},
      {"ampersands", repeat("&CounterClockwiseContourIntegra&#99999999999")},
      {"tags", repeat("<<<<>")},
  };
  for (const auto& [name, page] : pages) {
    auto start = std::chrono::steady_clock::now();
    auto items = ParseList(page, pageBase);
    auto text = ParseText(page, 420);
    auto clean = cleanText(page);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The time is recorded and printed but not compared with a bound, since it depends on the
    // machine and the build.
    RecordProperty(name, std::to_string(ms.count()) + " ms");
    std::printf("%s: %lld ms, %zu entries\n", name, static_cast<long long>(ms.count()),
                items.size());
  }
}

}  // namespace
}  // namespace news
