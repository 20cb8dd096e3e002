// spawn_runner, kill_runner, the readers and the watcher, with the fixture runner under node.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/lines.hpp"
#include "runner_test_support.hpp"
#include "shell/main_window.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// The UTF-8 byte order mark. desktop.log is expected to start with it when the file is new or was
// emptied, and not when an existing file, even an empty one, is appended to.
const std::string kBom = "\xEF\xBB\xBF";

// The one navigation target expected when pairing begins or node is not found.
std::string status_page() {
  return status_page_url(false).href();
}

// One start: pair goes to spawn_runner, hub becomes VARNEL_HUB, and argv is what the runner must
// receive.
struct StartCase {
  const char* name;
  bool pair;
  std::string hub;
  std::vector<std::string> argv;
};
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class RunnerStart : public RunnerTest, public ::testing::WithParamInterface<StartCase> {};

// VARNEL_STATUS_LINES is set to 0 here and must arrive as 1 with a single entry, so the start
// overrides it rather than adding a duplicate. VARNEL_FIXTURE_PROBE shows that the rest of the
// environment is inherited.
TEST_P(RunnerStart, CommandLineEnvironmentAndWorkingDirectory) {
  const auto& c = GetParam();
  ScopedEnv hub("VARNEL_HUB", c.hub);
  ScopedEnv replaced("VARNEL_STATUS_LINES", "0");
  ScopedEnv inherited("VARNEL_FIXTURE_PROBE", "inherited");
  auto generation = app.runner().generation->load();

  // The generation, state and child handle checked next are already set when spawn_runner returns,
  // without waiting for the child.
  spawn_runner(app, c.pair);

  EXPECT_EQ(app.runner().generation->load(), generation + 1);
  auto now = state();
  EXPECT_EQ(now.status, "starting");
  EXPECT_EQ(now.hub, c.hub);
  EXPECT_FALSE(now.code.has_value());
  EXPECT_TRUE(child_stored());

  ASSERT_TRUE(wait_for_records(1));
  auto record = records().at(0);
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), c.argv);
  EXPECT_EQ(record["cwd"], resources().string());
  EXPECT_EQ(record["env"]["VARNEL_STATUS_LINES"], "1");
  EXPECT_EQ(record["status_lines_entries"], 1);
  EXPECT_EQ(record["env"]["VARNEL_APP_VERSION"], app.context().package.version.text());
  EXPECT_EQ(record["env"]["VARNEL_FIXTURE_PROBE"], "inherited");
}

// The last two cases show the hub goes through as one unparsed argument. An empty hub stays an
// empty argument, and the "--pair" inside it is not the flag, which only pair adds at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerStart,
    ::testing::Values(StartCase{"plain",
                                false,
                                "https://hub.example.test/",
                                {"runner.mjs", "--hub", "https://hub.example.test/"}},
                      StartCase{"pairing",
                                true,
                                "https://hub.example.test/",
                                {"runner.mjs", "--hub", "https://hub.example.test/", "--pair"}},
                      StartCase{"empty_hub", false, "", {"runner.mjs", "--hub", ""}},
                      StartCase{"hub_is_not_parsed",
                                true,
                                "not a url --pair",
                                {"runner.mjs", "--hub", "not a url --pair", "--pair"}}),
    [](const auto& info) { return std::string(info.param.name); });

using RunnerOutput = RunnerTest;

