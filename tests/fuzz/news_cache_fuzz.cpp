// news-cache.json (and the host's news.json, read the same way): any document gives items
// or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "news/scraper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return 0;
  auto items = news::ItemsFromJson(*doc);
  if (items.ok()) (void)base::EncodeJson(base::Json(*items));
  return 0;
}
