// libFuzzer target for the parsers that read untrusted pages. Besides crashes it watches
// time: any input the fuzzer reports as slow points at a pattern or loop that stopped
// being linear. Built only with clang (see CMakeLists.txt in this folder).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "news/html_entities.h"
#include "news/scraper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  auto items = news::ParseList(page, "https://ashfen.example/news/");
  for (const auto& item : items) (void)news::Excerpt(item.Title, 7);
  (void)news::ParseText(page, 420);
  (void)news::cleanText(page);
  (void)news::unescapeHTML(page, /*inAttribute=*/true);
  (void)news::resolve("https://ashfen.example/news/", page);
  return 0;
}
