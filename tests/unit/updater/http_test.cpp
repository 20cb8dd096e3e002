#include <gtest/gtest.h>

#include <map>
#include <string>

#include "check_fixture.hpp"
#include "platform/http.hpp"

namespace varnel {
namespace {

using Env = std::map<std::string, std::string>;

struct ProxyCase {
  const char* name;
  Env env;
  std::string proxy;
  std::string no_proxy;
};

TEST(ProxySettings, TakesTheFirstUsableVariableInTheFixedOrder) {
  const ProxyCase cases[] = {
      {"nothing set", {}, "", ""},
      {"all six",
       {{"ALL_PROXY", "http://a:1"},
        {"all_proxy", "http://b:1"},
        {"HTTPS_PROXY", "http://c:1"},
        {"https_proxy", "http://d:1"},
        {"HTTP_PROXY", "http://e:1"},
        {"http_proxy", "http://f:1"}},
       "http://a:1",
       ""},
      {"lower all before HTTPS",
       {{"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}},
       "http://b:1",
       ""},
      {"https before http",
       {{"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}},
       "http://d:1",
       ""},
      {"only http_proxy", {{"http_proxy", "f:3128"}}, "f:3128", ""},
      {"unusable ones passed over",
       {{"ALL_PROXY", "not a proxy"},
        {"all_proxy", ""},
        {"HTTPS_PROXY", "ftp://c:1"},
        {"https_proxy", "http://"},
        {"HTTP_PROXY", "socks5h://e:1080"}},
       "socks5h://e:1080",
       ""},
      {"NO_PROXY wins over no_proxy", {{"NO_PROXY", ""}, {"no_proxy", "x"}}, "", ""},
      {"no_proxy alone", {{"no_proxy", "a.example,127.0.0.1"}}, "", "a.example,127.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto settings =
        platform::proxy_settings([&](const char* name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(settings.proxy, c.proxy) << c.name;
    EXPECT_EQ(settings.no_proxy, c.no_proxy) << c.name;
  }
}

TEST(AddressWithoutCredentials, LeavesOutTheUserAndPasswordWhereverTheyStand) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host/files/none", "https://host/files/none"},
      {"https://user@host:8443/x?a=b@c#d@e", "https://host:8443/x?a=b@c#d@e"},
      {"http://:secret@127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"https://a@b:c%40d@host/", "https://host/"},
      {"HTTPS://user:secret@HOST", "HTTPS://HOST"},
      {"https:user:secret@host/x", "https:host/x"},
      {"https:\\\\user:secret@host\\x", "https:\\\\host\\x"},
      {" \thttps://user:secret@host/", " \thttps://host/"},
      {"ftp://user:secret@host/file", "ftp://host/file"},
      {"foo://user:secret@host/x", "foo://host/x"},
      {"https://user:secret@127.0.0.1:99999/x", "https://127.0.0.1:99999/x"},
      {"https://user:sec ret@ho st/x y", "https://ho st/x y"},
      // Nothing to leave out.
      {"https://host/files/a@b", "https://host/files/a@b"},
      {"https://host?x=@y", "https://host?x=@y"},
      {"mailto:user@host", "mailto:user@host"},
      {"not a url", "not a url"},
      {"user:secret@host", "user:secret@host"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(platform::address_without_credentials(address), shown) << address;
  }
}

class HttpTest : public UpdateCheckTest {};

TEST_F(HttpTest, TheLimitIsCountedOnTheReceivedBytesOfAChunkedBody) {
  const auto at_limit =
      platform::http_get({.url = host_.url("/stream/70000"), .body_limit = 70000});
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().find("too large"), std::string::npos) << at_limit.error();

  const auto below = platform::http_get({.url = host_.url("/stream/70000"), .body_limit = 70001});
  ASSERT_TRUE(below) << below.error();
  ASSERT_EQ(below->body.size(), 70000u);
  for (std::size_t i = 0; i < below->body.size(); i += 997) {
    ASSERT_EQ(static_cast<unsigned char>(below->body[i]), i % 251) << i;
  }
}

TEST_F(HttpTest, AStatusOf400OrMoreFailsNamingIt) {
  const auto response = platform::http_get({.url = host_.url("/nothing"), .body_limit = 100});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("HTTP status 404 Not Found"), std::string::npos)
      << response.error();
}

TEST_F(HttpTest, HttpsOnlyRefusesAPlainAddressBeforeConnecting) {
  // Nothing listens for plain http there; the refusal must come before any connection.
  const std::string plain = "http://" + host_.authority() + "/files/setup";
  const auto refused = platform::http_get({.url = plain, .body_limit = 100, .https_only = true});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("http"), std::string::npos);
  EXPECT_TRUE(host_.requests().empty());
}

class ProxyTest : public UpdateCheckTest {
 public:
  std::string connect_line() const { return "CONNECT " + host_.authority(); }
  testing::ConnectProxy proxy_;
};

TEST_F(ProxyTest, HttpsProxyCarriesBothRequests) {
  ScopedEnv env("HTTPS_PROXY", proxy_.address());
  offer("0.1.7");
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_EQ(proxy_.requests(), (std::vector<std::string>{connect_line(), connect_line()}));
}

TEST_F(ProxyTest, AnUnusableEarlierVariableIsPassedOver) {
  ScopedEnv all("ALL_PROXY", "::not a proxy::");
  ScopedEnv https("https_proxy", proxy_.address());
  offer("0.1.6");
  check_for_update(app_, true);
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_EQ(app_.dialogs()[0].text, "최신 버전입니다 (0.1.6).");
  EXPECT_EQ(proxy_.requests(), std::vector<std::string>{connect_line()});
}

TEST_F(ProxyTest, HostsInNoProxyAreReachedDirectly) {
  for (const char* list : {"127.0.0.1", "example.invalid, 127.0.0.1", "*"}) {
    SCOPED_TRACE(list);
    testing::FakeApp app;
    ScopedEnv env("HTTPS_PROXY", proxy_.address());
    ScopedEnv no("NO_PROXY", list);
    offer("0.1.6");
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    EXPECT_EQ(app.dialogs()[0].text, "최신 버전입니다 (0.1.6).");
  }
  {
    testing::FakeApp app;
    ScopedEnv env("HTTPS_PROXY", proxy_.address());
    ScopedEnv lower("no_proxy", "127.0.0.1");
    offer("0.1.6");
    check_for_update(app, true);
    EXPECT_EQ(app.dialogs()[0].text, "최신 버전입니다 (0.1.6).");
  }
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(host_.requests().size(), 4u);
}

}  // namespace
}  // namespace varnel
