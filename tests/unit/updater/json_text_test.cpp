/*
 * Tests the strict JSON reader `read_json`, the manifest reader `parse_release`, the status line
 * reader `read_status_line`, and the text helpers that shorten and mend what an error quotes. Most
 * tests compare whole error strings, so any change to wording, line, column or quoted text shows
 * up at once. `AnyValue` is an event sink that takes every value and records its kind, so the
 * reader's own verdict can be checked apart from any manifest rules. The cases cover numbers
 * beyond a double's range, NUL and control bytes, work that stays linear in the input, and quotes
 * cut at character boundaries.
 */
#include "updater/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runner/lines.hpp"
#include "updater/release.hpp"

namespace varnel {
namespace {

// Takes every value and says nothing against any.
struct AnyValue final : JsonEvents {
  // Each value reports its kind here, and that includes the opening of an array. Returning
  // std::nullopt raises no objection, so the reading goes on.
  std::optional<std::string> value(JsonKind kind, const JsonString*) override {
    kinds.push_back(kind);
    return std::nullopt;
  }
  // Keys and container ends are taken without being recorded.
  std::optional<std::string> key(const JsonString&) override { return std::nullopt; }
  std::optional<std::string> end(JsonKind) override { return std::nullopt; }
  std::vector<JsonKind> kinds;
};

// Success becomes "accepted" and failure becomes the reader's message, so each case below is a
// single string comparison.
std::string read_any(const std::string& json) {
  AnyValue events;
  const auto read = read_json(json, events);
  return read ? "accepted" : read.error();
}

// A number of any size reads as a number where a value may stand, and what the number's grammar
// leaves over is the next token; an error after one quotes the document's own text.
TEST(StrictReader, ANumberOfAnySizeIsOneNumberToken) {
  // The number's grammar takes as much as it can. In "[1e4001e4]" the exponent swallows "4001", so
  // the leftover 'e' sits at column 8 and the quote is '1e4001e'. In "[1e400x]" the 'x' sits at
  // column 7.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1e400})", "accepted"},
      {R"([-1E+309,2])", "accepted"},
      {"[1" + std::string(400, '0') + "]", "accepted"},
      {R"([1e99999999999999999999])", "accepted"},
      {"{\"x\":\n 9e999}", "accepted"},
      {" 1e400 ", "accepted"},
      {"[\t1e400\r\n,\n1e400]", "accepted"},
      {R"([1.7976931348623157e308, 1e-400, 0e999, 0.0e99999, -0])", "accepted"},
      {R"(["1e400","\"1e400",":1e400"])", "accepted"},
      {R"({"a":"\\","b":1e400})", "accepted"},
      {R"([1e400x])",
       "parse error at line 1, column 7: syntax error while parsing array - invalid literal; "
       "last read: '1e400x'; expected ']'"},
      {R"([1e400.5])",
       "parse error at line 1, column 7: syntax error while parsing array - invalid literal; "
       "last read: '1e400.'; expected ']'"},
      {R"([1e400e5])",
       "parse error at line 1, column 7: syntax error while parsing array - invalid literal; "
       "last read: '1e400e'; expected ']'"},
      {R"([1e4001e4])",
       "parse error at line 1, column 8: syntax error while parsing array - invalid literal; "
       "last read: '1e4001e'; expected ']'"},
      {R"([1e400"s"])",
       "parse error at line 1, column 9: syntax error while parsing array - unexpected string "
       "literal; expected ']'"},
      {R"([1e+])",
       "parse error at line 1, column 5: syntax error while parsing value - invalid number; "
       "expected digit after exponent sign; last read: '1e+]'"},
      {R"([-e400])",
       "parse error at line 1, column 3: syntax error while parsing value - invalid number; "
       "expected digit after '-'; last read: '-e'"},
      {R"([1.e4])",
       "parse error at line 1, column 4: syntax error while parsing value - invalid number; "
       "expected digit after '.'; last read: '1.e'"},
      {R"([--1e400])",
       "parse error at line 1, column 3: syntax error while parsing value - invalid number; "
       "expected digit after '-'; last read: '--'"},
      {R"([5-1e400])",
       "parse error at line 1, column 8: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
      {R"([01e400])",
       "parse error at line 1, column 7: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
      {R"([1e400--1e400])",
       "parse error at line 1, column 8: syntax error while parsing array - invalid number; "
       "expected digit after '-'; last read: '--'; expected ']'"},
      {"\"unterminated 1e400",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '\"unterminated 1e400'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& [json, expected] : cases) {
    // Only the first 80 bytes are printed, which keeps the 400-digit case readable on failure.
    EXPECT_EQ(read_any(json), expected) << json.substr(0, 80);
  }
  // Integers that 64 bits hold are integers; any other number is a floating-point one.
  AnyValue events;
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer, while one more
  // becomes floating. -9223372036854775808 is the smallest signed value, and one below it becomes
  // floating. An exponent or a fraction makes a number floating even when its value is whole, as
  // 1e2 shows.
  ASSERT_TRUE(
      read_json("[18446744073709551615,18446744073709551616,-9223372036854775808,"
                "-9223372036854775809,-0,0.5,1e2," +
                    std::string(30, '9') + "]",
                events));
  using K = JsonKind;
  // The leading array kind shows that opening a container is reported through `value`.
  EXPECT_EQ(events.kinds,
            (std::vector<K>{K::array, K::integer, K::floating, K::integer, K::floating, K::integer,
                            K::floating, K::floating, K::floating}));
}

// Both strict readers against what a strict JSON reader says of the same text, with a number
// beyond a double's range as a skipped member (a manifest and a status line around it).
TEST(StrictReaders, ANumberBeyondADoubleIsSkippedOnlyWhereItStandsWhole) {
  // Each member is placed as the value of "x" in a manifest and in a status line. The flag says
  // whether both readers must accept it.
  const std::pair<std::string, bool> members[] = {
      {"1e400", true},
      {"[1e400,-1E+309]", true},
      {"[1e400 ,\n -2e999\t]", true},
      {R"({"n":1e400,"m":[1e400]})", true},
      {R"(["a\"",1e400,"\\",1e400])", true},
      {R"(["]1e400,--1e400"])", true},
      {"[1e400,1e-400,-0]", true},
      // The merged forms, with and without a genuine 1e400 before them.
      {"[1e400,--1e400]", false},
      {"[--1e400]", false},
      {"[1e400,5-1e400]", false},
      {"[5-1e400]", false},
      {"[1e400-1e400]", false},
      {"[1e400x]", false},
      {"[1e400.5]", false},
      {"[1e400e5]", false},
      {"[01e400]", false},
      {"[1e400 1e400]", false},
      {"[1e400,]", false},
      {"[1.e400]", false},
      {"[+1e400]", false},
  };
  for (const auto& [member, valid] : members) {
    SCOPED_TRACE(member);
    // "x" comes first, so a refusal stops the reading before the three required fields are seen.
    const std::string manifest =
        R"({"x":)" + member + R"(,"version":"0.1.7","url":"u","sha256":"s"})";
    const auto release = parse_release(manifest);
    EXPECT_EQ(release.ok(), valid) << (release ? "" : release.error());
    if (release) {
      EXPECT_EQ(release->version, "0.1.7");
    } else {
      // A refusal always carries a position, even when the member merges a genuine 1e400 with a
      // faulty token.
      EXPECT_NE(release.error().find("line 1, column "), std::string::npos) << release.error();
    }
    // Here the member comes last, after the fields a status line needs.
    const std::string status = R"({"state":"pairing","code":"C1","x":)" + member + "}";
    const auto line = read_status_line(status);
    EXPECT_EQ(line.has_value(), valid);
    if (line) {
      EXPECT_EQ(line->code, "C1");
    }
  }
  // Where the merged form is refused: at the second minus, as without the genuine number.
  EXPECT_EQ(
      parse_release(R"({"x":[1e400,--1e400],"version":"0.1.7","url":"u","sha256":"s"})").error(),
      parse_release(R"({"x":[1.000,--1e400],"version":"0.1.7","url":"u","sha256":"s"})").error());
}

// A NUL byte is refused whether it comes before, inside or after the document.
TEST(StrictReaders, ANulByteAnywhereIsRefusedWithItsLineAndColumn) {
  using namespace std::string_literals;
  const std::string manifest = R"({"version":"0.1.7","url":"u","sha256":"s"})";
  const std::string status = R"({"state":"pairing","code":"C1"})";
  struct Case {
    std::string manifest;
    std::string status;
    std::string position;  // where the manifest reader places the NUL
  };
  const Case cases[] = {
      {manifest + "\0garbage"s, status + "\0garbage"s, "line 1, column 43"},
      {manifest + "\0"s, status + "\0"s, "line 1, column 43"},
      {manifest + "\n \0"s, status + "\n \0"s, "line 2, column 2"},
      {"\0"s + manifest, "\0"s + status, "line 1, column 1"},
      {R"({"version":)" + "\0"s + manifest.substr(11), R"({"state":)" + "\0"s + status.substr(9),
       "line 1, column 12"},
      {R"({"version":"0.1)" + "\0"s + manifest.substr(15),
       R"({"state":"pai)" + "\0"s + status.substr(13), "line 1, column 16"},
      {"[\"0.1.7\",\n\"u\",\"s\"]\0"s, "[\"pairing\",\n\"C1\"]\0"s, "line 2, column 9"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL bytes, so the trace shows them.
    SCOPED_TRACE(::testing::PrintToString(c.manifest));
    const auto release = parse_release(c.manifest);
    ASSERT_FALSE(release);
    // The trailing colon pins the whole column number, so "column 4" cannot match inside "column
    // 43".
    EXPECT_NE(release.error().find(c.position + ":"), std::string::npos) << release.error();
    // The status reader gives only a yes or no, so only its refusal is checked.
    EXPECT_FALSE(read_status_line(c.status));
  }
  // Between tokens it reads as any other control character would; in a string the library names
  // it itself.
  EXPECT_EQ(parse_release("[\"0.1.7\",\0]"s).error(),
            "parse error at line 1, column 10: syntax error while parsing value - invalid "
            "literal; last read: '\"0.1.7\",<U+0000>'");
  // The \x01 is reported at column 2, before the reading reaches the NUL.
  EXPECT_EQ(parse_release("[\x01,\0]"s).error(),
            "parse error at line 1, column 2: syntax error while parsing value - invalid "
            "literal; last read: '[<U+0001>'");
  EXPECT_EQ(parse_release("[\"0.1\0\"]"s).error(),
            "parse error at line 1, column 6: syntax error while parsing value - invalid string: "
            "control character U+0000 (NUL) must be escaped to \\u0000; last read: "
            "'\"0.1<U+0000>'");
  EXPECT_EQ(parse_release(manifest + "\0garbage"s).error(),
            "parse error at line 1, column 43: syntax error while parsing value - invalid "
            "literal; last read: '\"s\"}<U+0000>'; expected end of input'");
  EXPECT_EQ(parse_release(manifest + "\x01"s).error(),
            "parse error at line 1, column 43: syntax error while parsing value - invalid "
            "literal; last read: '\"s\"}<U+0001>'; expected end of input'");
}

// A run of digits that ends in "." or a bare "e" once made the reading start again from every
// digit: the work counted for eight times the input must be about eight times the work.
TEST(StrictReader, TakesWorkLinearInTheInput) {
  // The document holds n copies of `run` in the "b" array, then a stray "." before "]". The fault
  // therefore comes only after the whole run has been read.
  const auto form = [](const std::string& run, std::size_t n) {
    std::string json = R"({"a":1e400,"b":[)";
    for (std::size_t i = 0; i < n; ++i) json += run;
    return json + R"(.],"version":"0.1.7","url":"u","sha256":"s"})";
  };
  for (const std::string run : {"1", "1e", "1-", "1.", "-", " ", "\"a\",", "[", "\"\\u0041"}) {
    SCOPED_TRACE(run);
    std::size_t small = 0, large = 0;
    const std::string few = form(run, 10'000);
    const std::string many = form(run, 80'000);
    // Only the work count in the third argument matters, so both results are discarded and the
    // sink is shared.
    AnyValue events;
    (void)read_json(few, events, &small);
    (void)read_json(many, events, &large);
    // At most three units of counted work per input byte.
    EXPECT_LE(small, 3 * few.size());
    EXPECT_LE(large, 3 * many.size());
    // Eight times the input must give less than 8.5 times the work. A restart from every digit
    // would grow about as the square of the input.
    EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 8.5);
  }
}

// A quote shows the document as it stands: a number beyond a double as written, the text
// "<U+0001>" inside a string as that text, a NUL byte after it as <U+0000>.
TEST(StrictReaders, AnErrorQuotesOnlyTheDocumentsOwnText) {
  using namespace std::string_literals;
  // In the third case, `["1","u","<U+0001>"` is 19 bytes, and with 60 spaces after it the NUL
  // falls at column 80. The quote starts at the 10-character string token and is cut at 60
  // characters, 10 plus 50 spaces, followed by "…".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"x":1e400x,"version":"0.1.7","url":"u","sha256":"s"})",
       "parse error at line 1, column 11: syntax error while parsing object - invalid literal; "
       "last read: '1e400x'; expected '}'"},
      {R"({"version":"0.1.7","url":"u","sha256":"s","n":-1E+309 .5})",
       "parse error at line 1, column 55: syntax error while parsing object - invalid literal; "
       "last read: '-1E+309 .'; expected '}'"},
      {R"(["1","u","<U+0001>")" + std::string(60, ' ') + "\0]"s,
       "parse error at line 1, column 80: syntax error while parsing array - invalid literal; "
       "last read: '\"<U+0001>\"" +
           std::string(50, ' ') + "…'"},
      {R"(["<U+0001>",)" + "\0]"s,
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal; "
       "last read: '\"<U+0001>\",<U+0000>'"},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(parse_release(json).error(), message);
    // The same text as the value of "x" makes the status line reader refuse too.
    EXPECT_FALSE(read_status_line(R"({"state":"s","x":)" + json + "}"));
  }
}

