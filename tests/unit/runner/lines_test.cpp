// The runner's output protocol and log rules, as pure functions.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "runner/lines.hpp"

namespace varnel {
namespace {

#define FFFD "\xEF\xBF\xBD"

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string line;
};

TEST(DecodeLine, DecodesAndTrims) {
  const std::vector<DecodeCase> cases = {
      {"CR LF", "abc\r\n", "abc"},
      {"leading blanks stay", "  abc\n", "  abc"},
      {"inner CR stays", "a\rb\n", "a\rb"},
      {"blanks only", "   \n", ""},
      {"bare LF", "\n", ""},
      {"FF FE", "\xFF\xFE\n", FFFD FFFD},
      {"tail without LF", "tail", "tail"},
      {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"highest surrogate lead kept apart", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"overlong two bytes", "\xC0\xAF", FFFD FFFD},
      {"overlong three bytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"F5", "a\xF5z", "a" FFFD "z"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"truncated at the end", "x\xE2\x82", "x" FFFD},
      {"truncated before LF", "x\xE2\x82\n", "x" FFFD},
      {"replacement then blanks", "a\xFF  \n", "a" FFFD},
      {"every White_Space character",
       "a\t\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\n",
       "a"},
      {"zero width space is not white space", "a\xE2\x80\x8B\n", "a\xE2\x80\x8B"},
      {"Mongolian vowel separator is not white space", "a\xE1\xA0\x8E", "a\xE1\xA0\x8E"},
      {"leading ideographic space stays",
       "\xE3\x80\x80"
       "a\n",
       "\xE3\x80\x80"
       "a"},
      {"NUL stays", std::string("a\0b\n", 4), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_line(c.bytes), c.line) << c.name;
  }
}

TEST(ClassifyLine, TellsTheThreeKinds) {
  struct Case {
    std::string bytes;
    LineKind kind;
  };
  const std::vector<Case> cases = {
      {"@@varnel-update\n", LineKind::update_trigger},
      {"@@varnel-update   \n", LineKind::update_trigger},
      {"@@varnel-update\r\n", LineKind::update_trigger},
      {" @@varnel-update\n", LineKind::plain},
      {"@@varnel-update now\n", LineKind::plain},
      {"@@VARNEL-UPDATE\n", LineKind::plain},
      {"@@varnel-updates\n", LineKind::plain},
      {"@@varnel\n", LineKind::plain},
      {"@@varnel \n", LineKind::plain},  // the blank is trimmed
      {"@@varnel {}\n", LineKind::status},
      {"@@varnel x\n", LineKind::status},
      {"@@Varnel {}\n", LineKind::plain},
      {"\n", LineKind::plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_line(decode_line(c.bytes)), c.kind) << c.bytes;
  }
}

struct StatusCase {
  const char* json;
  std::optional<StatusLine> expected;
};

TEST(ReadStatusLine, AcceptsOnlyTheTwoForms) {
  auto line = [](std::string state, std::optional<std::string> code = std::nullopt) {
    return std::optional<StatusLine>(StatusLine{std::move(state), std::move(code)});
  };
  const std::optional<StatusLine> none;
  const std::vector<StatusCase> cases = {
      {R"({"state":"connected"})", line("connected")},
      {R"(["pairing","ABC-123"])", line("pairing", "ABC-123")},
      {R"({"state":"pairing","code":null})", line("pairing")},
      {R"({"code":"7","state":"pairing"})", line("pairing", "7")},
      {R"( {"state":"connected"})", line("connected")},
      {" \t\r\n{\"state\":\"a\"} \t\r\n", line("a")},
      {R"({"state":""})", line("")},
      {R"(["a",null])", line("a")},
      {R"({"state":"\u0070airing \ud83d\ude00","code":"\"q\"\n"})",
       line("pairing \xF0\x9F\x98\x80", "\"q\"\n")},
      {R"({"state":"connected","extra":{"deep":[1,[2,{"x":null}],"s",true,-1.5e3]}})",
       line("connected")},
      {R"({"extra":{"state":1,"state":2,"code":3},"state":"ok"})", line("ok")},
      {R"({"state":"a","other":1,"other":2})", line("a")},
      {R"({"code":"1"})", none},
      {R"({"state":1})", none},
      {R"({"state":null})", none},
      {R"({"state":["a"]})", none},
      {R"({"state":"a","state":"b"})", none},
      {R"({"state":"a","code":"1","code":"2"})", none},
      {R"({"state":"a","code":null,"code":null})", none},
      {R"({"state":"a","code":5})", none},
      {R"({"state":"a","code":{}})", none},
      {R"(["pairing"])", none},
      {R"(["a","b","c"])", none},
      {R"(["a",null,null])", none},
      {R"([])", none},
      {R"([null,"x"])", none},
      {R"(["a",["x"]])", none},
      {R"({"state":"a"} x)", none},
      {R"({"state":"a"}{"state":"b"})", none},
      {R"({"state":"a"} // note)", none},
      {"\f{\"state\":\"a\"}", none},
      {R"({"state":"a",})", none},
      {R"({"state":"a","extra":[1,2,]})", none},
      {R"({"state":"\ud800"})", none},
      {R"("state")", none},
      {"null", none},
      {"", none},
      {"{", none},
      // A byte-order mark is no JSON white space, here as anywhere.
      {"\xEF\xBB\xBF{\"state\":\"a\"}", none},
      {" \xEF\xBB\xBF{\"state\":\"a\"}", none},
      // Numbers beyond a double's range are valid JSON: skipped like any other value.
      {R"({"state":"a","n":1e400})", line("a")},
      {R"({"n":[-1E+999, 1e-400, 123456789e300],"state":"a","m":{"x":9e99999999999}})", line("a")},
      {R"({"state":1e400})", none},
      {R"(["a",1e400])", none},
      {R"(["a",null,1e400])", none},
      {R"({"state":"1e400","x":01e400})", none},
      {R"({"state":"a","n":1e400} x)", none},
  };
  for (const auto& c : cases) {
    auto got = read_status_line(c.json);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->state, c.expected->state) << c.json;
    EXPECT_EQ(got->code, c.expected->code) << c.json;
  }
}