TEST_F(RunnerOutput, LinesAreDecodedLoggedAndKept) {
  const std::string long_line(20000, 'x');  // spans several reads
  // Each raw line tests one decoding rule: CR before LF goes, a CR inside stays, white space alone
  // becomes an empty line, each stray byte becomes U+FFFD, and trailing Unicode spaces go while
  // leading ones stay. The @@ lines differ from the triggers in case, spacing or extra words, so
  // they are kept as text.
  behave({{out("abc\r\n"
               "  abc\n"
               "a\rb\n"
               "   \n"
               "\xFF\xFE\n" +
               long_line +
               "\n"
               "@@varnel\n"
               "@@varnel \n"
               "@@VARNEL-UPDATE\n"
               " @@varnel-update\n"
               "@@varnel-update now\n"
               "@@varnel {\"code\":\"1\"}\n"
               "\t\xC2\xA0"
               "end\xE3\x80\x80\xE2\x80\xA9\n"
               "last\n"),
           err("tail"),
           {{"close_err", true}},
           hang()}});
  spawn_runner(app, false);

  // There are thirteen lines here; the JSON status line is read rather than kept, and "tail" from
  // stderr makes the fourteenth entry.
  const std::vector<std::string> stdout_lines = {"abc",
                                                 "  abc",
                                                 "a\rb",
                                                 "",
                                                 "\xEF\xBF\xBD\xEF\xBF\xBD",
                                                 long_line,
                                                 "@@varnel",
                                                 "@@varnel",
                                                 "@@VARNEL-UPDATE",
                                                 " @@varnel-update",
                                                 "@@varnel-update now",
                                                 "\t\xC2\xA0"
                                                 "end",
                                                 "last"};
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.log.size() == 14; }))
      << state().log.size();
  // The two streams are read by two threads: "tail" may come anywhere between the others.
  auto kept = state().log;
  std::vector<std::string> log(kept.begin(), kept.end());
  auto tail = std::find(log.begin(), log.end(), "tail");
  ASSERT_NE(tail, log.end());
  log.erase(tail);
  EXPECT_EQ(log, stdout_lines);
  EXPECT_EQ(state().status, "starting") << "an unreadable status line changes nothing";

  // desktop.log holds every line, the unreadable status line too, each with one LF.
  std::string file = read_file(desktop_log());
  // desktop.log gets the decoded lines too. "tail" is cut out wherever the interleaving put it,
  // and the status line is expected where it was printed, after "@@varnel-update now".
  std::string tail_record = "tail\n";
  auto at = file.find(tail_record);
  ASSERT_NE(at, std::string::npos);
  file.erase(at, tail_record.size());
  std::string expected = kBom;
  for (const auto& line : stdout_lines) {
    expected += line + "\n";
    if (line == "@@varnel-update now") expected += "@@varnel {\"code\":\"1\"}\n";
  }
  EXPECT_EQ(file, expected);
}

