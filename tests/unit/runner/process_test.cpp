// Child processes as the supervisor uses them, with real programs.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "runner_test_support.hpp"

namespace varnel::testing {
namespace {

using platform::ChildProcess;
using platform::Pipe;
using platform::PollResult;
using platform::PollStatus;
using platform::SpawnOptions;

ChildProcess spawn_sh(const std::string& script, SpawnOptions options = {}) {
  options.program = "sh";
  options.args = {"-c", script};
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok()) << child.error();
  return std::move(child).value();
}

std::string read_all(Pipe& pipe) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto read = pipe.read(buffer, sizeof buffer);
    if (read.status == Pipe::Status::interrupted) continue;
    if (read.status != Pipe::Status::data) return text;
    text.append(buffer, read.size);
  }
}

PollResult wait_exit(ChildProcess& child) {
  PollResult result;
  EXPECT_TRUE(wait_until([&] {
    result = child.poll();
    return result.status == PollStatus::exited;
  }));
  return result;
}

struct Output {
  std::string out;
  std::string err;
  PollResult exit;
};

Output run_sh(const std::string& script, SpawnOptions options = {}) {
  auto child = spawn_sh(script, std::move(options));
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  Output output;
  output.out = read_all(*out);
  output.err = read_all(*err);
  output.exit = wait_exit(child);
  return output;
}

TEST(SpawnProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},          {"exit 2", 2},          {"exit 3", 3},          {"exit 255", 255},
      {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"kill -PIPE $$", 141},
  };
  for (const auto& c : cases) {
    auto result = run_sh(c.script);
    EXPECT_EQ(result.exit.status, PollStatus::exited) << c.script;
    EXPECT_EQ(result.exit.exit_code, c.code) << c.script;
  }
}

TEST(SpawnProcess, PollKeepsReportingTheSameExit) {
  auto child = spawn_sh("exit 5");
  ASSERT_EQ(wait_exit(child).exit_code, 5);
  for (int i = 0; i < 3; ++i) {
    auto again = child.poll();
    EXPECT_EQ(again.status, PollStatus::exited);
    EXPECT_EQ(again.exit_code, 5);
  }
}

TEST(SpawnProcess, ArgumentsWorkingDirectoryAndStreams) {
  TempDir dir;
  SpawnOptions options;
  options.working_dir = dir.path();
  options.program = "sh";
  // Arguments arrive one by one, blanks, quotes and empty ones included, never through a shell.
  options.args = {"-c",    R"(printf '[%s]' "$@"; pwd >&2; readlink /proc/$$/fd/0 >&2)",
                  "sh",    "",
                  "a b",   "'q'",
                  "$HOME", "--pair"};
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(read_all(*out), "[][a b]['q'][$HOME][--pair]");
  EXPECT_EQ(read_all(*err), dir.path().string() + "\n/dev/null\n");
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
}

TEST(SpawnProcess, AddedVariablesReplaceThoseOfTheSameName) {
  ScopedEnv old_value("VARNEL_PROCESS_PROBE", "old");
  ScopedEnv kept("VARNEL_PROCESS_KEPT", "kept");
  SpawnOptions options;
  options.add_env = {{"VARNEL_PROCESS_PROBE", "new=value"}, {"VARNEL_PROCESS_ADDED", ""}};
  auto result = run_sh(
      "env | grep -c '^VARNEL_PROCESS_PROBE='; printf '%s|%s|%s|%s' \"$VARNEL_PROCESS_PROBE\" "
      "\"$VARNEL_PROCESS_KEPT\" \"${VARNEL_PROCESS_ADDED-unset}\" "
      "\"${VARNEL_PROCESS_OTHER-unset}\"",
      options);
  EXPECT_EQ(result.out, "1\nnew=value|kept||unset");
}

TEST(SpawnProcess, NoDescriptorOfTheProgramReachesTheChild) {
  // Opened without close-on-exec, as a library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto fd = std::to_string(leaked);
  auto result = run_sh("for fd in 0 1 2 " + fd +
                       "; do [ -e /proc/$$/fd/$fd ] && printf 'open ' || printf 'closed '; done");
  ::close(leaked);
  EXPECT_EQ(result.out, "open open open closed ");
}

