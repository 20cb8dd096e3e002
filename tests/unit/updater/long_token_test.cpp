// The manifest reader on documents with long strings and long runs of white space: the same
// verdict and the same message as the JSON library gives when it reads them whole, without
// copying what it does not quote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runner/lines.hpp"
#include "support/json_verdicts.hpp"
#include "updater/json_text.hpp"
#include "updater/release.hpp"

namespace {

// The largest single allocation and the bytes allocated in all made by a thread while its
// `t_watching` is set.
thread_local bool t_watching = false;
std::size_t g_largest = 0;
std::size_t g_total = 0;

}  // namespace

// Counted here, then taken from malloc like the default; GCC cannot see that the pairs match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (t_watching) {
    g_largest = std::max(g_largest, size);
    g_total += size;
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace varnel {
namespace {

using namespace std::string_literals;

// The library's own message for the whole document, as the reader shortens it.
std::string library_message(const std::string& json) {
  return testing::library_verdict(json);
}

// Whether the byte at `at` stands inside a string token, reading the text from its start.
bool inside_string(const std::string& json, std::size_t at) {
  bool inside = false;
  for (std::size_t i = 0; i < at; ++i) {
    if (inside && json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      inside = !inside;
    }
  }
  return inside;
}

std::string times(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

constexpr std::size_t kLong = 100'000;
const std::string kUrl = R"({"version":"1","url":")";
const std::string kWhole = R"({"version":"1","url":"u","sha256":"s")";

TEST(LongTokens, AFailingReadingGivesTheLibrarysOwnMessage) {
  const std::string a = std::string(kLong, 'a');
  const std::string documents[] = {
      kUrl + a,
      kUrl + a + "\x01zz\"}",
      kUrl + a + "\\x",
      kUrl + a + "\\u12G4\"}",
      kUrl + a + "\\ud800x",
      kUrl + a + "\\udc00",
      kUrl + a + "\\ud800\\u0041",
      kUrl + a + "\xFF",
      kUrl + a + "\xE1\x80z",
      kUrl + a + "\xED\xA0\x80",
      kUrl + a + "\n\"}",
      kUrl + a + "\0\"}"s,
      kUrl + times("\xC3\xA9", kLong),
      kUrl + times("\xF0\x9F\x98\x80", kLong) + "\x01",
      kUrl + times("\\n", kLong),
      kUrl + times("\\u0041", kLong) + "\\u004",
      kUrl + times("\\ud83d\\ude00", kLong) + "\\",
      kUrl + "ab\\ud800" + a + "\\udc00\"}",
      kUrl + a + "\\ud800" + std::string(kLong, 'b'),
      kUrl + a + "\\t" + a + "\\" + a,
      "{\"" + std::string(kLong, 'k'),
      "{\"" + std::string(kLong, 'k') + "\" 1}",
      R"({"x":")" + a + R"(" "version":"1"})",
      kWhole + R"(,"x":")" + a + "\"} x",
      kWhole + "}" + std::string(kLong, ' ') + "x",
      kWhole + "}" + std::string(kLong, '\n') + "x",
      times("\r\n", kLong) + "x",
      times(" \t", kLong) + "[" + times("\n ", kLong) + "tru",
      "{\n\"version\":\"1\",\n\"url\":\"" + a + "\x02",
      R"(["1","u",")" + a + "\"" + std::string(kLong, ' ') + ",]",
  };
  for (const auto& json : documents) {
    SCOPED_TRACE(::testing::PrintToString(json.substr(0, 60)) + " … " +
                 ::testing::PrintToString(json.substr(json.size() - 12)));
    const auto release = parse_release(json);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), library_message(json));
  }
}

// Strings made of pieces the reader takes or refuses, in long runs and short, in any order.
TEST(LongTokens, AnyStringGetsTheLibrarysOwnVerdictAndMessage) {
  const std::string pieces[] = {
      "a",
      "\\n",
      "\\u0041",
      "\\ud800",
      "\\udc00",
      "\\ud83d\\ude00",
      "\xC3\xA9",
      "\xE1",
      "\x80",
      "\xF4\x90",
      "\x01",
      "\\",
      "\\x",
      "\n",
      "\0"s,
      "\"",
      " ",
      "\t",
      "\\u00",
      "\xED\xA0\x80",
      "\xF0\x9F\x98\x80",
  };
  std::mt19937 random(20240501);
  for (int round = 0; round < 3000; ++round) {
    std::string json = kUrl;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % std::size(pieces)];
      json += times(piece, random() % 3 == 0 ? 200 + random() % 400 : 1 + random() % 3);
    }
    // A NUL between tokens is the one place where the reader says more than the library.
    if (const auto nul = json.find('\0'); nul != std::string::npos && !inside_string(json, nul)) {
      continue;
    }
    SCOPED_TRACE(::testing::PrintToString(json.substr(kUrl.size(), 80)));
    const auto release = parse_release(json);
    ASSERT_FALSE(release);
    ASSERT_EQ(release.error(), library_message(json));
  }
}

