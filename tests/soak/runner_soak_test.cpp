// The supervisor under a crash loop, an output flood, closed and inherited pipes and an
// unwritable desktop.log: it keeps running, keeps its bounds and leaves nothing behind.

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "runner/lines.hpp"
#include "shell/page_commands.hpp"
#include "soak_support.hpp"

namespace varnel::soak {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string figures(const Footprint& baseline, const Footprint& after) {
  return "fds " + std::to_string(baseline.descriptors) + " -> " +
         std::to_string(after.descriptors) + ", threads " + std::to_string(baseline.threads) +
         " -> " + std::to_string(after.threads) + ", zombies " + std::to_string(after.zombies);
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- 1. A runner that crashes at once, again and again, through the watcher's restart chain.

TEST_F(RunnerSoak, CrashLoopKeepsTheLogBoundedAndLeavesNothingBehind) {
  const int crashes_wanted = scaled(500, 250);  // past kLogLimit either way
  auto node = fake_node("echo start >> crashes.txt\necho crashed\nexit 1\n");
  auto crashes = [&] { return count_lines(slurp(resources() / "crashes.txt")); };

  Footprint baseline = warm_baseline();
  const std::size_t warm_crashes = crashes();
  const auto start = Clock::now();
  spawn_runner(app, false);
  std::size_t copies = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        // The page's copy of the state works all along.
        auto status = nlohmann::json::parse(runner_status(app.runner()));
        EXPECT_LE(status["log"].size(), kLogLimit);
        ++copies;
        return crashes() >= warm_crashes + static_cast<std::size_t>(crashes_wanted);
      },
      std::chrono::minutes(5)))
      << crashes() << " crashes";
  kill_runner(app);
  const double run_time = seconds_since(start);
  Footprint after = settle(baseline);

  auto status = nlohmann::json::parse(runner_status(app.runner()));
  EXPECT_LE(status["log"].size(), kLogLimit);
  EXPECT_EQ(state().log.size(), kLogLimit);
  EXPECT_TRUE(log_has("runner exited (Some(1))"));
  EXPECT_TRUE(log_has("crashed"));
  expect_back_to(baseline, after);
  report("crash loop: " + std::to_string(crashes() - warm_crashes) + " crashes in " +
         std::to_string(run_time) + " s, " + std::to_string(copies) + " status copies, log " +
         std::to_string(state().log.size()) + " entries, " + figures(baseline, after));
}

// ---- 2. A flood of lines, some of them 1 MiB long, some not UTF-8.

