#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace news {

// One news entry as the page shows it.
struct Item {
  std::string Title;  // cleaned text
  std::string Date;   // as the site writes it, cleaned; empty when the entry has none
  std::string URL;    // absolute http(s) address of the article, or empty
  std::string Image;  // absolute http(s) address of the picture, or empty
  std::string Text;   // excerpt of the article; empty when it was not read
  std::string Tag;    // the same value as Date

  bool operator==(const Item&) const = default;
};

// JSON form: an object with all six keys, always in the order title, date, url, image,
// text, tag. Lets base::Json(items) encode a whole list.
void to_json(base::Json& j, const Item& item);

// Reads a JSON array of items: keys match the fields without regard to case, unknown keys
// are ignored, missing or null ones leave the field empty, and null is an empty list.
// Anything else (not an array, an element that is not an object, a field that is not a
// text) is an error.
base::Result<std::vector<Item>> ItemsFromJson(const base::Json& v);

// Every request the scraper makes goes through this; net::Client::Get has this shape.
// Tests pass their own to answer requests without a network.
using Transport = std::function<base::Result<net::Response>(
    const base::Context&, const net::Request&, const net::HeadersHook&, const net::BodySink&)>;

// Most bytes read of a page or article body; the rest is dropped without an error.
inline constexpr int64_t maxBodyBytes = 4 << 20;
// Article requests in flight at once.
inline constexpr int articleWorkers = 4;
// Time limit of every request, body included, when Fetch makes its own client.
inline constexpr std::chrono::seconds ownClientTimeout{15};
// Sent as "User-Agent" with every request: the site serves its full markup to browsers.
inline constexpr std::string_view userAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0 Safari/537.36 AshfenRook-Launcher";

// The error of a news page whose markup holds no entry, usually after a site redesign:
// "на странице новостей ничего не найдено (изменилась вёрстка сайта?)".
extern const base::Error ErrNoEntries;

// Reads the news page at pageURL and the beginning of each entry's article. Returns at
// most limit entries (0 or less: all) in page order, each article's excerpt cut to
// excerptLen characters. Fails only on the news page itself: a malformed address, a
// transport failure, a status other than 200 ("<address>: HTTP <code>"), ctx's error, or
// a page without entries (ErrNoEntries, unwrapped). An article that cannot be read leaves its
// entry's Text empty; when ctx ends during the articles, the entries come back with the
// texts that had arrived.
//
// client may be null: then a client of the call's own is used, whose every request must
// finish within ownClientTimeout. Articles are read on up to articleWorkers threads, which
// share client; all of them have finished when Fetch returns.
base::Result<std::vector<Item>> Fetch(const base::Context& ctx, net::Client* client,
                                      const std::string& pageURL, int limit, int excerptLen);
// The same over any transport.
base::Result<std::vector<Item>> Fetch(const base::Context& ctx, const Transport& transport,
                                      const std::string& pageURL, int limit, int excerptLen);

// The entries of a news page: anchors whose class list holds "hnsi" and that carry an href
// and a title. base is the page's absolute address for relative links (empty: none).
// Text stays empty; nothing is removed or limited.
std::vector<Item> ParseList(std::string_view page, const std::string& base);

// The beginning of an article: the cleaned text of its "text-area" block up to the end of
// its section, cut by Excerpt to max characters. Empty without such a block.
std::string ParseText(std::string_view page, int max);

// Shortens text to at most max characters (code points), preferring a sentence end in the
// second half (by bytes) of the cut and otherwise a word end followed by "…". A text that
// fits, or a max of 0 or less, leaves the text unchanged.
std::string Excerpt(std::string_view text, int max);

// Steps of the above, declared for their tests.

// Plain text of a markup fragment: no scripts, styles, comments or tags, references
// decoded, white space runs folded, lines trimmed, lines without a letter or digit dropped.
std::string cleanText(std::string_view fragment);
// True when line holds a letter of any script or a decimal digit.
bool hasWord(std::string_view line);
// ref resolved against base (an absolute address, or empty for none) by RFC 3986; the
// result only when it is an http or https address, otherwise empty.
std::string resolve(const std::string& base, std::string_view ref);
// The body of a 200 answer for url, at most maxBodyBytes, sent with the scraper's headers.
base::Result<std::string> get(const base::Context& ctx, const Transport& transport,
                              const std::string& url);

}  // namespace news
