// However the real program ends, its runner goes with it: killed from outside, crashed, ended by
// an error no code catches, or quit while a reader is half-way through a line of desktop.log,
// which then still holds whole lines only. A runner restarted by its watcher lives on after the
// watcher's thread has ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr auto kStart = 60s;
// Ten times what a healthy program needs to take its runner along.
constexpr auto kRunnerGone = 10s;
const std::string kBom = "\xEF\xBB\xBF";

struct RunnerStart {
  pid_t pid;
  std::string args;
};

// Ended: no longer listed, or a zombie that only waits to be collected.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

bool is_child(pid_t parent, pid_t pid) {
  for (const auto& child : children_of(parent)) {
    if (child.pid == pid) return true;
  }
  return false;
}

// One program with a runner of its own (tests/fixtures/e2e/ending_node.sh) in a fresh sandbox.
class Ending {
 public:
  explicit Ending(const std::string& hub,
                  const std::map<std::string, std::optional<std::string>>& extra = {}) {
    fs::remove(sandbox.bin_dir() / "node");
    fs::create_symlink(source_dir() / "tests/fixtures/e2e/ending_node.sh",
                       sandbox.bin_dir() / "node");
    auto changes = sandbox.env(hub);
    changes["ENDING_RECORD"] = record().string();
    for (const auto& [key, value] : extra) changes[key] = value;
    // No core file: a crash is one of the endings under test.
    program = std::make_unique<Launched>(
        std::vector<std::string>{"/bin/sh", "-c", "ulimit -c 0 && exec \"$0\"",
                                 varnel_binary().string()},
        environment_with(changes), sandbox.root.path(), "varnel");
  }

  fs::path record() const { return sandbox.root.path() / "runner-starts"; }
  fs::path file(const std::string& name) const { return sandbox.root.path() / name; }

  std::vector<RunnerStart> starts() const {
    std::vector<RunnerStart> found;
    std::istringstream lines(read_file(record()));
    for (std::string line; std::getline(lines, line);) {
      const auto blank = line.find(' ');
      found.push_back({static_cast<pid_t>(std::stol(line.substr(0, blank))),
                       blank == std::string::npos ? "" : line.substr(blank + 1)});
    }
    return found;
  }

  // The runner of the given start, once it has become the `sleep` it stays up as.
  std::optional<RunnerStart> running_start(std::size_t count) {
    std::optional<RunnerStart> found;
    wait_until(
        [&] {
          auto all = starts();
          if (all.size() >= count &&
              read_file("/proc/" + std::to_string(all[count - 1].pid) + "/comm") == "sleep\n") {
            found = all[count - 1];
          }
          return found.has_value() || !program->running();
        },
        30s);
    return found;
  }

  Sandbox sandbox;
  std::unique_ptr<Launched> program;
};

class EndingTest : public ::testing::Test {
 protected:
  HttpServer hub{"<!doctype html><title>Hub</title><p>hub"};
};