// Thousands of lines in a few large writes, in both streams at once: reads end inside lines,
// and lines that go to desktop.log as they are sit next to lines that need decoding.
TEST_F(RunnerOutput, ManyMixedLinesReachDesktopLogWholeAndInOrderPerStream) {
  // Runs of 150 lines take turns: ASCII only (read buffers that may be written as they are,
  // or not, for a line's trailing white space), then all kinds, UTF-8 and stray bytes too.
  auto raw_line = [](char stream, int i) {
    std::string line = std::string(1, stream) + std::to_string(i);
    const bool ascii_run = (i / 150) % 2 == 0;
    const int kind = i % 9;
    // For example, i = 1 lies in run 0 (ASCII) with kind 1, so it gets trailing blanks. i = 151
    // lies in run 1 with kind 7, a plain line. i = 4 is kind 4, carrying 1000 + 148 'y' bytes. i =
    // 24 is kind 6 with i % 4 == 0, so it gets a CR inside.
    if (kind == 1 && (ascii_run || i % 2 == 0)) return line + " trailing blanks  \t\r\n";
    if (kind == 2 && !ascii_run) return line + " \xED\x95\x9C\xEA\xB8\x80 text\n";
    if (kind == 3 && !ascii_run) return line + " bad \xC3(\n";
    if (kind == 4) return line + " " + std::string(1000 + (i * 37) % 12000, 'y') + "\n";
    if (kind == 5) return std::string("\n");  // an empty line
    if (kind == 6 && ascii_run && i % 4 == 0) return line + " a CR\rinside\n";
    return line + " plain ascii line of a chatty runner\n";
  };
  // 2200 / 150 puts the last lines, 2100 to 2199, in run 14, which is even and so ASCII.
  const int count = 2200;  // ends in a run of ASCII lines
  std::string out_bytes, err_bytes;
  std::vector<std::string> out_lines, err_lines;
  for (int i = 0; i < count; ++i) {
    out_bytes += raw_line('o', i);
    out_lines.push_back(decode_line(raw_line('o', i)));
    err_bytes += raw_line('e', i);
    err_lines.push_back(decode_line(raw_line('e', i)));
  }
  behave({{out(out_bytes), err(err_bytes), hang()}});
  spawn_runner(app, false);

  // Used only in the failure message, to show how far the file got.
  const std::size_t expected_size = kBom.size() + out_bytes.size() + err_bytes.size();
  std::string file;
  ASSERT_TRUE(wait_until(
      [&] {
        file = read_file(desktop_log());
        // Every line, empty ones too, ends in one LF in the file, so 2 * count LFs mean both
        // streams have been written out.
        return std::count(file.begin(), file.end(), '\n') >= 2 * count;
      },
      60s))
      << file.size() << " of at most " << expected_size << " bytes";
  ASSERT_EQ(file.substr(0, kBom.size()), kBom);
  std::vector<std::string> seen_out, seen_err;
  std::size_t at = kBom.size();
  // Splits after the mark at each LF. Empty lines are dropped before the per-stream comparison,
  // and the total below shows that no line was lost or split in two.
  for (std::size_t newline; (newline = file.find('\n', at)) != std::string::npos;
       at = newline + 1) {
    std::string line = file.substr(at, newline - at);
    // Empty lines carry no stream name: they are counted, not placed.
    if (line.empty() || line[0] == 'o') {
      seen_out.push_back(line);
    } else {
      seen_err.push_back(line);
    }
  }
  EXPECT_EQ(at, file.size()) << "desktop.log ends with a whole line";
  auto without_empty = [](std::vector<std::string> lines) {
    std::erase(lines, std::string());
    return lines;
  };
  EXPECT_EQ(without_empty(seen_out), without_empty(out_lines));
  EXPECT_EQ(without_empty(seen_err), without_empty(err_lines));
  EXPECT_EQ(seen_out.size() + seen_err.size(), 2 * static_cast<std::size_t>(count));
  // The in-memory log holds the newest lines, each stream's in its order.
  ASSERT_TRUE(
      wait_for_state([](const RunnerState& s) { return s.log.size() == kRunnerLineLimit; }));
  // The streams may interleave in any order in the in-memory log. So each stream's kept entries
  // need only be the newest of its own non-empty lines, compared from the end.
  auto kept = state().log;
  std::vector<std::string> kept_out, kept_err;
  for (const auto& entry : kept) {
    if (entry.empty()) continue;
    (entry[0] == 'o' ? kept_out : kept_err).push_back(entry);
  }
  auto ends_with = [](const std::vector<std::string>& all, const std::vector<std::string>& tail) {
    return tail.size() <= all.size() && std::equal(tail.rbegin(), tail.rend(), all.rbegin());
  };
  EXPECT_TRUE(ends_with(without_empty(out_lines), kept_out));
  EXPECT_TRUE(ends_with(without_empty(err_lines), kept_err));
}

TEST_F(RunnerOutput, StatusLinesSetStatusAndPairingCode) {
  // Each go releases the next status line: first the object form, then the array form, then two on
  // stderr, the last with two spaces, CRLF and nested extra fields. The final status line has text
  // after its JSON and must change nothing.
  behave({{out("@@varnel {\"state\":\"pairing\",\"code\":\"111-111\"}\n"), wait_for("go1"),
           out("@@varnel [\"pairing\",\"222-222\"]\n"), wait_for("go2"),
           err("@@varnel {\"state\":\"connected\",\"code\":\"333\"}\n"), wait_for("go3"),
           err("@@varnel  {\"state\":\"error\",\"extra\":{\"a\":[1,{\"b\":[]}]}}\r\n"),
           wait_for("go4"), out("@@varnel {\"state\":\"x\"} y\n"), out("plain\n"), hang()}});
  spawn_runner(app, false);

  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.code == "111-111"; }));
  EXPECT_EQ(state().status, "pairing");
  // The reader asks for the navigation after it has released the state lock.
  EXPECT_TRUE(wait_until([&] { return !app.main_window()->loads().empty(); }));
  // Exactly one navigation, to the status page.
  EXPECT_EQ(app.main_window()->loads(), std::vector<std::string>{status_page()});

  go("go1");
  // The array form carries the status and code by position.
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.code == "222-222"; }));
  app.drain();
  EXPECT_EQ(app.main_window()->loads().size(), 1u) << "still pairing: no second navigation";

  go("go2");
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "connected"; }));
  EXPECT_FALSE(state().code.has_value()) << "a code outside pairing is not kept";

  go("go3");
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "error"; }));

  go("go4");
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return !s.log.empty(); }));
  // Only "plain" is kept: no status line, accepted or not, entered the log, and the one with
  // trailing text left the status at "error".
  EXPECT_EQ(state().log, std::deque<std::string>{"plain"});
  EXPECT_EQ(state().status, "error");
  app.drain();
  EXPECT_EQ(app.main_window()->loads().size(), 1u);
  EXPECT_TRUE(app.main_window()->visible()) << "navigation neither shows nor hides";
}