TEST(LongTokens, TheReadersOwnErrorsStandWhereTheyWould) {
  const std::string a = std::string(kLong, 'a');
  // A second `url` on the line of the long string, at the same place less the string's length.
  const std::string near = R"({"x":"a","url":"u","url":"v"})";
  const std::string far = R"({"x":")" + a + R"(","url":"u","url":"v"})";
  EXPECT_EQ(parse_release(near).error(), "duplicate field `url` at line 1, column 24");
  EXPECT_EQ(parse_release(far).error(),
            "duplicate field `url` at line 1, column " + std::to_string(24 + kLong - 1));
  // On a later line, the same column as without the long string.
  for (const std::string& padding : {"a"s, a, "\xC3\xA9"s + a, std::string(kLong, ' ')}) {
    EXPECT_EQ(parse_release("{\"x\":\"" + padding + "\",\n\"version\":1}").error(),
              "invalid type: integer, expected a string at line 2, column 12");
  }
  EXPECT_EQ(parse_release("[\"1\"," + std::string(kLong, ' ') + "\n\"u\"]").error(),
            "invalid length 2, expected struct Release with 3 elements at line 2, column 4");
}

TEST(LongTokens, AnAcceptedDocumentKeepsItsLongValuesWhole) {
  const std::string raw = times("\xC3\xA9", kLong) + "\\n\\u0041\\ud83d\\ude00" +
                          std::string(kLong, 'x') + "\\\"" + times("\\/", kLong);
  const std::string decoded = times("\xC3\xA9", kLong) + "\nA\xF0\x9F\x98\x80" +
                              std::string(kLong, 'x') + "\"" + times("/", kLong);
  const std::string json = std::string(kLong, '\n') + R"({"skipped":")" + std::string(kLong, 's') +
                           R"(",")" + std::string(kLong, 'k') + R"(":1,"version":"0.1.7","url":")" +
                           raw + R"(","sha256":")" + std::string(kLong, 'f') + "\"}" +
                           std::string(kLong, ' ');
  const auto release = parse_release(json);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.1.7");
  EXPECT_EQ(release->url, decoded);
  EXPECT_EQ(release->sha256, std::string(kLong, 'f'));
}

// What a failing reading allocates while it runs.
struct Cost {
  std::size_t largest = 0;
  std::size_t total = 0;
};

template <class Read>
Cost cost_of(Read&& read) {
  g_largest = 0;
  g_total = 0;
  t_watching = true;
  read();
  t_watching = false;
  return {g_largest, g_total};
}

// The library copied the token it stopped at into its error several times over; a document
// refused in or after a long token must cost no more than what the error quotes, and a long
// value before the fault is not decoded.
TEST(LongTokens, AFailingReadingCopiesNoMoreThanItQuotes) {
  const std::string huge =
      R"({"version":"0.1.7","sha256":"x","url":")" + std::string(9'000'000, 'a');
  const std::string digits(10 * 1024 * 1024, '7');
  const std::string cases[] = {
      huge,
      huge + "\x01",
      huge + "\"}" + std::string(9'000'000, ' ') + "x",
      huge + "\"}\0"s,
      digits + "x",
      R"({"version":"0.1.7","url":"u","sha256":"s","n":)" + digits + "x}",
      R"({"version":"0.1.7","url":"u","sha256":"s","n":-)" + digits + ".}",
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json.substr(0, 60));
    Result<Release> release = fail("not read");
    const Cost cost = cost_of([&] { release = parse_release(json); });
    ASSERT_FALSE(release);
    EXPECT_LT(cost.largest, 16'384u) << release.error();
    EXPECT_LT(cost.total, 65'536u) << release.error();
  }
}