TEST_F(RunnerSoak, FloodOfLinesReachesDesktopLogWithBoundedMemory) {
  const int lines = scaled(1'000'000, 100'000);
  const int big_every = lines / 8;  // eight lines of 1 MiB
  const int big_size = 1 << 20;
  const int bad_every = 997;
  Footprint baseline = warm_baseline();
  behave({json::array({json{{"flood",
                             {{"lines", lines},
                              {"big_every", big_every},
                              {"big_size", big_size},
                              {"bad_every", bad_every},
                              {"err_every", 5}}}},
                       json{{"close_streams", true}}, json{{"hang", true}}})});

  fs::remove(resources() / "starts.txt");
  fs::remove(desktop_log());
  const long rss_before = rss_kib();
  const bool peak_reset = reset_peak_rss();
  long rss_seen = rss_before;
  const auto start = Clock::now();
  spawn_runner(app, false);
  // Both readers end when the runner has closed its streams after the last line.
  ASSERT_TRUE(wait_until(
      [&] {
        rss_seen = std::max(rss_seen, rss_kib());
        return starts() == 1 && runner_threads_running() == 1;  // the watcher alone
      },
      std::chrono::minutes(5)));
  const double run_time = seconds_since(start);
  const long peak = peak_reset ? peak_rss_kib() : rss_seen;
  kill_runner(app);
  Footprint after = settle(baseline);

  std::string text = slurp(desktop_log());
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // Every line and the unfinished last one, each with its LF.
  EXPECT_EQ(count_lines(text), static_cast<std::size_t>(lines) + 1);
  // The fixture's rules for line i, mirrored: which ones are status lines and plain lines.
  auto kind = [&](int i) {
    if (i % big_every == big_every / 2) return 'B';
    if (i % bad_every == 1) return 'U';
    if (i % 10000 == 3) return 'S';
    return 'P';
  };
  int last_plain = lines - 1, last_status = lines - 1;
  while (kind(last_plain) != 'P') --last_plain;
  while (kind(last_status) != 'S') --last_status;
  EXPECT_NE(text.find("\nline 6\n"), std::string::npos);  // its CR trimmed
  EXPECT_NE(text.find("\nline " + std::to_string(last_plain) + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n@@varnel {\"state\":\"s" + std::to_string(last_status) + "\"}\n"),
            std::string::npos);
  const std::string bad = std::to_string(bad_every + 1);
  EXPECT_NE(text.find("\nbad " + bad + " \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD end\n"),
            std::string::npos);
  const std::string big_head = "\nbig " + std::to_string(big_every / 2) + " ";
  auto big_at = text.find(big_head);
  ASSERT_NE(big_at, std::string::npos);
  auto big_end = text.find('\n', big_at + 1);
  EXPECT_EQ(big_end - big_at - big_head.size(), static_cast<std::size_t>(big_size));
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 8L * big_size);

  // The lines went through the state as well: the last status line, the plain lines.
  RunnerState now = state();
  EXPECT_EQ(now.status, "s" + std::to_string(last_status));
  EXPECT_EQ(now.log.size(), kRunnerLineLimit);
  // The two readers may end apart by what a pipe holds; the newest entries come from the end.
  int newest = -1;
  for (const auto& entry : now.log) {
    auto blank = entry.find(' ');
    if (blank != std::string::npos && entry.rfind("big ", 0) != 0) {
      newest = std::max(newest, std::atoi(entry.c_str() + blank + 1));
    }
  }
  EXPECT_GE(newest, lines - 10'000);
  const long growth_mib = (peak - rss_before) / 1024;
  if (!kSanitized) {
    EXPECT_LT(growth_mib, 300) << "peak RSS grew by " << growth_mib << " MiB";
  }
  expect_back_to(baseline, after);
  report("flood: " + std::to_string(lines) + " lines (" + std::to_string(text.size() >> 20) +
         " MiB in desktop.log) in " + std::to_string(run_time) + " s, peak RSS +" +
         std::to_string(growth_mib) + " MiB (" + (peak_reset ? "VmHWM" : "sampled VmRSS") + "), " +
         figures(baseline, after));
}

// ---- 3. A runner that closes its output and goes on running.

TEST_F(RunnerSoak, ClosedOutputEndsTheReadersButNotTheWatch) {
  const int rounds = scaled(20, 5);
  Footprint baseline = warm_baseline();
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string go_file = "go-" + std::to_string(round);
    // First start: closes its streams, then exits by itself; its restart: closes and stays.
    behave({json::array({json{{"out", "6f6e650a"}}, json{{"close_streams", true}},
                         json{{"wait", go_file}}, json{{"exit", 7}}}),
            json::array({json{{"close_streams", true}}, json{{"hang", true}}})});
    fs::remove(resources() / "starts.txt");
    spawn_runner(app, false);
    ASSERT_TRUE(wait_until([&] { return starts() == 1 && runner_threads_running() == 1; }))
        << "round " << round << ": " << runner_threads_running() << " threads";
    EXPECT_TRUE(log_has("one"));
    go(go_file);
    ASSERT_TRUE(wait_for_state([](const RunnerState& s) {
      return std::count(s.log.begin(), s.log.end(), "runner exited (Some(7))") > 0;
    }));
    // The restart ran and closed its streams too; only its watcher is left, and kill ends it.
    ASSERT_TRUE(wait_until([&] { return starts() == 2 && runner_threads_running() == 1; }));
    kill_runner(app);
    ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
    {
      std::lock_guard lock(app.runner().state->mutex);
      app.runner().state->value.log.clear();
    }
  }
  Footprint after = settle(baseline);
  expect_back_to(baseline, after);
  report("closed output: " + std::to_string(rounds) + " rounds (" + std::to_string(rounds * 2) +
         " starts) in " + std::to_string(seconds_since(start)) + " s, " + figures(baseline, after));
}

// ---- 4. A runner whose child keeps the pipes open after the runner has exited.

TEST_F(RunnerSoak, GrandchildHoldingThePipesDoesNotHoldTheExit) {
  const int rounds = scaled(10, 4);
  Footprint baseline = warm_baseline();
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string release = "release-" + std::to_string(round);
    behave({json::array({json{{"hold_pipes", release}}, json{{"exit", 5}}}),
            json::array({json{{"hang", true}}})});
    fs::remove(resources() / "starts.txt");
    spawn_runner(app, false);
    // The exit is handled while the grandchild still holds the first start's pipes.
    ASSERT_TRUE(wait_for_state([](const RunnerState& s) {
      return std::count(s.log.begin(), s.log.end(), "runner exited (Some(5))") > 0;
    })) << "round "
        << round;
    ASSERT_TRUE(wait_until([&] { return starts() == 2; }));
    EXPECT_TRUE(wait_for_state([](const RunnerState& s) { return s.status == "starting"; }));
    // Readers of both starts and the restart's watcher.
    EXPECT_EQ(runner_threads_running(), 5u);
    EXPECT_EQ(zombies(), 0u);
    go(release);
    EXPECT_TRUE(wait_for_state([](const RunnerState& s) {
      return std::count(s.log.begin(), s.log.end(), "grandchild done") > 0;
    }));
    // The first start's readers end once the grandchild has gone.
    EXPECT_TRUE(wait_until([] { return runner_threads_running() == 3; }))
        << runner_threads_running();
    kill_runner(app);
    ASSERT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
    {
      std::lock_guard lock(app.runner().state->mutex);
      app.runner().state->value.log.clear();
    }
  }
  Footprint after = settle(baseline);
  expect_back_to(baseline, after);
  report("pipe-holding grandchild: " + std::to_string(rounds) + " rounds in " +
         std::to_string(seconds_since(start)) + " s, " + figures(baseline, after));
}

