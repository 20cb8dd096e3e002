// The browser conformance cases for address parsing and domain conversion, run against our
// parser. Every case must match, except the few listed below that libidn2's IDNA tables decide
// differently; those are checked to still differ, so the list cannot silently go stale.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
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

// Domains whose conversion libidn2 settles differently from the browsers, with the reason.
// Each is run through domain_to_ascii() and as the host of "https://{domain}/x".
const std::set<std::string>& idna_known_failures() {
  static const std::set<std::string> list = {
      // IDNA2008 disallows symbols and historic characters that UTS #46 keeps valid.
      "a\u2020--",                                                              // U+2020 DAGGER
      "-\u2020",                                                                // U+2020 DAGGER
      "x01234567890123456789012345678901234567890123456789012345678901\u2020",  // same, long
      "www.lookout\u2027net",  // U+2027 HYPHENATION POINT
      "\u2665.net",            // U+2665 BLACK HEART SUIT
      "\u04c0.com",            // U+04C0 CYRILLIC LETTER PALOCHKA
      "\U0002f868.com",        // U+2F868, a CJK compatibility ideograph
      "\u2183.com",            // U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED
      // libidn2's mapping table predates later Unicode versions: these are ignored now.
      "look\u180eout.net",  // U+180E MONGOLIAN VOWEL SEPARATOR
      "look\u206bout.net",  // U+206B ACTIVATE SYMMETRIC SWAPPING
      // ... and capital sharp s now maps to U+00DF, not "ss".
      "\u1e9e.com",
      "\u1e9e.foo.com",
  };
  return list;
}

// URL cases that fail only because their host is one of the domains above.
const std::set<std::pair<std::string, std::string>>& url_known_failures() {
  static const std::set<std::pair<std::string, std::string>> list = {
      // U+2603 SNOWMAN: valid under UTS #46, disallowed by IDNA2008.
      {"ftp://%e2%98%83", ""},
      {"https://%e2%98%83", ""},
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
    if (url_known_failures().count({c["input"].get<std::string>(), base})) {
      ++known;
      EXPECT_FALSE(mismatch.empty())
          << describe(c) << " now passes: drop it from the known failures";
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
    if (idna_known_failures().count(input)) {
      ++known;
      EXPECT_FALSE(diff.str().empty())
          << json(input).dump() << " now passes: drop it from the known failures";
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
