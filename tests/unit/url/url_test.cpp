// What the rest of the program relies on beyond the conformance data: the error texts a user can
// see, the addresses the program builds itself, and how ill-formed UTF-8 is read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace varnel::url {
namespace {

struct Rejection {
  std::string_view input;
  std::string_view error;
};

TEST(UrlErrors, CommonRejectionsNameTheirCause) {
  const Rejection cases[] = {
      {"", "relative URL without a base"},
      {"hub.varnel.app/path", "relative URL without a base"},
      {"1http://example.com", "invalid URL scheme"},
      {"http://a:99999", "invalid port number"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:80x/", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a b/", "invalid host character"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"http://", "empty host"},
      {"http://%C2%AD/", "empty host"},  // a soft hyphen alone maps to nothing
      {"http://:80/", "empty host"},
      {"http://user:pass@/", "invalid credentials"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse(c.input);
    EXPECT_FALSE(r) << c.input;
    EXPECT_EQ(r.error, c.error) << c.input;
  }
}

TEST(UrlErrors, RelativeAgainstOpaqueBaseIsRejected) {
  const ParseResult base = parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  const ParseResult r = parse("other", &*base);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "relative URL with a base that cannot have one");
  // A fragment alone still works there.
  const ParseResult frag = parse("#top", &*base);
  ASSERT_TRUE(frag) << frag.error;
  EXPECT_EQ(frag->href(), "mailto:someone@example.com#top");
}

TEST(UrlProgramAddresses, HubGetsItsRootPath) {
  const ParseResult r = parse("https://hub.varnel.app");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->href(), "https://hub.varnel.app/");
  EXPECT_EQ(r->origin(), "https://hub.varnel.app");
  EXPECT_EQ(r->pathname(), "/");
  EXPECT_EQ(r->port(), "");
  EXPECT_FALSE(r->port_number());
}

TEST(UrlProgramAddresses, LocalPageRoundTrips) {
  const std::string text = "http://varnel.localhost/index.html?stay=1";
  const ParseResult r = parse(text);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->href(), text);
  EXPECT_EQ(r->scheme(), "http");
  EXPECT_EQ(r->protocol(), "http:");
  EXPECT_EQ(r->hostname(), "varnel.localhost");
  EXPECT_EQ(r->pathname(), "/index.html");
  EXPECT_EQ(r->search(), "?stay=1");
  EXPECT_EQ(r->hash(), "");
  const ParseResult again = parse(r->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(UrlProgramAddresses, ComponentsSurviveCopiesAndResolution) {
  ParseResult base = parse("HTTP://User:Pw@Example.COM:8080/a/b/c?q#f");
  ASSERT_TRUE(base) << base.error;
  const Url copy = *base;
  base = parse("about:blank");  // the copy must not point into the old value
  EXPECT_EQ(copy.href(), "http://User:Pw@example.com:8080/a/b/c?q#f");
  EXPECT_EQ(copy.username(), "User");
  EXPECT_EQ(copy.password(), "Pw");
  EXPECT_EQ(copy.host(), "example.com:8080");
  EXPECT_EQ(copy.port_number(), 8080);
  const ParseResult rel = parse("../d?x#y", &copy);
  ASSERT_TRUE(rel) << rel.error;
  EXPECT_EQ(rel->href(), "http://User:Pw@example.com:8080/a/d?x#y");
}

struct Repair {
  std::string_view input;
  std::string_view href;
};

// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed sequence, before tabs and
// newlines are dropped, so a newline cannot glue two halves of a character together.
TEST(UrlUtf8, IllFormedBytesBecomeReplacementCharacters) {
  const Repair cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/a\xC3", "http://h/a%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
      {"http://h/\xF0\x9F\x98", "http://h/%EF%BF%BD"},                    // truncated 4-byte
      {"http://h/\xC3\n\xA9", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
      {"http://h/?\xFF#\xFE", "http://h/?%EF%BF%BD#%EF%BF%BD"},
      {"http://\xFF@h/", "http://%EF%BF%BD@h/"},
      {"sc:\xFF", "sc:%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse(c.input);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->href(), c.href);
  }
  // In a domain it cannot be converted, raw or percent-encoded.
  EXPECT_FALSE(parse("http://\xFF.com/"));
  EXPECT_FALSE(parse("http://%FF.com/"));
}

struct Conversion {
  std::string domain;
  std::optional<std::string> ascii;  // nothing: rejected
};

// Names where IDNA2008 and the browsers' UTS #46 rules disagree, and the Punycode labels of
// ASCII names, which must decode to a valid label.
TEST(UrlDomain, ConvertsLikeBrowsers) {
  const std::string long_label(60, 'a');
  const std::string long_ascii = "xn--" + long_label + "-99e";  // 68 octets
  const Conversion cases[] = {
      {"\u00a1", "xn--7a"},   // symbols IDNA2008 disallows
      {"\u2615", "xn--53h"},  // HOT BEVERAGE
      {long_label + "\u00e4", long_ascii},
      {long_ascii, long_ascii},
      {"a\u3002B", "a.b"},  // ideographic full stop
      {"ab--\u00e4", "xn--ab---ooa"},
      {"xn--ab---ooa", "xn--ab---ooa"},
      {"XN--ZCA.Example", "xn--zca.example"},
      {"xn--zca.xn--a", std::nullopt},  // invalid Punycode
      {"xn--", std::nullopt},
      {"xn--xn---ooa", std::nullopt},  // decodes to "xn--\u00e4", another Punycode label
      {"\u05d0.0a", std::nullopt},     // a right-to-left name with a label the Bidi rule rejects
      {"\u200d.example", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string& domain = c.domain;
    const auto ascii = domain_to_ascii(domain);
    const ParseResult parsed = parse("https://" + domain + "/");
    if (!c.ascii) {
      EXPECT_FALSE(ascii) << domain << " gave " << *ascii;
      EXPECT_FALSE(parsed) << domain;
      EXPECT_EQ(parsed.error, "invalid international domain name") << domain;
      continue;
    }
    EXPECT_EQ(ascii, *c.ascii) << domain;
    ASSERT_TRUE(parsed) << domain << ": " << parsed.error;
    EXPECT_EQ(parsed->hostname(), *c.ascii);
  }
}

TEST(UrlDomain, StrictModeAddsHostnameRules) {
  EXPECT_EQ(domain_to_ascii("A_b.Com"), "a_b.com");
  EXPECT_FALSE(domain_to_ascii("a_b.com", true));
  EXPECT_EQ(domain_to_ascii("Example.com", true), "example.com");
  EXPECT_EQ(domain_to_ascii("b\xC3\xBC"
                            "cher.de",
                            true),
            "xn--bcher-kva.de");
  const std::string long_label(64, 'a');
  EXPECT_EQ(domain_to_ascii(long_label), long_label);
  EXPECT_FALSE(domain_to_ascii(long_label, true));
  EXPECT_FALSE(domain_to_ascii(long_label + "\u00e4", true));
  EXPECT_EQ(domain_to_ascii("a..b"), "a..b");
  EXPECT_FALSE(domain_to_ascii("a..b", true));
  EXPECT_EQ(domain_to_ascii("\u2260"), "xn--1ch");  // NOT EQUAL TO holds '=' once decomposed
  EXPECT_FALSE(domain_to_ascii("\u2260", true));
  EXPECT_FALSE(domain_to_ascii(""));
}

}  // namespace
}  // namespace varnel::url