TEST_F(RunnerOutput, UpdateTriggerStartsOneInteractiveCheck) {
  // Nothing listens on port 1 of the loopback: the check fails at once and says so.
  ScopedEnv host("VARNEL_UPDATE_HOST", "127.0.0.1:1");
  // After CR removal the first line is exactly the update trigger. It starts the check and stays
  // out of the in-memory log, yet still goes to desktop.log.
  behave({{out("@@varnel-update\r\n"), out("after\n"), hang()}});
  spawn_runner(app, false);

  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return !s.log.empty(); }));
  EXPECT_EQ(state().log, std::deque<std::string>{"after"});
  EXPECT_EQ(state().status, "starting");
  EXPECT_TRUE(wait_until([&] { return !app.dialogs().empty(); }));
  // Stopping the runner and waiting for its threads first means no late second check can add a
  // dialog before the count.
  kill_runner(app);
  ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
  EXPECT_EQ(app.dialogs().size(), 1u);
  EXPECT_EQ(read_file(desktop_log()), kBom + "@@varnel-update\nafter\n");
}

// emptied means the file is expected to be truncated when it is opened; mark means the byte order
// mark is expected to be written then.
struct LogFileCase {
  const char* name;
  std::optional<std::size_t> size;  // absent: no file
  bool emptied;
  bool mark;
};
void PrintTo(const LogFileCase& c, std::ostream* os) {
  *os << c.name;
}

class DesktopLog : public RunnerTest, public ::testing::WithParamInterface<LogFileCase> {};

TEST_P(DesktopLog, SizeDecidesAppendOrEmpty) {
  const auto& c = GetParam();
  fs::create_directories(data());
  std::string before = c.size ? std::string(*c.size, 'z') : "";
  if (c.size) write_file(desktop_log(), before);
  behave({{wait_for("go"), out("line\n"), hang()}});

  spawn_runner(app, false);
  // Opened before spawn_runner returns; nothing has been written by the runner yet.
  std::string start = (c.emptied ? "" : before) + (c.mark ? kBom : "");
  EXPECT_EQ(read_file(desktop_log()), start);

  // Appended lines go to the current end, after what others wrote meanwhile.
  if (!c.emptied) {
    // A second writer appends between the open and the runner's line. That line must land after
    // "other", so writes go to the file's current end, not to a remembered offset.
    std::ofstream other(desktop_log(), std::ios::binary | std::ios::app);
    other << "other\n";
    start += "other\n";
  }
  go("go");
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return !s.log.empty(); }));
  EXPECT_EQ(read_file(desktop_log()), start + "line\n");
}

// A missing file is created with the mark, and an existing empty file is appended to without one.
// 1,000,000 bytes is still appended to; one byte more and the file is emptied.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopLog,
                         ::testing::Values(LogFileCase{"missing", std::nullopt, false, true},
                                           LogFileCase{"empty", 0, false, false},
                                           LogFileCase{"at_the_limit", 1'000'000, false, false},
                                           LogFileCase{"over_the_limit", 1'000'001, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, DataDirectoryIsCreatedWithItsParents) {
  // Replaces the fixture's VARNEL_DATA_DIR for this test with a path three folders deep that does
  // not exist yet.
  fs::path nested = root() / "a" / "b" / "c";
  ScopedEnv dir("VARNEL_DATA_DIR", nested.string());
  behave({{out("line\n"), hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return !s.log.empty(); }));
  EXPECT_EQ(read_file(nested / "desktop.log"), kBom + "line\n");
}

TEST_F(RunnerTest, WithoutLogFileTheLinesAreStillHandled) {
  fs::create_directories(desktop_log());  // a folder where the file should be
  behave({{out("@@varnel {\"state\":\"connected\"}\nline\n"), hang()}});
  spawn_runner(app, false);
  // The status and the in-memory log update even though desktop.log cannot be opened.
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return !s.log.empty(); }));
  EXPECT_EQ(state().status, "connected");
  EXPECT_EQ(state().log, std::deque<std::string>{"line"});
}

