// The client under Wine with the user's proxy settings in the registry, where the system
// keeps them: a fixed proxy with its bypass list, a configuration script, and a proxy
// variable that wins over both. The proxy is a fake host that answers requests in a
// proxy's form.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/fake_host.h"
#include "support/scoped_env.h"

namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValue[] = L"DefaultConnectionSettings";

// The system's own record of the settings: a header, then the proxy, the bypass list and
// the script's address, each with its length.
std::vector<BYTE> SettingsRecord(const std::string& proxy, const std::string& bypass,
                                 const std::string& script, bool detect) {
  constexpr uint32_t kDirect = 1, kProxy = 2, kScript = 4, kDetect = 8;
  uint32_t flags = kDirect | (proxy.empty() ? 0u : kProxy) | (script.empty() ? 0u : kScript) |
                   (detect ? kDetect : 0u);
  std::vector<BYTE> out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    word(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  word(0x46);
  word(1);
  word(flags);
  text(proxy);
  text(bypass);
  text(script);
  out.resize(out.size() + 32);
  return out;
}

// Sets the user's settings for one test and puts the previous ones back afterwards.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> old(size);
      RegQueryValueExW(key_, kValue, nullptr, nullptr, old.data(), &size);
      old_ = std::move(old);
    }
    proxy.Put("files/a.txt", "through the proxy");
    direct.Put("files/a.txt", "straight from the host");
  }
  void TearDown() override {
    if (old_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }

  void Set(const std::string& proxyList, const std::string& bypass, const std::string& script,
           bool detect = false) {
    auto record = SettingsRecord(proxyList, bypass, script, detect);
    ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, record.data(),
                             static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }

  std::string ProxyAddress() const {
    std::string b = proxy.base();  // "http://127.0.0.1:PORT/"
    return b.substr(7, b.size() - 8);
  }

  // The body of url through a new client (which reads the settings), or the error's text.
  static std::string Fetch(const std::string& url) {
    net::Client client;
    auto got = client.GetBody(base::Context::Background(), {url, {}}, 1 << 20);
    if (!got.ok()) return "error: " + got.error().text();
    return got->data;
  }

  test::FakeHost proxy;
  test::FakeHost direct;
  // Proxy variables of the machine running the tests must not decide for these.
  test::ScopedEnv noHttp{"http_proxy", nullptr}, noHttpUpper{"HTTP_PROXY", nullptr},
      noHttps{"https_proxy", nullptr}, noHttpsUpper{"HTTPS_PROXY", nullptr},
      noAll{"all_proxy", nullptr}, noAllUpper{"ALL_PROXY", nullptr};

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

TEST_F(SystemProxyTest, AFixedProxyCarriesEveryAddressButTheBypassedOnes) {
  Set(ProxyAddress(), "*.lan;<local>", "");
  EXPECT_EQ(Fetch("http://mirror.example/files/a.txt"), "through the proxy");
  auto seen = proxy.Requests("files/a.txt");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://mirror.example/files/a.txt");
  // Bypassed names go direct, so they must be looked up: these ones do not exist.
  for (const char* url : {"http://nas.lan/files/a.txt", "http://nas/files/a.txt"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(Fetch(url).find("no such host"), std::string::npos);
  }
  // The loopback never goes through the proxy.
  EXPECT_EQ(Fetch(direct.base() + "files/a.txt"), "straight from the host");
  EXPECT_EQ(proxy.Requests("files/a.txt").size(), 1u);
}

TEST_F(SystemProxyTest, AConfigurationScriptDecidesForEachAddress) {
  proxy.Put("proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  if (shExpMatch(host, '*.direct.example')) return 'DIRECT';\n"
            "  return 'PROXY " +
                ProxyAddress() + "';\n}\n");
  // A fixed proxy beside the script is not used while the script answers.
  Set("127.0.0.1:9", "", proxy.base() + "proxy.pac");
  EXPECT_EQ(Fetch("http://mirror.example/files/a.txt"), "through the proxy");
  EXPECT_EQ(proxy.Requests("files/a.txt").size(), 1u);
  EXPECT_NE(Fetch("http://cdn.direct.example/files/a.txt").find("no such host"), std::string::npos);
  EXPECT_EQ(proxy.Requests("files/a.txt").size(), 1u);
}

TEST_F(SystemProxyTest, AScriptThatCannotBeFetchedFallsBackOnTheFixedProxy) {
  Set(ProxyAddress(), "", direct.base() + "missing.pac");
  EXPECT_EQ(Fetch("http://mirror.example/files/a.txt"), "through the proxy");
}

TEST_F(SystemProxyTest, AProxyVariableWinsOverTheSystemsSettings) {
  test::FakeHost other;
  other.Put("files/a.txt", "through the variable's proxy");
  Set(ProxyAddress(), "", "");
  test::ScopedEnv variable("HTTP_PROXY", other.base().c_str());
  EXPECT_EQ(Fetch("http://mirror.example/files/a.txt"), "through the variable's proxy");
  EXPECT_TRUE(proxy.Requests("files/a.txt").empty());
}

}  // namespace
