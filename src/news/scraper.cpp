#include "news/scraper.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/parallel.h"
#include "base/text.h"
#include "base/unicode.h"
#include "news/html_entities.h"

namespace news {

const base::Error ErrNoEntries =
    base::Error::New("на странице новостей ничего не найдено (изменилась вёрстка сайта?)");

namespace {

// The site's markup, compiled once and shared read-only by every call and thread.
// Latin-1 mode makes RE2 work on bytes: "." and the negated classes then also step over
// bytes that are not valid UTF-8, as a browser would step over mojibake, while every
// offset in valid UTF-8 text stays the same. RE2 runs in linear time whatever the input.
struct Patterns {
  static RE2::Options bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  static RE2::Options utf8() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  RE2 anchor{R"re((?is)<a\b([^>]*)>(.*?)</a>)re", bytes()};
  RE2 href{R"re((?i)\bhref\s*=\s*"([^"]+)")re", bytes()};
  RE2 cls{R"re((?i)\bclass\s*=\s*"([^"]*)")re", bytes()};
  RE2 imgSrc{R"re((?i)<img\b[^>]*\bsrc\s*=\s*"([^"]+)")re", bytes()};
  RE2 title{R"re((?is)class="[^"]*hnsi-content__title[^"]*"[^>]*>(.*?)</div>)re", bytes()};
  RE2 date{R"re((?is)class="[^"]*hnsi-content__date[^"]*"[^>]*>(.*?)</div>)re", bytes()};
  RE2 textArea{R"re((?i)<div[^>]*class="[^"]*\btext-area\b[^"]*"[^>]*>)re", bytes()};
  RE2 noise{R"re((?is)<style\b.*?</style>|<script\b.*?</script>|<!--.*?-->)re", bytes()};
  RE2 breaks{R"re((?i)<br\s*/?>|</p>|</h[1-6]>|</li>|</div>)re", bytes()};
  RE2 tags{R"re((?s)<[^>]*>)re", bytes()};
  RE2 spaces{R"re([ \t\r\f\v]+)re", bytes()};
  RE2 blankLines{R"re(\n{2,})re", bytes()};
  // Letters of every script and decimal digits need the Unicode tables, so UTF-8 here.
  RE2 word{R"re([\pL\p{Nd}])re", utf8()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The code point at s[i] and its length in bytes; a byte that starts no valid UTF-8
// sequence counts as one character of its own (code point -1).
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  char32_t cp = 0;
  size_t n = base::DecodeUtf8(s, i, cp);
  if (n == 0) return {char32_t(-1), 1};
  return {cp, n};
}

// Unicode white space, so that an em space or an ideographic space at a line's end goes
// the same way as a blank.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the white space at the end of s.
size_t trailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [cp, n] = decodeAt(s, start);
    if (start + n != end || !isSpace(cp)) {
      // A lone trailing byte of a broken sequence is no space either.
      break;
    }
    end = start;
  }
  return s.size() - end;
}

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decodeAt(s, i);
    if (!isSpace(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  s.remove_suffix(trailingSpace(s));
  return s;
}

bool hasClassName(std::string_view list, std::string_view name) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSpace(decodeAt(list, i).first)) i += decodeAt(list, i).second;
    size_t start = i;
    while (i < list.size() && !isSpace(decodeAt(list, i).first)) i += decodeAt(list, i).second;
    if (i > start && list.substr(start, i - start) == name) return true;
  }
  return false;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

// A stop signal from the body sink once the cap is reached; never leaves get.
const base::Error errBodyFull = base::Error::New("body limit reached");

}  // namespace

void to_json(base::Json& j, const Item& item) {
  j = base::Json::object();
  j["title"] = item.Title;
  j["date"] = item.Date;
  j["url"] = item.URL;
  j["image"] = item.Image;
  j["text"] = item.Text;
  j["tag"] = item.Tag;
}

base::Result<std::vector<Item>> ItemsFromJson(const base::Json& v) {
  std::vector<Item> items;
  if (v.is_null()) return items;
  if (!v.is_array()) return base::Errorf("news list is not a JSON array");
  for (const auto& e : v) {
    if (!e.is_object()) return base::Errorf("news entry is not a JSON object");
    Item it;
    std::pair<const char*, std::string*> fields[] = {{"title", &it.Title}, {"date", &it.Date},
                                                     {"url", &it.URL},     {"image", &it.Image},
                                                     {"text", &it.Text},   {"tag", &it.Tag}};
    for (auto [key, out] : fields) {
      if (!base::ReadField(e, key, *out))
        return base::Errorf("news entry field {} is not a text", base::Quote(key));
    }
    items.push_back(std::move(it));
  }
  return items;
}

bool hasWord(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), patterns().word);
}

std::string cleanText(std::string_view fragment) {
  const Patterns& p = patterns();
  std::string s(fragment);
  RE2::GlobalReplace(&s, p.noise, "");
  RE2::GlobalReplace(&s, p.breaks, "\n");
  RE2::GlobalReplace(&s, p.tags, "");
  s = unescapeHTML(s);
  std::string plain;
  plain.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      plain += ' ';
      ++i;
    } else {
      plain += s[i];
    }
  }
  RE2::GlobalReplace(&plain, p.spaces, " ");