// Past the file-size limit desktop.log stops at whole lines, and nothing else stops: every line
// still reaches the in-memory log and the status.
TEST_F(RunnerTest, PastTheFileSizeLimitTheLinesGoOnAndTheFileKeepsWholeLines) {
  constexpr std::size_t kLimit = 16 * 1024;
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(100000 + i) + "\n";
  behave({{wait_for("go"), out(lines), out("@@varnel {\"state\":\"connected\"}\nlast\n"), hang()}});
  spawn_runner(app, false);
  // Lowered once the runner has started, so that only this process's writes meet the limit.
  ASSERT_TRUE(wait_for_records(1));
  FileSizeLimit limit(kLimit);
  go("go");
  ASSERT_TRUE(wait_for_state(
      [](const RunnerState& s) { return !s.log.empty() && s.log.back() == "last"; }));
  EXPECT_EQ(state().status, "connected");
  EXPECT_EQ(state().log.front(), "line 102961");

  const std::string file = read_file(desktop_log());
  EXPECT_LE(file.size(), kLimit);
  EXPECT_GT(file.size(), kLimit / 2) << "written up to near the limit";
  ASSERT_EQ(file.substr(0, kBom.size()), kBom);
  // Whole lines, each one the runner printed, in order.
  std::size_t at = kBom.size();
  int previous = 0;
  for (std::size_t newline; (newline = file.find('\n', at)) != std::string::npos;
       at = newline + 1) {
    const std::string line = file.substr(at, newline - at);
    const bool printed = line.size() == 11 && line.rfind("line 1", 0) == 0 &&
                         line.find_first_not_of("0123456789", 5) == std::string::npos;
    ASSERT_TRUE(printed || line == "last" || line.rfind("@@varnel ", 0) == 0) << line;
    if (!printed) continue;
    const int number = std::stoi(line.substr(5));
    // Strictly rising numbers show that no line was written twice or out of order.
    EXPECT_GT(number, previous) << line;
    previous = number;
  }
  EXPECT_EQ(at, file.size()) << "desktop.log ends with a whole line";
}

TEST_F(RunnerTest, PlainLinesKeepTheLogAtFortyEntries) {
  std::string lines;
  for (int i = 0; i < 45; ++i) lines += "line " + std::to_string(i) + "\n";
  behave({{out(lines), out("done\n"), hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state(
      [](const RunnerState& s) { return !s.log.empty() && s.log.back() == "done"; }));
  auto log = state().log;
  EXPECT_EQ(log.size(), 40u);
  EXPECT_EQ(log.front(), "line 6");
}

// ending is the action that ends the first run. status_after and code_after are expected at the
// restart delay, delay is that delay's length, and pair says whether the restart passes --pair.
struct ExitCase {
  const char* name;
  json ending;
  const char* status_line;
  int code;
  std::string status_after;
  std::optional<std::string> code_after;
  std::chrono::milliseconds delay;
  bool pair;
};
void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class RunnerExit : public RunnerTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(RunnerExit, IsRecordedAndRestartedAfterItsDelay) {
  const auto& c = GetParam();
  behave({{out(c.status_line), wait_for("go"), c.ending}, {hang()}});
  // Seen from the watcher as it begins the restart delay: the exit is recorded, nothing else.
  std::mutex mutex;
  std::optional<RunnerState> at_delay;
  std::optional<std::chrono::milliseconds> delay;
  // The 2000 ms sleeps are the watcher's passes, and the first other sleep is the restart delay.
  // State is copied there once, under mutex, because this runs on the watcher thread while the
  // test reads.
  app.on_sleep = [&](std::chrono::milliseconds asked) {
    if (asked == 2000ms) return;
    std::lock_guard lock(mutex);
    if (delay) return;
    delay = asked;
    at_delay = state();
  };
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([&](const RunnerState& s) { return s.status != "starting"; }));
  go("go");  // the runner ends only after its status line was read

  // A second record means the restart has begun.
  ASSERT_TRUE(wait_for_records(2));
  std::lock_guard lock(mutex);
  ASSERT_TRUE(at_delay.has_value());
  EXPECT_EQ(*delay, c.delay);
  EXPECT_EQ(at_delay->status, c.status_after);
  EXPECT_EQ(at_delay->code, c.code_after);
  // The status line is never logged, so the exit entry stands alone.
  EXPECT_EQ(at_delay->log,
            std::deque<std::string>{"runner exited (Some(" + std::to_string(c.code) + "))"});
  auto restarted = records().at(1)["argv"].get<std::vector<std::string>>();
  // After exit code 2 the restart passes --pair, although this start did not.
  EXPECT_EQ(restarted.size() == 4 && restarted[3] == "--pair", c.pair);
  EXPECT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "starting"; }));
  EXPECT_FALSE(state().code.has_value()) << "the next start clears the code";
}

