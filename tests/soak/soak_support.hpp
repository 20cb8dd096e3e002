#pragma once
// Shared pieces of the soak: a program layout with a fixture runner, bounded waits, and views of
// this process in /proc (descriptors, threads, child processes, memory).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "support/fake_app.hpp"
#include "support/process_view.hpp"
#include "support/scratch.hpp"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VARNEL_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VARNEL_SOAK_SANITIZED 1
#endif
#endif
#ifndef VARNEL_SOAK_SANITIZED
#define VARNEL_SOAK_SANITIZED 0
#endif

namespace varnel::soak {

using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;
using nlohmann::json;

// Sanitized builds run the same cases with smaller counts, so their pass stays bounded too.
inline constexpr bool kSanitized = VARNEL_SOAK_SANITIZED != 0;
inline constexpr int scaled(int count, int sanitized_count) {
  return kSanitized ? sanitized_count : count;
}

// Generous bounds for things that take milliseconds to seconds; never a measure of speed.
inline constexpr std::chrono::seconds kPatience{120};

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- This process as /proc shows it.

inline std::size_t count_entries(const char* dir) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

inline std::size_t open_descriptors() {
  // The iterator's own descriptor is counted every time, so it cancels out of comparisons.
  return count_entries("/proc/self/fd");
}
inline std::size_t thread_count() {
  return testing::transient_threads();
}

struct ChildInfo {
  int pid = 0;
  char state = '?';
};

inline std::vector<ChildInfo> children() {
  std::vector<ChildInfo> found;
  std::error_code error;
  const int self = ::getpid();
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = slurp(it->path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) found.push_back({std::stoi(name), state});
  }
  return found;
}

inline std::size_t zombies() {
  auto all = children();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const ChildInfo& c) { return c.state == 'Z'; }));
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
inline long status_kib(const std::string& field) {
  std::istringstream text(slurp("/proc/self/status"));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
inline long rss_kib() {
  return status_kib("VmRSS");
}
// Resets the peak (VmHWM) to the current RSS; false where the kernel does not allow it.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}
inline long peak_rss_kib() {
  return status_kib("VmHWM");
}

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  std::size_t zombies = 0;
};

inline Footprint footprint() {
  auto all = children();
  std::size_t dead = static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const ChildInfo& c) { return c.state == 'Z'; }));
  return {open_descriptors(), thread_count(), all.size(), dead};
}

inline std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << "fds " << f.descriptors << ", threads " << f.threads << ", children " << f.children
             << ", zombies " << f.zombies;
}

// Gives the detached supervisor threads and the reaper a bounded time to finish, then says what
// is left.
inline Footprint settle(const Footprint& baseline, std::chrono::milliseconds limit = kPatience) {
  wait_until(
      [&] {
        auto now = footprint();
        return runner_threads_running() == 0 && platform::released_children_pending() == 0 &&
               now.zombies == 0 && now.descriptors <= baseline.descriptors &&
               now.threads <= baseline.threads && now.children <= baseline.children;
      },
      limit);
  return footprint();
}

inline void expect_back_to(const Footprint& baseline, const Footprint& after) {
  EXPECT_EQ(runner_threads_running(), 0u);
  EXPECT_EQ(platform::released_children_pending(), 0u);
  EXPECT_EQ(after.zombies, 0u) << after;
  EXPECT_EQ(after.children, baseline.children) << after;
  EXPECT_LE(after.descriptors, baseline.descriptors) << "baseline " << baseline;
  EXPECT_LE(after.threads, baseline.threads) << "baseline " << baseline;
}

// A figure for the report, printed in the test's output.
inline void report(const std::string& text) {
  std::printf("[soak] %s\n", text.c_str());
}

// ---- A program layout: <root>/varnel as the executable, tests/soak/soak_runner.mjs as
// <root>/resources/runner.mjs, the data folder <root>/data, and a fake application.

class RunnerSoak : public ::testing::Test {
 protected:
  RunnerSoak()
      : hub_env_("VARNEL_HUB", "https://hub.example.test/"),
        data_env_("VARNEL_DATA_DIR", (dir_.path() / "data").string()),
        update_host_env_("VARNEL_UPDATE_HOST", "127.0.0.1:9") {
    fs::create_directories(resources());
    fs::copy_file(fs::path(VARNEL_SOURCE_DIR) / "tests/soak/soak_runner.mjs",
                  resources() / "runner.mjs");
    app.set_executable_path(dir_.path() / "varnel");
    behave({json{{"hang", true}}});
  }

  void TearDown() override {
    kill_runner(app);
    EXPECT_TRUE(wait_until([] { return runner_threads_running() == 0; }))
        << runner_threads_running() << " supervisor threads still running";
  }

  fs::path root() const { return dir_.path(); }
  fs::path resources() const { return dir_.path() / "resources"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path desktop_log() const { return data() / "desktop.log"; }

  // What the n-th start of the fixture runner does; the last entry for every later start.
  void behave(const std::vector<json>& starts) {
    put_file(resources() / "behaviour.json", json{{"starts", starts}}.dump());
  }
  void go(const std::string& file) { put_file(resources() / file, ""); }
  std::size_t starts() const {
    std::string text = slurp(resources() / "starts.txt");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // A stand-in "node" early on PATH for cases that want a start to cost almost nothing.
  std::unique_ptr<ScopedEnv> fake_node(const std::string& script) {
    fs::path bin = root() / "bin";
    fs::create_directories(bin);
    put_file(bin / "node", "#!/bin/sh\n" + script);
    fs::permissions(bin / "node", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + (path ? path : ""));
  }

  RunnerState state() {
    auto& guarded = *app.runner().state;
    std::lock_guard lock(guarded.mutex);
    return guarded.value;
  }
  bool wait_for_state(const std::function<bool(const RunnerState&)>& done,
                      std::chrono::milliseconds limit = kPatience) {
    return wait_until([&] { return done(state()); }, limit);
  }
  bool log_has(const std::string& entry) {
    auto log = state().log;
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  // One spawn and kill, settled, so that what lives for the whole run (the reaper thread, the
  // fake application's loop) is part of the baseline.
  Footprint warm_baseline() {
    spawn_runner(app, false);
    kill_runner(app);
    Footprint start = footprint();
    start.children = 0;
    start.zombies = 0;
    return settle(start);
  }

 private:
  TempDir dir_;
  ScopedEnv hub_env_;
  ScopedEnv data_env_;
  // Update trigger lines reach a port where nothing listens, so a check ends at once.
  ScopedEnv update_host_env_;

 protected:
  testing::FakeApp app;
};

}  // namespace varnel::soak