TEST_F(EndingTest, AProgramKilledOrCrashedTakesItsRunnerAlong) {
  struct Case {
    const char* name;
    int signal_number;
    // The runner ends at its first start (code 2), and the one its watcher starts again, on the
    // watcher's own thread, is the one that must go with the program.
    bool restarted;
  };
  const Case cases[] = {
      {"killed", SIGKILL, false},
      {"killed after a restart", SIGKILL, true},
      {"crashed", SIGSEGV, false},
      {"aborted after a restart", SIGABRT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ending run(hub.url(), {{"ENDING_FIRST_EXIT",
                            c.restarted ? std::optional<std::string>("2") : std::nullopt}});
    ASSERT_FALSE(wait_for_program_window(*run.program, kStart).empty()) << run.program->err();
    auto runner = run.running_start(c.restarted ? 2 : 1);
    ASSERT_TRUE(runner.has_value()) << run.starts().size() << " starts\n" << run.program->err();
    if (c.restarted) {
      EXPECT_NE(runner->args.find("--pair"), std::string::npos) << runner->args;
      // The watcher's thread ended right after the restart; give a wrongly tied runner time to
      // be killed with it.
      std::this_thread::sleep_for(3s);
      EXPECT_FALSE(ended(runner->pid)) << "the restarted runner ended with its watcher's thread";
      EXPECT_TRUE(is_child(run.program->pid(), runner->pid));
      EXPECT_EQ(run.starts().size(), 2u);
    }

    ASSERT_EQ(::kill(run.program->pid(), c.signal_number), 0);
    EXPECT_EQ(run.program->wait_exit(30s), 128 + c.signal_number);
    EXPECT_TRUE(wait_until([&] { return ended(runner->pid); }, kRunnerGone))
        << "the runner outlived the program";
  }
}

// An error that no code catches, raised on a reader thread while it writes desktop.log and so
// holds the log's lock: the program ends with 101 at once, and its runner goes with it.
TEST_F(EndingTest, AnUnrecoverableFailureOnAReaderThreadEndsWith101AndTakesTheRunnerAlong) {
  const std::string fault = (binary_dir() / "tests/fixtures/e2e/liblog_fault.so").string();
  TempDir marks;
  const fs::path begun = marks.path() / "begun";
  Ending run(hub.url(), {{"LD_PRELOAD", fault},
                         {"LOG_FAULT_ACTION", "terminate"},
                         {"LOG_FAULT_MARK", "fail-here"},
                         {"LOG_FAULT_BEGUN", begun.string()},
                         {"ENDING_LATER_LINES", "fail-here"}});
  EXPECT_EQ(run.program->wait_exit(kStart), 101) << run.program->err();
  EXPECT_TRUE(fs::exists(begun)) << "the fault was never reached";
  EXPECT_NE(run.program->err().find("varnel: unrecoverable failure: "), std::string::npos)
      << run.program->err();
  auto starts = run.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return ended(starts.front().pid); }, kRunnerGone))
      << "the runner outlived the program";
}

// A quit (SIGTERM ends the run like the tray's quit item) while a reader has written a part of a
// line and not yet cut it back: the exit waits for the cut-back, so no part of a line is left.
TEST_F(EndingTest, AnExitDuringACutBackLeavesWholeLinesInTheLog) {
  const std::string fault = (binary_dir() / "tests/fixtures/e2e/liblog_fault.so").string();
  TempDir marks;
  const fs::path begun = marks.path() / "begun";
  const fs::path release = marks.path() / "release";
  Ending run(hub.url(), {{"LD_PRELOAD", fault},
                         {"LOG_FAULT_ACTION", "tear"},
                         {"LOG_FAULT_MARK", "tear-here"},
                         {"LOG_FAULT_BEGUN", begun.string()},
                         {"LOG_FAULT_RELEASE", release.string()},
                         {"ENDING_LINES", "kept line"},
                         {"ENDING_LATER_LINES", "tear-here: the line the program ends in"}});
  ASSERT_FALSE(wait_for_program_window(*run.program, kStart).empty()) << run.program->err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(begun); }, 30s)) << run.program->err();
  auto starts = run.starts();
  ASSERT_EQ(starts.size(), 1u);

  ASSERT_EQ(::kill(run.program->pid(), SIGTERM), 0);
  // The exit event stops the runner before the program ends; only then is the half-done write
  // let go (by itself it goes on after 3 s).
  wait_until([&] { return ended(starts.front().pid) || !run.program->running(); }, kRunnerGone);
  write_file(release, "");
  EXPECT_EQ(run.program->wait_exit(30s), 0) << run.program->err();

  const std::string log = read_file(run.sandbox.data_dir() / "desktop.log");
  EXPECT_TRUE(log == kBom + "kept line\n" || log == kBom) << log;
}

}  // namespace
}  // namespace varnel::e2e