// The program ignores SIGXFSZ (and a library may ignore SIGPIPE); an ignored signal stays ignored
// across exec, so the runner and an installer would inherit that without the reset at spawn.
// (glibc's own signals, 32 and 33, are left ignored in a spawned child by glibc itself.)
TEST(SpawnProcess, AChildStartsWithNoSignalIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous_xfsz = {}, previous_pipe = {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_xfsz), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  auto result = run_sh("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status");
  ::sigaction(SIGXFSZ, &previous_xfsz, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  const unsigned long long ignored = std::stoull(result.out, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << result.out;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.out;
}

TEST(SpawnProcess, StartFailuresCarryTheSystemText) {
  struct Case {
    const char* name;
    SpawnOptions options;
    const char* text;
  };
  TempDir dir;
  SpawnOptions missing_program;
  missing_program.program = "varnel-no-such-program";
  SpawnOptions missing_dir;
  missing_dir.program = "sh";
  missing_dir.working_dir = dir.path() / "absent";
  fs::path not_executable = dir.path() / "plain-file";
  write_file(not_executable, "#!/bin/sh\n");
  SpawnOptions refused;
  refused.program = not_executable.string();
  const std::vector<Case> cases = {
      {"program not on PATH", missing_program, "No such file or directory (os error 2)"},
      {"working directory missing", missing_dir, "No such file or directory (os error 2)"},
      {"not executable", refused, "Permission denied (os error 13)"},
  };
  auto children_before = children_of_this_process().size();
  for (const auto& c : cases) {
    auto child = platform::spawn_process(c.options);
    ASSERT_FALSE(child.ok()) << c.name;
    EXPECT_EQ(child.error(), c.text) << c.name;
  }
  // A failed start leaves nothing behind to reap (an earlier test's released child may end
  // meanwhile, so the count can only fall).
  EXPECT_LE(children_of_this_process().size(), children_before);
}

TEST(SpawnProcess, TheProgramIsSearchedOnPath) {
  TempDir dir;
  fs::path program = dir.path() / "varnel-probe-program";
  write_file(program, "#!/bin/sh\necho found \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  std::string path = dir.path().string() + ":" + std::getenv("PATH");
  ScopedEnv search("PATH", path);
  SpawnOptions options;
  options.program = "varnel-probe-program";
  options.args = {"x"};
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(*out), "found x\n");
}

TEST(ChildProcess, TerminateKillsAndAnEndedProcessIsNoFailure) {
  auto child = spawn_sh("exec sleep 30");
  EXPECT_EQ(child.poll().status, PollStatus::running);
  EXPECT_TRUE(child.terminate().ok());
  auto result = wait_exit(child);
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  // Reaped: terminating again must neither fail nor signal a pid that may have been reused.
  EXPECT_TRUE(child.terminate().ok());

  auto ended = spawn_sh("exit 0");
  int pid = ended.pid();
  ASSERT_TRUE(wait_until([&] { return proc_stat(pid) && proc_stat(pid)->state == 'Z'; }));
  EXPECT_TRUE(ended.terminate().ok());  // ended, not yet reaped
  EXPECT_EQ(wait_exit(ended).exit_code, 0);
}

TEST(ChildProcess, ReleasingNeverTerminatesAndLeavesNoZombie) {
  TempDir dir;
  fs::path gate = dir.path() / "gate";
  auto child = spawn_sh("while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done; exit 0");
  int pid = child.pid();
  auto finished = spawn_sh("exit 0");
  int finished_pid = finished.pid();
  ASSERT_TRUE(
      wait_until([&] { return proc_stat(finished_pid) && proc_stat(finished_pid)->state == 'Z'; }));
  {
    ChildProcess released = std::move(child);
    ChildProcess also_released = std::move(finished);
  }
  EXPECT_FALSE(proc_stat(finished_pid).has_value()) << "an ended child is reaped at release";
  auto still = proc_stat(pid);
  ASSERT_TRUE(still.has_value());
  EXPECT_NE(still->state, 'Z');
  EXPECT_EQ(::kill(pid, 0), 0) << "a released child keeps running";

  write_file(gate, "");
  EXPECT_TRUE(wait_until([&] { return !proc_stat(pid).has_value(); }))
      << "the released child is reaped once it ends";
  EXPECT_TRUE(wait_until([] { return platform::released_children_pending() == 0; }));
  // One reaper serves every release and stays for the rest of the run.
  EXPECT_EQ(threads_named(platform::kChildThreadName), 1u);
}

// A child asked for by a thread that ends at once outlives that thread either way; when the
// program then ends, only a child started to end with it goes too.
TEST(SpawnProcess, OnlyAChildStartedToEndWithTheProgramEndsWithIt) {
  struct Case {
    const char* argument;
    bool ends;
  };
  const Case cases[] = {{"ends-with-program", true}, {"outlives-program", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    SpawnOptions options;
    options.program = (fs::path(VARNEL_BINARY_DIR) / "tests/fixtures/process/spawn_probe").string();
    options.args = {c.argument};
    auto started = platform::spawn_process(options);
    ASSERT_TRUE(started.ok()) << started.error();
    ChildProcess probe = std::move(started).value();
    auto out = probe.take_stdout();
    auto err = probe.take_stderr();
    std::string line;
    char byte = 0;
    for (;;) {
      auto read = out->read(&byte, 1);
      if (read.status == Pipe::Status::interrupted) continue;
      if (read.status != Pipe::Status::data || byte == '\n') break;
      line.push_back(byte);
    }
    ASSERT_FALSE(line.empty()) << read_all(*err);
    const int grandchild = std::stoi(line);
    auto alive = [&] {
      auto stat = proc_stat(grandchild);
      return stat && stat->state != 'Z';
    };
    // The thread that asked for it has ended; a child tied to that thread would be gone by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(alive()) << "the child ended with the thread that asked for it";

    ASSERT_TRUE(probe.terminate().ok());
    EXPECT_EQ(wait_exit(probe).exit_code, 128 + SIGKILL);
    if (c.ends) {
      EXPECT_TRUE(wait_until([&] { return !alive(); })) << "the child outlived the program";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE(alive()) << "the child ended with the program";
      ::kill(grandchild, SIGKILL);
    }
  }
}

void ignore_signal(int) {}

TEST(Pipe, AnInterruptedReadIsReportedAsInterrupted) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto child = spawn_sh("exec sleep 30");
  auto out = child.take_stdout();
  std::atomic<bool> interrupted{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buffer[16];
    for (;;) {
      auto read = out->read(buffer, sizeof buffer);
      if (read.status == Pipe::Status::interrupted) interrupted = true;
      if (read.status == Pipe::Status::end || read.status == Pipe::Status::error) break;
    }
    ended = true;
  });
  EXPECT_TRUE(wait_until([&] {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    return interrupted.load();
  }));
  ASSERT_TRUE(child.terminate().ok());
  reader.join();
  EXPECT_TRUE(ended.load());
  wait_exit(child);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace varnel::testing
