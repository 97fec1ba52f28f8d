// The system's proxy settings as the client reads them: the list and bypass forms the
// system writes, and the fixed proxy's decision per address.

#include "net/proxy.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// An entry named for the scheme comes first, then one without a name, then socks. For
// "https=b:2;any:8080" and http, the https entry does not apply and any:8080 is taken. The result
// is in the form curl accepts, with a scheme in front, and is empty when no entry fits.
TEST(ProxyFromList, PicksTheSchemesEntryThenACommonOneThenSocks) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"proxy.corp:3128", "https", "http://proxy.corp:3128"},
      {"http=a:1;https=b:2", "https", "http://b:2"},
      {"HTTP=a:1;https=b:2", "http", "http://a:1"},
      {"ftp=f:21;socks=s:1080", "https", "socks4://s:1080"},
      {"https=b:2;any:8080", "http", "http://any:8080"},
      {"first:1;second:2", "http", "http://first:1"},
      {"https=http://b:2", "https", "http://b:2"},
      {"https=", "https", ""},
      {"", "http", ""},
      {"ftp=f:21", "http", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFromList(c.list, c.scheme), c.want) << c.list << " for " << c.scheme;
  }
}

// A star stands for text but the dot after it must match, so "*.corp.example" covers
// cdn.corp.example and not corp.example itself. <local> means names without a dot, and an entry
// with a port matches that port only.
TEST(Bypassed, MatchesTheSystemsForms) {
  struct Case {
    const char* bypass;
    const char* host;
    int port;
    bool want;
  } cases[] = {
      {"<local>", "mirror", 80, true},
      {"<local>", "mirror.corp", 80, false},
      {"*.corp.example;10.*", "cdn.corp.example", 443, true},
      {"*.corp.example;10.*", "corp.example", 443, false},
      {"*.corp.example;10.*", "10.1.2.3", 80, true},
      {"*.CORP.example", "Cdn.corp.EXAMPLE", 80, true},
      {"mirror.test:8080", "mirror.test", 8080, true},
      {"mirror.test:8080", "mirror.test", 443, false},
      {"http://mirror.test", "mirror.test", 80, true},
      {"a.test, b.test c.test", "c.test", 80, true},
      {"", "mirror.test", 80, false},
      // The loopback goes direct unless the list says otherwise.
      {"", "127.0.0.1", 8080, true},
      {"", "localhost", 8080, true},
      {"", "::1", 8080, true},
      {"<-loopback>", "127.0.0.1", 8080, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bypassed(c.bypass, c.host, c.port), c.want)
        << "'" << c.bypass << "' for " << c.host << ":" << c.port;
  }
}

TEST(SystemProxy, FixedProxyForEveryAddressButTheBypassedOnes) {
  platform::SystemProxySettings s;
  s.proxy = "http=web:80;https=secure:443";
  s.bypass = "<local>;*.lan";
  SystemProxy p(s);
  const auto ctx = base::Context::Background();
  // The scheme picks the entry from the list: the same host goes through secure:443 for https and
  // web:80 for http.
  EXPECT_EQ(p.For(ctx, "https", "cdn.example", 443, "https://cdn.example/a"), "http://secure:443");
  EXPECT_EQ(p.For(ctx, "http", "cdn.example", 80, "http://cdn.example/a"), "http://web:80");
  // An empty result means a direct connection. nas.lan is bypassed by "*.lan", while nas, having
  // no dot, is bypassed by <local>.
  EXPECT_EQ(p.For(ctx, "https", "nas.lan", 443, "https://nas.lan/a"), "");
  EXPECT_EQ(p.For(ctx, "https", "nas", 443, "https://nas/a"), "");
}

}  // namespace
}  // namespace net
