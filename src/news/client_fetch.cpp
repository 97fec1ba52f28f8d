// Fetch over net::Client, kept apart so that code using only the parsers or a transport of
// its own does not pull in the HTTP client.

#include <memory>

#include "news/scraper.h"

namespace news {

base::Result<std::vector<Item>> Fetch(const base::Context& ctx, net::Client* client,
                                      const std::string& pageURL, int limit, int excerptLen) {
  if (client != nullptr) {
    Transport transport = [client](const base::Context& c, const net::Request& r,
                                   const net::HeadersHook& h,
                                   const net::BodySink& b) { return client->Get(c, r, h, b); };
    return Fetch(ctx, transport, pageURL, limit, excerptLen);
  }
  // Our own client has no overall time limit of its own, so every request gets one here:
  // a site that trickles its page must not hold the news past the caller's patience.
  net::Client own;
  Transport transport = [&own](const base::Context& c, const net::Request& r,
                               const net::HeadersHook& h, const net::BodySink& b) {
    auto limited = base::WithTimeout(c, ownClientTimeout);
    return own.Get(limited.ctx, r, h, b);
  };
  return Fetch(ctx, transport, pageURL, limit, excerptLen);
}

}  // namespace news
