#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "updater/version.hpp"

namespace varnel {
namespace {

using List = std::vector<std::uint64_t>;

struct ReadCase {
  std::string text;
  List expected;
};

TEST(ParseVersion, ReadsEachDotSeparatedPartOnItsOwn) {
  const ReadCase cases[] = {
      {"0.1.6", {0, 1, 6}},
      {"", {0}},
      {".", {0, 0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {"v1.2", {0, 2}},
      {" 1.2", {0, 2}},
      {"1.2 ", {1, 0}},
      {"1.2\n", {1, 0}},
      {"+3.4", {3, 4}},
      {"+3.+4", {3, 4}},
      {"+", {0}},
      {"-", {0}},
      {"++3", {0}},
      {"-3.4", {0, 4}},
      {"+-3", {0}},
      {"1.2.3-beta", {1, 2, 0}},
      {"1.0.0+build.5", {1, 0, 0, 5}},
      {"007.010", {7, 10}},
      {"000000000000000000001", {1}},
      {"18446744073709551615", {18446744073709551615u}},
      {"18446744073709551616", {0}},
      {"99999999999999999999.1", {0, 1}},
      {"00000000000000000000000018446744073709551615", {18446744073709551615u}},
      {"1.\xEF\xBC\x92.3", {1, 0, 3}},  // a full-width digit two
      {"1.\x01", {1, 0}},
      {"1.2.3.4.5.6.7.8", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
  }
}

struct CompareCase {
  std::string candidate;
  std::string running;
  bool newer;
};

TEST(VersionNewer, IsTheLexicographicOrderOfTheLists) {
  const CompareCase cases[] = {
      {"0.1.7", "0.1.6", true},
      {"0.1.10", "0.1.9", true},
      {"0.2", "0.1.6", true},
      {"0.1.6", "0.1.6", false},
      {"0.1.6.0", "0.1.6", true},
      {"0.1.6", "0.1.6.0", false},
      {"1.0", "1", true},
      {"1", "1.0", false},
      {"v2.0", "1.0", false},
      {"1.x", "1.0", false},
      {"", "0", false},
      {"0.1.6-rc1", "0.1.6", false},
      {"0.1.5", "0.1.6", false},
      {"18446744073709551615", "18446744073709551614", true},
      {"18446744073709551616", "1", false},
      {"2", "10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_newer(c.candidate, c.running), c.newer)
        << '"' << c.candidate << "\" against \"" << c.running << '"';
  }
}

}  // namespace
}  // namespace varnel
