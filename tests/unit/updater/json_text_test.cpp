#include "updater/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runner/lines.hpp"

namespace varnel {
namespace {

TEST(OverflowingNumbers, OnlyValidNumbersBeyondADoubleAreRewrittenInPlace) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"a":1e400})", R"({"a":0.0  })"},
      {R"([-1E+309,2])", R"([0.0    ,2])"},
      {"[1" + std::string(400, '0') + "]", "[0.0" + std::string(398, ' ') + "]"},
      {R"([1e99999999999999999999])", "[0.0" + std::string(19, ' ') + "]"},
      {"{\"x\":\n 9e999}", "{\"x\":\n 0.0  }"},
      // In range, too small, inside a string, or no number at all: left alone.
      {R"([1.7976931348623157e308, 1e-400, 0e999, 0.0e99999, -0])", std::nullopt},
      {R"(["1e400","\"1e400"])", std::nullopt},
      {R"([1e+, -e400, 1.e4])", std::nullopt},
      {R"({"a":"\\",1e400})", R"({"a":"\\",0.0  })"},
      {"", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    const auto got = without_overflowing_numbers(json);
    EXPECT_EQ(got, expected) << json.substr(0, 80);
    if (got) {
      EXPECT_EQ(got->size(), json.size());
    }
  }
}

TEST(ShortenedText, CutsAtCharactersAndMendsIllFormedBytes) {
  EXPECT_EQ(shortened("short", 60), "short");
  EXPECT_EQ(shortened(std::string(61, 'x'), 60), std::string(60, 'x') + "…");
  EXPECT_EQ(shortened(std::string(60, 'x'), 60), std::string(60, 'x'));
  // Korean syllables are one character each, three bytes: never cut in half.
  std::string korean;
  for (int i = 0; i < 10; ++i) korean += "업";
  EXPECT_EQ(shortened(korean, 4), "업업업업…");
  EXPECT_EQ(shortened("a\xFF"
                      "b\xE2\x82",
                      10),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A long text is not decoded past what is kept.
  const std::string huge(50'000'000, '\xFF');
  EXPECT_EQ(shortened(huge, 2), "\xEF\xBF\xBD\xEF\xBF\xBD…");
}

TEST(ReaderMessage, QuotesAShortPieceOfTheToken) {
  const std::string message =
      "parse error at line 1, column 9000001: syntax error while parsing "
      "value - invalid string: missing closing quote; last read: '\"" +
      std::string(9'000'000, 'a') + "'";
  const std::string got = reader_message(message);
  EXPECT_EQ(got,
            "parse error at line 1, column 9000001: syntax error while parsing value - invalid "
            "string: missing closing quote; last read: '\"" +
                std::string(59, 'a') + "…'");
  EXPECT_EQ(reader_message("syntax error; last read: '\xFF'"),
            "syntax error; last read: '\xEF\xBF\xBD'");
  EXPECT_EQ(reader_message("duplicate field `url` at line 3, column 5"),
            "duplicate field `url` at line 3, column 5");
  EXPECT_EQ(decode_utf8_lossy(reader_message(std::string(5000, '\xC3'))),
            reader_message(std::string(5000, '\xC3')));
}

TEST(ByteOrderMark, IsSeenOnlyAtTheStart) {
  EXPECT_TRUE(starts_with_byte_order_mark("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_byte_order_mark(" \xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_byte_order_mark("\xEF\xBB"));
}

}  // namespace
}  // namespace varnel