  std::string out;
  std::string_view rest = plain;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (hasWord(line)) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  RE2::GlobalReplace(&out, p.blankLines, "\n");
  return std::string(trimSpace(out));
}

std::string resolve(const std::string& base, std::string_view refText) {
  std::string ref(trimSpace(refText));
  if (ref.find('\0') != std::string::npos) return {};
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u) return {};
  bool haveBase =
      !base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  if (haveBase && (ref.empty() || ref[0] == '#')) {
    // An empty reference or a bare fragment keeps the base's path and query; libcurl
    // would take the base's folder instead, so spell out the absolute form.
    if (curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return {};
    ref = urlPart(u.get(), CURLUPART_URL) + ref;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = base::AsciiLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return {};
  return urlPart(u.get(), CURLUPART_URL);
}

base::Result<std::string> get(const base::Context& ctx, const Transport& transport,
                              const std::string& url) {
  net::Request request{url,
                       {{"User-Agent", std::string(userAgent)},
                        {"Accept", "text/html"},
                        {"Accept-Language", "ru-RU,ru;q=0.9"}}};
  auto statusError = [&](int status) { return base::Errorf("{}: HTTP {}", url, status); };
  std::string body;
  auto onHeaders = [&](const net::Response& r) {
    return r.status == 200 ? base::Error() : statusError(r.status);
  };
  auto onBody = [&](std::string_view piece) {
    body.append(piece.substr(0, static_cast<size_t>(maxBodyBytes) - body.size()));
    // Stop the transfer rather than drain a huge body we would throw away.
    return body.size() >= static_cast<size_t>(maxBodyBytes) ? errBodyFull : base::Error();
  };
  auto response = transport(ctx, request, onHeaders, onBody);
  if (!response.ok()) {
    if (base::Is(response.error(), errBodyFull)) return body;
    return response.error();
  }
  if (response->status != 200) return statusError(response->status);
  return body;
}

std::vector<Item> ParseList(std::string_view page, const std::string& base) {
  const Patterns& p = patterns();
  std::vector<Item> items;
  re2::StringPiece text(page.data(), page.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos < page.size() && p.anchor.Match(text, pos, page.size(), RE2::UNANCHORED, m, 3)) {
    pos = static_cast<size_t>(m[0].data() - page.data()) + m[0].size();
    re2::StringPiece attrs = m[1], inner = m[2], cls, href, title, date, src;
    if (!RE2::PartialMatch(attrs, p.cls, &cls) || !hasClassName(view(cls), "hnsi")) continue;
    if (!RE2::PartialMatch(attrs, p.href, &href) || !RE2::PartialMatch(inner, p.title, &title))
      continue;
    Item item;
    item.Title = cleanText(view(title));
    item.URL = resolve(base, view(href));
    if (RE2::PartialMatch(inner, p.date, &date)) item.Date = item.Tag = cleanText(view(date));
    if (RE2::PartialMatch(inner, p.imgSrc, &src))
      item.Image = resolve(base, unescapeHTML(view(src), /*inAttribute=*/true));
    items.push_back(std::move(item));
  }
  return items;
}

std::string ParseText(std::string_view page, int max) {
  re2::StringPiece m;
  if (!patterns().textArea.Match(re2::StringPiece(page.data(), page.size()), 0, page.size(),
                                 RE2::UNANCHORED, &m, 1))
    return {};
  std::string_view body = page.substr(static_cast<size_t>(m.data() - page.data()) + m.size());
  // The article runs to the end of its section; its own divs nest too freely to count.
  body = body.substr(0, body.find("</section>"));
  return Excerpt(cleanText(body), max);
}

std::string Excerpt(std::string_view text, int max) {
  if (max <= 0) return std::string(text);
  size_t end = 0;
  for (int chars = 0; end < text.size() && chars < max; ++chars) end += decodeAt(text, end).second;
  if (end >= text.size()) return std::string(text);
  std::string_view cut = text.substr(0, end);
  // A sentence end late enough reads better than an ellipsis; the half is measured in
  // bytes, so in two-byte scripts a mark must lie further on.
  size_t mark = cut.find_last_of(".!?");
  if (mark != std::string_view::npos && mark > cut.size() / 2)
    return std::string(cut.substr(0, mark + 1));
  size_t space = cut.find_last_of(" \n");
  if (space != std::string_view::npos && space > 0) cut = cut.substr(0, space);
  static constexpr std::string_view dash = "\xE2\x80\x94";  // "—"
  while (!cut.empty()) {
    if (std::string_view(" ,;:-").find(cut.back()) != std::string_view::npos) {
      cut.remove_suffix(1);
    } else if (base::HasSuffix(cut, dash)) {
      cut.remove_suffix(dash.size());
    } else {
      break;
    }
  }
  return std::string(cut) + "\xE2\x80\xA6";  // "…"
}

base::Result<std::vector<Item>> Fetch(const base::Context& ctx, const Transport& transport,
                                      const std::string& pageURL, int limit, int excerptLen) {
  CurlUrl page(curl_url(), &curl_url_cleanup);
  if (!page) return base::Errorf("parse {}: out of memory", base::Quote(pageURL));
  if (pageURL.find('\0') != std::string::npos)
    return base::Errorf("parse {}: NUL byte in address", base::Quote(pageURL));
  if (CURLUcode rc = curl_url_set(page.get(), CURLUPART_URL, pageURL.c_str(), 0); rc != CURLUE_OK)
    return base::Errorf("parse {}: {}", base::Quote(pageURL), curl_url_strerror(rc));
  auto body = get(ctx, transport, pageURL);
  if (!body.ok()) return body.error();
  std::vector<Item> items = ParseList(*body, urlPart(page.get(), CURLUPART_URL));
  if (items.empty()) return ErrNoEntries;
  if (limit > 0 && items.size() > static_cast<size_t>(limit)) items.resize(limit);

  std::vector<size_t> todo;
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].URL.empty()) todo.push_back(i);
  // Workers take entries in page order and each writes only its own entry's Text. An
  // article that can't be fetched keeps an empty text, so no worker ever fails, and only the
  // caller's context can end the pool early: the entries fetched so far are news all the
  // same, so its error is dropped. The list is read again only after every worker has joined.
  (void)base::ParallelFor(ctx, todo.size(), articleWorkers, [&](const base::Context& c, size_t k) {
    Item& item = items[todo[k]];
    auto article = get(c, transport, item.URL);
    if (article.ok()) {
      item.Text = ParseText(*article, excerptLen);
    }
    return base::Error();
  });
  return items;
}

}  // namespace news