// Code 2 waits 1000 ms, keeps the pairing code and restarts pairing. Code 3 waits 60000 ms and
// keeps "replaced". Codes 0 and 255 and a signal wait 5000 ms and show "stopped". SIGTERM is 15,
// so it is reported as 143.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerExit,
    ::testing::Values(ExitCase{"code_0", exit_with(0), "@@varnel {\"state\":\"connected\"}\n", 0,
                               "stopped", std::nullopt, 5000ms, false},
                      ExitCase{"code_2_keeps_the_pairing_code", exit_with(2),
                               "@@varnel {\"state\":\"pairing\",\"code\":\"999\"}\n", 2, "stopped",
                               "999", 1000ms, true},
                      ExitCase{"code_3_keeps_the_status", exit_with(3),
                               "@@varnel {\"state\":\"replaced\"}\n", 3, "replaced", std::nullopt,
                               60000ms, false},
                      ExitCase{"code_255", exit_with(255), "@@varnel {\"state\":\"connected\"}\n",
                               255, "stopped", std::nullopt, 5000ms, false},
                      ExitCase{"signal",
                               {{"signal", "SIGTERM"}},
                               "@@varnel {\"state\":\"connected\"}\n",
                               128 + 15,
                               "stopped",
                               std::nullopt,
                               5000ms,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, AnExitIsNoticedAtAPassAfterTheFirstSleep) {
  behave({{exit_with(1)}, {hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_records(2));
  auto sleeps = app.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  // Exit code 1 also gets the 5000 ms restart delay.
  auto delay = std::find(sleeps.begin(), sleeps.end(), 5000ms);
  ASSERT_NE(delay, sleeps.end());
  EXPECT_GE(delay - sleeps.begin(), 1) << "every pass begins with the 2-second sleep";
  EXPECT_TRUE(std::all_of(sleeps.begin(), delay, [](auto d) { return d == 2000ms; }));
}

// threads_left is the number of supervisor threads expected afterwards. generation is 2 after the
// start and the stop, or 3 with the new start.
struct CancelCase {
  const char* name;
  bool start_again;  // the page's restart (stop, then start) instead of a stop alone
  std::size_t threads_left;
  std::uint64_t generation;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class RestartDelay : public RunnerTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(RestartDelay, AStopOrStartDuringTheDelayCancelsTheRestart) {
  const auto& c = GetParam();
  behave({{out("@@varnel {\"state\":\"replaced\"}\n"), wait_for("go"), exit_with(3)}, {hang()}});
  std::atomic<bool> acting{false};
  std::atomic<bool> acted{false};
  // Acts inside the 60000 ms delay that follows code 3, and exchange lets only the first such
  // delay act.
  app.on_sleep = [&](std::chrono::milliseconds asked) {
    if (asked != 60000ms || acting.exchange(true)) return;
    kill_runner(app);
    if (c.start_again) spawn_runner(app, false);
    acted = true;
  };
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "replaced"; }));
  go("go");
  ASSERT_TRUE(wait_until([&] { return acted.load(); }));
  // Left: the new start's two readers and watcher, if any. The old watcher is counted until it
  // returns, so a restart it made would already show in the generation.
  ASSERT_TRUE(wait_until([&] { return runner_threads_running() == c.threads_left; }));
  // An unchanged generation shows that the waiting watcher made no restart after being overtaken
  // by the stop or start.
  EXPECT_EQ(app.runner().generation->load(), c.generation);
  EXPECT_TRUE(log_has("runner exited (Some(3))"));
  EXPECT_EQ(child_stored(), c.start_again);
  // With no new start, the status from before the exit stays.
  if (!c.start_again) {
    EXPECT_EQ(state().status, "replaced");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartDelay,
                         ::testing::Values(CancelCase{"stop", false, 0, 2},
                                           CancelCase{"restart", true, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, KillStopsTheRunnerWithoutRecordingAnExit) {
  behave({{out("@@varnel {\"state\":\"pairing\",\"code\":\"123\"}\n"), hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "pairing"; }));
  // The pid in the first record is watched below until /proc no longer lists it.
  int pid = records().at(0)["pid"];
  auto generation = app.runner().generation->load();

  kill_runner(app);
  // The generation is raised and the child handle dropped before kill_runner returns.
  EXPECT_EQ(app.runner().generation->load(), generation + 1);
  EXPECT_FALSE(child_stored());
  EXPECT_TRUE(wait_until([&] { return !proc_stat(pid).has_value(); }));
  ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
  auto after = state();
  // A kill records nothing: status and code stay, the log holds no exit entry, and the single
  // record shows there was no restart.
  EXPECT_EQ(after.status, "pairing");
  EXPECT_EQ(after.code, "123");
  EXPECT_TRUE(after.log.empty());
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(RunnerTest, KillWithoutRunnerOnlyRaisesTheGeneration) {
  kill_runner(app);
  // The generation goes from 0 to 1 with nothing running, and the status and log stay empty.
  EXPECT_EQ(app.runner().generation->load(), 1u);
  auto now = state();
  EXPECT_TRUE(now.status.empty());
  EXPECT_TRUE(now.log.empty());
}

TEST_F(RunnerTest, KillThenSpawnShowsStartingWithoutCode) {
  behave({{out("@@varnel {\"state\":\"pairing\",\"code\":\"123\"}\n"), hang()}, {hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.code == "123"; }));
  kill_runner(app);
  spawn_runner(app, false);
  // The new start resets these synchronously: the code is cleared and the status is "starting".
  auto now = state();
  EXPECT_EQ(now.status, "starting");
  EXPECT_FALSE(now.code.has_value());
  EXPECT_TRUE(child_stored());
  EXPECT_TRUE(wait_for_records(2));
}

// The watcher restarts after the start it watched. A stop that came just before (after the
// watcher's last look) wins: the restart starts nothing and leaves the generation as the stop
// left it, else a crash loop would go on after the program stopped the runner.
TEST_F(RunnerTest, ARestartStartsOnlyWhenNoStopOrStartCameSinceItsStart) {
  struct Case {
    const char* what;
    bool stopped;
  };
  for (const Case c : {Case{"after a stop", true}, Case{"with no stop", false}}) {
    SCOPED_TRACE(c.what);
    behave({{hang()}, {hang()}});
    // Removing record.jsonl lets each pass count its own starts from zero.
    fs::remove(resources() / "record.jsonl");
    spawn_runner(app, false);
    ASSERT_TRUE(wait_for_records(1));
    const std::uint64_t watched = app.runner().generation->load();
    if (c.stopped) kill_runner(app);
    const std::uint64_t before = app.runner().generation->load();

    // restart_runner gets the generation the watcher saw and starts only if that generation is
    // still current, returning whether it did. After kill_runner the generation has moved on, so
    // it returns false.
    EXPECT_EQ(restart_runner(app, false, watched), !c.stopped);
    if (c.stopped) {
      EXPECT_EQ(app.runner().generation->load(), before);
      EXPECT_FALSE(child_stored());
      ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
      EXPECT_EQ(records().size(), 1u);
    } else {
      EXPECT_EQ(app.runner().generation->load(), watched + 1);
      EXPECT_TRUE(child_stored());
      EXPECT_TRUE(wait_for_records(2));
    }
    kill_runner(app);
    ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
  }
}

TEST_F(RunnerTest, NodeNotFound) {
  TempDir empty;
  // PATH points at an empty folder, so node cannot be found.
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv hub("VARNEL_HUB", "https://other.example.test/");
  spawn_runner(app, true);

  auto now = state();
  EXPECT_EQ(now.status, "no-node");
  EXPECT_EQ(now.hub, "https://other.example.test/");
  EXPECT_FALSE(now.code.has_value());
  // One log entry holds the OS error text, and the hub is the environment's rather than the
  // fixture's default.
  EXPECT_EQ(now.log, std::deque<std::string>{
                         "node를 실행하지 못했습니다: No such file or directory (os error 2)"});
  // The failed start still raises the generation once. It leaves no threads and no child, and
  // creates no log file.
  EXPECT_EQ(app.runner().generation->load(), 1u);
  EXPECT_EQ(runner_threads_running(), 0u);
  EXPECT_FALSE(child_stored());
  EXPECT_FALSE(fs::exists(desktop_log())) << "no log file without a process";
  app.drain();
  // A missing node also navigates to the status page.
  EXPECT_EQ(app.main_window()->loads(), std::vector<std::string>{status_page()});
}

TEST_F(RunnerTest, AFailedStartDuringTheDelayRetiresTheWaitingWatcher) {
  behave({{exit_with(0)}, {hang()}});
  TempDir empty;
  std::string old_path = std::getenv("PATH");
  std::atomic<bool> acted{false};
  // Runs in the 5000 ms delay after exit 0. PATH is emptied only for this spawn, which therefore
  // fails.
  app.on_sleep = [&](std::chrono::milliseconds asked) {
    if (asked != 5000ms || acted.exchange(true)) return;
    // Only this thread reads the environment at this point.
    ::setenv("PATH", empty.path().c_str(), 1);
    spawn_runner(app, false);
    ::setenv("PATH", old_path.c_str(), 1);
  };
  spawn_runner(app, false);
  ASSERT_TRUE(wait_until([&] { return acted.load(); }));
  ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
  // The waiting watcher retires: there is no restart record and no thread left, and the log holds
  // the exit entry followed by the failure.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(state().status, "no-node");
  EXPECT_EQ(state().log.size(), 2u);
  EXPECT_EQ(state().log.front(), "runner exited (Some(0))");
}

TEST_F(RunnerTest, ScriptNotResolvedKeepsHubAndCode) {
  behave({{out("@@varnel {\"state\":\"pairing\",\"code\":\"123\"}\n"), hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_state([](const RunnerState& s) { return s.code == "123"; }));
  kill_runner(app);
  ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));

  // Without an executable path the runner script cannot be located.
  app.set_executable_path(std::nullopt);
  ScopedEnv hub("VARNEL_HUB", "https://other.example.test/");
  spawn_runner(app, false);
  auto now = state();
  EXPECT_EQ(now.status, "stopped");
  // Hub and code come from the earlier run, not the new VARNEL_HUB. Generation 3 counts the spawn,
  // the kill and this failed spawn.
  EXPECT_EQ(now.hub, "https://hub.example.test/");
  EXPECT_EQ(now.code, "123");
  ASSERT_EQ(now.log.size(), 1u);
  EXPECT_TRUE(now.log.front().starts_with("runner script missing: ")) << now.log.front();
  EXPECT_EQ(app.runner().generation->load(), 3u);
  EXPECT_EQ(runner_threads_running(), 0u);
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(RunnerTest, AnOverlappingStartEndsTheRunnerItReplaces) {
  behave({{hang()}});
  spawn_runner(app, false);
  ASSERT_TRUE(wait_for_records(1));
  int first = records().at(0)["pid"];
  // The second spawn must end the first process itself, and the second runner must be running, not
  // a zombie.
  spawn_runner(app, false);  // no kill_runner in between
  ASSERT_TRUE(wait_for_records(2));
  EXPECT_TRUE(wait_until([&] { return !proc_stat(first).has_value(); }))
      << "the replaced runner was left running";
  int second = records().at(1)["pid"];
  auto running = proc_stat(second);
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(running->state, 'Z');
}

}  // namespace
}  // namespace varnel::testing