TEST(ShortenedText, CutsAtCharactersAndMendsIllFormedBytes) {
  EXPECT_EQ(shortened("short", 60), "short");
  // A text one character over the limit keeps 60 characters and gains "…". A text exactly at the
  // limit is returned unchanged.
  EXPECT_EQ(shortened(std::string(61, 'x'), 60), std::string(60, 'x') + "…");
  EXPECT_EQ(shortened(std::string(60, 'x'), 60), std::string(60, 'x'));
  // Korean syllables are one character each, three bytes: never cut in half.
  std::string korean;
  for (int i = 0; i < 10; ++i) korean += "업";
  // The limit counts characters, not bytes, so four syllables are 12 bytes.
  EXPECT_EQ(shortened(korean, 4), "업업업업…");
  // A lone \xFF and the incomplete sequence \xE2\x82 each become U+FFFD, which is EF BF BD.
  EXPECT_EQ(shortened("a\xFF"
                      "b\xE2\x82",
                      10),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A long text is not decoded past what is kept.
  const std::string huge(50'000'000, '\xFF');
  // Each kept \xFF becomes one U+FFFD, followed by the ellipsis.
  EXPECT_EQ(shortened(huge, 2), "\xEF\xBF\xBD\xEF\xBF\xBD…");
}

TEST(ReaderMessage, QuotesAShortPieceOfTheToken) {
  const std::string message =
      "parse error at line 1, column 9000001: syntax error while parsing "
      "value - invalid string: missing closing quote; last read: '\"" +
      std::string(9'000'000, 'a') + "'";
  // The quoted piece is cut to 60 characters, the opening quote plus 59 letters, while the rest of
  // the message stays whole.
  const std::string got = reader_message(message);
  EXPECT_EQ(got,
            "parse error at line 1, column 9000001: syntax error while parsing value - invalid "
            "string: missing closing quote; last read: '\"" +
                std::string(59, 'a') + "…'");
  // An ill-formed byte inside a quote is mended to U+FFFD.
  EXPECT_EQ(reader_message("syntax error; last read: '\xFF'"),
            "syntax error; last read: '\xEF\xBF\xBD'");
  // A message with no "last read" quote passes through as it is.
  EXPECT_EQ(reader_message("duplicate field `url` at line 3, column 5"),
            "duplicate field `url` at line 3, column 5");
  // The output is already well-formed UTF-8, even for 5000 lone lead bytes, so decoding it lossily
  // again changes nothing.
  EXPECT_EQ(decode_utf8_lossy(reader_message(std::string(5000, '\xC3'))),
            reader_message(std::string(5000, '\xC3')));
}

// Only the full three-byte mark at offset 0 counts. One after a space, or a two-byte prefix of it,
// does not.
TEST(ByteOrderMark, IsSeenOnlyAtTheStart) {
  EXPECT_TRUE(starts_with_byte_order_mark("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_byte_order_mark(" \xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_byte_order_mark("\xEF\xBB"));
}

}  // namespace
}  // namespace varnel
