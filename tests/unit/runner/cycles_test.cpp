// Many starts, stops and crashes leave no zombie, descriptor or thread behind.

#include <cstdlib>
#include <string>

#include "platform/process.hpp"
#include "runner/lines.hpp"
#include "runner_test_support.hpp"

namespace varnel::testing {
namespace {

constexpr int kCycles = 200;

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t children = 0;
  std::size_t threads = 0;
};

Footprint footprint() {
  return {open_descriptors(), children_of_this_process().size(), threads_of_this_process()};
}

// Waits (bounded) until every supervisor thread has ended and every released child is reaped,
// then reports what is left.
Footprint settle(const Footprint& baseline) {
  wait_until([&] {
    auto now = footprint();
    return runner_threads_running() == 0 && platform::released_children_pending() == 0 &&
           zombie_children() == 0 && now.descriptors <= baseline.descriptors &&
           now.children <= baseline.children && now.threads <= baseline.threads;
  });
  return footprint();
}

void expect_back_to(const Footprint& baseline) {
  auto after = settle(baseline);
  EXPECT_EQ(runner_threads_running(), 0u);
  EXPECT_EQ(platform::released_children_pending(), 0u);
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_EQ(after.descriptors, baseline.descriptors);
  EXPECT_EQ(after.children, baseline.children);
  EXPECT_LE(after.threads, baseline.threads);
}

class Cycles : public RunnerTest {
 protected:
  // One full cycle first, so that what lives for the whole run (the reaper) is in the baseline.
  Footprint warm_baseline() {
    spawn_runner(app, false);
    kill_runner(app);
    return settle(footprint());
  }
};

TEST_F(Cycles, StartAndKill) {
  behave({{hang()}});
  auto baseline = warm_baseline();
  for (int i = 0; i < kCycles; ++i) {
    spawn_runner(app, false);
    kill_runner(app);
  }
  expect_back_to(baseline);
  EXPECT_EQ(app.runner().generation->load(), 2u * (kCycles + 1));
}

TEST_F(Cycles, CrashAndRestart) {
  // A node that fails at once, every time: the watcher restarts it without end.
  fs::path bin = root() / "bin";
  fs::create_directories(bin);
  write_file(bin / "node", "#!/bin/sh\necho start >> crashes.txt\necho crashed\nexit 1\n");
  fs::permissions(bin / "node", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto crashes = [&] {
    std::string text = read_file(resources() / "crashes.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  auto baseline = warm_baseline();
  spawn_runner(app, false);
  ASSERT_TRUE(wait_until([&] { return crashes() >= kCycles + 1; }, std::chrono::minutes(5)));
  kill_runner(app);
  expect_back_to(baseline);

  // Every crash added a line and a message; the log stays at its bound.
  auto log = state().log;
  EXPECT_EQ(log.size(), kLogLimit);
  auto messages = std::count(log.begin(), log.end(), "runner exited (Some(1))");
  auto lines = std::count(log.begin(), log.end(), "crashed");
  EXPECT_EQ(messages + lines, static_cast<long>(kLogLimit));
  EXPECT_LE(std::abs(messages - lines), 2);
  EXPECT_FALSE(child_stored());
}

}  // namespace
}  // namespace varnel::testing