// A bad runner line of 50 MB is refused at the cost of a short line.
TEST(LongTokens, ARefusedStatusLineCopiesNothingOfIt) {
  constexpr std::size_t kLine = 50'000'000;
  const auto forms = {
      +[](std::string& line) { line = R"({"state":")" + std::string(kLine, 'a'); },
      +[](std::string& line) { line = R"({"state":")" + std::string(kLine, 'a') + "\"} x"; },
      +[](std::string& line) {
        line = R"({"state":"pairing","n":)" + std::string(kLine, '1') + "x}";
      },
      +[](std::string& line) { line = R"(["pairing",")" + std::string(kLine, 'c') + "\",3]"; },
  };
  for (const auto form : forms) {
    std::string line;
    form(line);
    SCOPED_TRACE(line.substr(0, 30));
    std::optional<StatusLine> status;
    const Cost cost = cost_of([&] { status = read_status_line(line); });
    EXPECT_FALSE(status);
    EXPECT_LT(cost.total, 65'536u);
  }
}

// Lines and columns are those of reading the whole text, long runs before the fault or not.
TEST(LongTokens, AnErrorStandsWhereReadingTheWholeTextPutsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["1","u",")" + std::string(300, 'a') + "\\u12x" + std::string(100, 'b') + "\"]",
       "line 1, column 315"},
      {"{\"a\"" + std::string(1000, '\n') + "1\n}", "line 1001, column 0"},
      {"{\"a\"" + times(" \n", 1000) + "1 }", "line 1001, column 1"},
      {"[\"" + std::string(kLong, 'a') + "\"," + std::string(kLong, '\n') + "1e\n]",
       "line 100002, column 0"},
      {std::string(kLong, '\n') + "[\"" + times("\\u0041", kLong) + "\\u00",
       "line 100001, column 600007"},
  };
  for (const auto& [json, position] : cases) {
    SCOPED_TRACE(::testing::PrintToString(json.substr(0, 40)));
    const auto release = parse_release(json);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), library_message(json));
    EXPECT_NE(release.error().find("at " + position + ":"), std::string::npos) << release.error();
  }
}

// Documents made of random tokens, and valid ones with one byte changed, read with every value
// taken: the verdict and the message are the library's own, wherever the reading stops.
TEST(LongTokens, GeneratedDocumentsGetTheLibrarysOwnVerdictAndMessage) {
  const std::string pieces[] = {
      "{",
      "}",
      "[",
      "]",
      ":",
      ",",
      " ",
      "\n",
      "\t",
      "\r",
      "\r\n",
      R"("k")",
      R"("a\"b")",
      R"("\u00e9\ud83d\ude00")",
      "\"\xC3\xA9\"",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "fals",
      "0",
      "-0",
      "12",
      "-3.25",
      "1e5",
      "2E-7",
      "0.5e+3",
      "18446744073709551616",
      "-",
      "1.",
      "1e",
      "1e+",
      "01",
      ".5",
      "x",
      "\x01",
      "\"\xFF\"",
      "\"abc",
      "\"\\u12",
      "\"\\ud800\"",
      "\"\\q\"",
      "\xEF",
      "\xEF\xBB",
      "/",
      "'",
      "\"\t\"",
  };
  std::mt19937 random(20261216);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int compared = 0;
  for (int round = 0; round < 40'000; ++round) {
    std::string json;
    if (round % 2 == 0) {
      const std::size_t count = 1 + pick(12);
      for (std::size_t i = 0; i < count; ++i) json += pieces[pick(std::size(pieces))];
    } else {
      json = R"({"version":"0.1.7","list":[1,-2.5e3,true,null,{"a":[]}],"u":"\u0041\n"})";
      const std::size_t at = pick(json.size());
      switch (pick(3)) {
        case 0:
          json.erase(at, 1);
          break;
        case 1:
          json.insert(at, pieces[pick(std::size(pieces))]);
          break;
        default:
          json[at] = "{}[]:,\" x1-.e\n\x01\x80"[pick(16)];
          break;
      }
    }
    const std::string expected = library_message(json);
    if (!testing::library_is_the_measure(json, expected)) continue;
    SCOPED_TRACE(::testing::PrintToString(json));
    ASSERT_EQ(testing::own_verdict(json), expected);
    ++compared;
  }
  EXPECT_GT(compared, 30'000);
}

}  // namespace
}  // namespace varnel
