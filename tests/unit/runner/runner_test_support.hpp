/*
 * Supplies the runner tests with a polling wait bounded by a deadline, whole-file reads and
 * writes, the JSON actions of the fixture runner's behaviour.json, and /proc readings of this
 * process's children, zombies and descriptors. FileSizeLimit lowers the file-size limit for one
 * scope. RunnerTest builds a fresh program layout for each test. A test writes behaviour with
 * behave before spawn_runner, then reads the child's record.jsonl and locked snapshots of the
 * runner state. TearDown stops the runner and waits until every supervisor thread has returned.
 */
#pragma once
// Shared pieces of the runner tests: a temporary program layout with the fixture runner,
// environment overrides, bounded waits and views of this process in /proc.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.hpp"
#include "support/fake_app.hpp"
#include "support/process_view.hpp"
#include "support/scratch.hpp"

namespace varnel::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: these bound a wait for something that happens in milliseconds.
inline constexpr std::chrono::seconds kPatience{60};

// Polls every 2 ms. Past the deadline the answer is one last call of done, so a condition met
// right at the limit still counts.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes two lowercase digits per byte, high nibble first, so "\xFF\n" becomes "ff0a". Output
// bytes travel as hex because nlohmann::json throws when dumping a string that is not valid UTF-8.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// Fixture-runner actions.
inline json out(std::string_view bytes) {
  return {{"out", hex(bytes)}};
}
inline json err(std::string_view bytes) {
  return {{"err", hex(bytes)}};
}
inline json wait_for(const std::string& file) {
  return {{"wait", file}};
}
inline json exit_with(int code) {
  return {{"exit", code}};
}
inline json hang() {
  return {{"hang", true}};
}

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
};

// Parses after the last ')' because the command name in parentheses may itself hold spaces or ')'.
// For example, "123 (node) S 456 ..." gives state 'S' and ppid 456.
inline std::optional<ProcStat> proc_stat(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  rest >> stat.state >> stat.ppid;
  return stat;
}

// The error_code overload turns an unreadable /proc into an empty list. A process that exits
// during the scan is skipped through proc_stat's nullopt.
inline std::vector<ProcStat> children_of_this_process() {
  std::vector<ProcStat> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = proc_stat(std::stoi(name));
    if (stat && stat->ppid == ::getpid()) children.push_back(*stat);
  }
  return children;
}

inline std::size_t zombie_children() {
  std::size_t count = 0;
  for (const auto& child : children_of_this_process()) count += child.state == 'Z';
  return count;
}

// The count includes the descriptor the iterator itself holds open, so only compare counts taken
// this same way.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// This process's file-size limit (`ulimit -f`) lowered to a number of bytes, with SIGXFSZ ignored
// as the program ignores it, so that a write past the limit fails with EFBIG; both are restored
// at the end of the scope. Children started meanwhile inherit the limit.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, since its default action would end the test
  // process at the first oversized write. Only the soft limit moves, so it can be raised back.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit_), 0);
    rlimit lowered = previous_limit_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // Restores the limit first, so no write meets the lowered limit once SIGXFSZ has its default
  // action again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction previous_action_ = {};
  rlimit previous_limit_ = {};
};

inline std::size_t threads_of_this_process() {
  return transient_threads();
}

// A program layout in a temporary folder: <root>/varnel as the executable's path, the fixture
// runner as <root>/resources/runner.mjs, the data folder <root>/data, and a fake application.
class RunnerTest : public ::testing::Test {
 protected:
  // dir_ is declared before both ScopedEnv fields and so is built first, which data_env_ needs for
  // its path; reordering the fields would break that. The default behaviour is one start that
  // hangs.
  RunnerTest()
      : hub_env_("VARNEL_HUB", "https://hub.example.test/"),
        data_env_("VARNEL_DATA_DIR", (dir_.path() / "data").string()) {
    fs::create_directories(resources());
    fs::copy_file(fs::path(VARNEL_SOURCE_DIR) / "tests/fixtures/runner/runner.mjs",
                  resources() / "runner.mjs");
    app.set_executable_path(dir_.path() / "varnel");
    behave({{hang()}});
  }

  // Runs before the fields are destroyed, so the runner and its threads are gone before the
  // temporary folder is removed and the environment restored.
  void TearDown() override {
    kill_runner(app);
    EXPECT_TRUE(wait_until([] { return runner_threads_running() == 0; }))
        << runner_threads_running() << " supervisor threads still running";
  }

  fs::path root() const { return dir_.path(); }
  fs::path resources() const { return dir_.path() / "resources"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path desktop_log() const { return data() / "desktop.log"; }

  // One list of actions per start.
  void behave(const std::vector<std::vector<json>>& starts) {
    write_file(resources() / "behaviour.json", json{{"starts", starts}}.dump());
  }
  void go(const std::string& file) { write_file(resources() / file, ""); }

  std::vector<json> records() const {
    std::vector<json> lines;
    std::istringstream text(read_file(resources() / "record.jsonl"));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
  }
  bool wait_for_records(std::size_t count) {
    return wait_until([&] { return records().size() >= count; });
  }

  // Copies the value under its mutex, so the caller checks a consistent snapshot without holding
  // the lock.
  RunnerState state() {
    auto& guarded = *app.runner().state;
    std::lock_guard lock(guarded.mutex);
    return guarded.value;
  }
  bool wait_for_state(const std::function<bool(const RunnerState&)>& done) {
    return wait_until([&] { return done(state()); });
  }
  bool log_has(const std::string& entry) {
    auto log = state().log;
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  bool child_stored() {
    auto& guarded = *app.runner().child;
    std::lock_guard lock(guarded.mutex);
    return guarded.value.has_value();
  }

 private:
  TempDir dir_;
  ScopedEnv hub_env_;
  ScopedEnv data_env_;

 protected:
  FakeApp app;
};

}  // namespace varnel::testing