// ---- 6. desktop.log that cannot be written: the runner runs and its lines still count.

struct UnwritableLog {
  const char* name;
  // Prepares the data folder (or the variable) and says whether the case applies here.
  std::function<bool(const fs::path& root, const fs::path& data)> prepare;
};

TEST_F(RunnerSoak, UnwritableDesktopLogLeavesTheRunnerWorking) {
  const bool root_user = ::geteuid() == 0;
  const std::vector<UnwritableLog> cases = {
      {"read-only data folder",
       [&](const fs::path&, const fs::path& data) {
         // chmod does not stop root; the other cases stand in for it there.
         if (root_user) return false;
         fs::create_directories(data);
         fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       }},
      {"desktop.log is a folder",
       [](const fs::path&, const fs::path& data) {
         fs::create_directories(data / "desktop.log");
         return true;
       }},
      {"data folder under a file",
       [](const fs::path& root, const fs::path& data) {
         put_file(root / "plain-file", "x");
         ::setenv("VARNEL_DATA_DIR", (root / "plain-file" / "data").c_str(), 1);
         (void)data;
         return true;
       }},
      {"full disk (/dev/full)",
       [](const fs::path&, const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink("/dev/full", data / "desktop.log");
         return true;
       }},
  };
  const std::string payload = std::string("@@varnel {\"state\":\"connected\"}\n") + "first line\n" +
                              std::string(100'000, 'y') + "\nlast line\n";
  std::string hex;
  for (unsigned char c : payload) {
    static constexpr char digits[] = "0123456789abcdef";
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  Footprint baseline = warm_baseline();
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch("varnel-soak-log");
    fs::path data = scratch.path() / "data";
    ::setenv("VARNEL_DATA_DIR", data.c_str(), 1);
    if (!c.prepare(scratch.path(), data)) continue;
    ++ran;
    {
      std::lock_guard lock(app.runner().state->mutex);
      app.runner().state->value = RunnerState{};
    }
    behave({json::array({json{{"out", hex}}, json{{"hang", true}}})});
    spawn_runner(app, false);
    EXPECT_TRUE(wait_for_state([](const RunnerState& s) {
      return s.status == "connected" && !s.log.empty() && s.log.back() == "last line";
    }));
    kill_runner(app);
    EXPECT_TRUE(wait_until([] { return runner_threads_running() == 0; }));
    // Nothing was written anywhere it could have been.
    EXPECT_FALSE(fs::is_regular_file(data / "desktop.log"));
  }
  ::setenv("VARNEL_DATA_DIR", data().c_str(), 1);
  Footprint after = settle(baseline);
  expect_back_to(baseline, after);
  report("unwritable desktop.log: " + std::to_string(ran) + " of " + std::to_string(cases.size()) +
         " cases ran" + (root_user ? " (root: chmod case skipped)" : "") + ", " +
         figures(baseline, after));
}

}  // namespace
}  // namespace varnel::soak