std::deque<std::string> numbered(std::size_t count) {
  std::deque<std::string> log;
  for (std::size_t i = 0; i < count; ++i) log.push_back("e" + std::to_string(i));
  return log;
}

TEST(InMemoryLog, RunnerLinesKeepFortyEntries) {
  struct Case {
    std::size_t before;
    std::size_t after;
    const char* first_after;
  };
  const std::vector<Case> cases = {
      {0, 1, "new"}, {39, 40, "e0"}, {40, 40, "e1"}, {41, 41, "e1"}, {199, 199, "e1"},
  };
  for (const auto& c : cases) {
    auto log = numbered(c.before);
    append_runner_line(log, "new");
    EXPECT_EQ(log.size(), c.after) << c.before;
    EXPECT_EQ(log.front(), c.first_after) << c.before;
    EXPECT_EQ(log.back(), "new") << c.before;
  }
}

TEST(InMemoryLog, OneProgramMessageAmongFortyOneEntriesStaysAtFortyOne) {
  auto log = numbered(40);
  append_program_message(log, "runner exited (Some(1))");
  ASSERT_EQ(log.size(), 41u);
  append_runner_line(log, "line");
  EXPECT_EQ(log.size(), 41u);
  EXPECT_EQ(log.front(), "e1");
  EXPECT_EQ(log[39], "runner exited (Some(1))");
}

TEST(InMemoryLog, ProgramMessagesGrowTheLogUpToTheBound) {
  struct Case {
    std::size_t before;
    std::size_t after;
    const char* first_after;
  };
  const std::vector<Case> cases = {
      {0, 1, "msg"}, {40, 41, "e0"}, {199, 200, "e0"}, {200, 200, "e1"}, {250, 200, "e51"},
  };
  for (const auto& c : cases) {
    auto log = numbered(c.before);
    append_program_message(log, "msg");
    EXPECT_EQ(log.size(), c.after) << c.before;
    EXPECT_EQ(log.front(), c.first_after) << c.before;
    EXPECT_EQ(log.back(), "msg") << c.before;
  }
}

TEST(WorkingDirectory, EveryLeadingVerbatimPrefixIsRemoved) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Program Files\Varnel\resources)", R"(C:\Program Files\Varnel\resources)"},
      {R"(\\?\\\?\C:\x)", R"(C:\x)"},
      {R"(\\?\\\?\\\?\)", ""},
      {"/opt/varnel/resources", "/opt/varnel/resources"},
      {R"(C:\a\\?\b)", R"(C:\a\\?\b)"},
      {R"(\\?)", R"(\\?)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefixes(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace varnel
