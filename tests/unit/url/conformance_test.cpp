// The browser conformance cases for address parsing and domain conversion, run against our
// parser. Every case must match, except the few listed below with their reason; those are checked
// to still differ, so the list cannot silently go stale.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "url/url.hpp"

namespace varnel::url {
namespace {

using nlohmann::json;

json load(const std::string& name) {
  const std::string path = std::string(VARNEL_SOURCE_DIR) + "/tests/data/wpt-url/" + name;
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path;
    return json::array();
  }
  return json::parse(file);
}

// Why a case is expected to differ from the data.
enum class Known {
  // Unicode 15.1 changed the IDNA mapping of these code points; the system's ICU has the
  // Unicode 15.0 tables.
  kUnicode15_1,
  // This copy of the data is older than the Standard's check of "xn--" labels, and lets invalid
  // Punycode through unchanged. The Standard (and the current data) rejects these names, so
  // they must come out as failures here.
  kUncheckedPunycode,
};

// Domains, each run through domain_to_ascii() and as the host of "https://{domain}/x".
const std::map<std::string, Known>& idna_known_failures() {
  static const std::map<std::string, Known> list = {
      {"\u04c0.com", Known::kUnicode15_1},         // U+04C0 CYRILLIC LETTER PALOCHKA, now mapped
      {"\U0002f868.com", Known::kUnicode15_1},     // a CJK compatibility ideograph, now mapped
      {"\u2183.com", Known::kUnicode15_1},         // U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED
      {"look\u180eout.net", Known::kUnicode15_1},  // U+180E MONGOLIAN VOWEL SEPARATOR, now ignored
      {"look\u206bout.net", Known::kUnicode15_1},  // U+206B ACTIVATE SYMMETRIC SWAPPING, same
      {"\u1e9e.com", Known::kUnicode15_1},         // capital sharp s now maps to U+00DF, not "ss"
      {"\u1e9e.foo.com", Known::kUnicode15_1},
      {"xn--a", Known::kUncheckedPunycode},  // decodes to a control character
      {"xn--a.xn--zca", Known::kUncheckedPunycode},
      {"xn--ls8h=", Known::kUncheckedPunycode},  // not Punycode at all
      {"xn--0.com", Known::kUncheckedPunycode},
      {"xn--zn7c.com", Known::kUncheckedPunycode},     // U+FFFD, which is disallowed
      {"xn--1ug.example", Known::kUncheckedPunycode},  // a lone U+200D ZERO WIDTH JOINER
      {"xn--a-yoc", Known::kUncheckedPunycode},        // breaks the Bidi rule
  };
  return list;
}

// URL cases (input, base or "") whose host is such a name.
const std::map<std::pair<std::string, std::string>, Known>& url_known_failures() {
  static const std::map<std::pair<std::string, std::string>, Known> list = {
      {{"http://a.b.c.xn--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"http://a.b.c.XN--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"http://a.b.c.Xn--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"http://10.0.0.xn--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"http://10.0.0.XN--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"http://10.0.0.xN--pokxncvks", ""}, Known::kUncheckedPunycode},
      {{"https://xn--/", ""}, Known::kUncheckedPunycode},  // an empty Punycode label
      {{"file://xn--/p", ""}, Known::kUncheckedPunycode},
  };
  return list;
}

std::string describe(const json& c) {
  std::ostringstream out;
  out << "input " << c["input"].dump();
  if (c.contains("base")) out << " base " << c["base"].dump();
  return out.str();
}

// Compares one parse against the expected components; returns the mismatches as text.
std::string check_url_case(const json& c) {
  const std::string input = c["input"];
  ParseResult base;
  const Url* base_url = nullptr;
  if (c.contains("base") && !c["base"].is_null()) {
    base = parse(c["base"].get<std::string>());
    if (base) base_url = &*base;
  }
  const bool base_ok = base_url != nullptr || !c.contains("base") || c["base"].is_null();
  const ParseResult got = base_ok ? parse(input, base_url) : ParseResult{};
  std::ostringstream diff;
  if (c.value("failure", false)) {
    if (got) diff << "expected failure, got " << got->href();
    return diff.str();
  }
  if (!got) return "unexpected failure: " + got.error;
  const std::pair<const char*, std::string> fields[] = {
      {"href", got->href()},         {"protocol", got->protocol()}, {"username", got->username()},
      {"password", got->password()}, {"host", got->host()},         {"hostname", got->hostname()},
      {"port", got->port()},         {"pathname", got->pathname()}, {"search", got->search()},
      {"hash", got->hash()},         {"origin", got->origin()},
  };
  for (const auto& [name, value] : fields) {
    if (!c.contains(name)) continue;
    const std::string expected = c[name];
    if (value != expected)
      diff << name << ": got " << json(value).dump() << " want " << json(expected).dump() << "; ";
  }
  return diff.str();
}

TEST(UrlConformance, UrlTestData) {
  const json cases = load("urltestdata.json");
  int run = 0, known = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;  // comments
    ++run;
    const std::string mismatch = check_url_case(c);
    const std::string base =
        c.contains("base") && c["base"].is_string() ? c["base"].get<std::string>() : "";
    const auto listed = url_known_failures().find({c["input"].get<std::string>(), base});
    if (listed != url_known_failures().end()) {
      ++known;
      EXPECT_FALSE(mismatch.empty())
          << describe(c) << " now passes: drop it from the known failures";
      if (listed->second == Known::kUncheckedPunycode) {
        EXPECT_EQ(mismatch.rfind("unexpected failure", 0), 0u)
            << describe(c) << " must be rejected: " << mismatch;
      }
      continue;
    }
    EXPECT_TRUE(mismatch.empty()) << describe(c) << ": " << mismatch;
  }
  EXPECT_GT(run, 800);
  EXPECT_EQ(known, static_cast<int>(url_known_failures().size()));
}

TEST(UrlConformance, DomainToAscii) {
  const json cases = load("toascii.json");
  int run = 0, known = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    ++run;
    const std::string input = c["input"];
    const bool should_fail = c["output"].is_null();
    const std::string expected = should_fail ? "" : c["output"].get<std::string>();

    std::ostringstream diff;
    const auto direct = domain_to_ascii(input);
    if (should_fail && direct) diff << "domain_to_ascii gave " << json(*direct).dump() << "; ";
    if (!should_fail && direct != expected) {
      diff << "domain_to_ascii gave " << (direct ? json(*direct).dump() : "failure") << "; ";
    }
    // The same domain as the host of an address, as a page would hand it over.
    const ParseResult parsed = parse("https://" + input + "/x");
    if (should_fail && parsed) diff << "address parsed as " << parsed->href() << "; ";
    if (!should_fail) {
      if (!parsed) {
        diff << "address rejected: " << parsed.error << "; ";
      } else if (parsed->host() != expected || parsed->hostname() != expected) {
        diff << "address host " << json(parsed->host()).dump() << "; ";
      }
    }
    const auto listed = idna_known_failures().find(input);
    if (listed != idna_known_failures().end()) {
      ++known;
      EXPECT_FALSE(diff.str().empty())
          << json(input).dump() << " now passes: drop it from the known failures";
      if (listed->second == Known::kUncheckedPunycode) {
        EXPECT_FALSE(direct.has_value()) << json(input).dump() << " must be rejected";
        EXPECT_FALSE(parsed) << json(input).dump() << " must be rejected as a host";
      }
      continue;
    }
    EXPECT_TRUE(diff.str().empty())
        << "input " << json(input).dump() << " want "
        << (should_fail ? "failure" : json(expected).dump()) << ": " << diff.str();
  }
  EXPECT_GT(run, 80);
  EXPECT_EQ(known, static_cast<int>(idna_known_failures().size()));
}

}  // namespace
}  // namespace varnel::url
