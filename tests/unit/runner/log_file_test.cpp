// desktop.log's open: whatever stands at the file's place, the open returns at once, and only a
// regular file is written.

#include "runner/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "runner_test_support.hpp"

namespace varnel {
namespace {
namespace fs = std::filesystem;

// Runs the open on a thread of its own; one that blocks is released by opening the FIFO's other
// end, so that a fault fails the test instead of hanging it.
std::optional<RunnerLogFile> open_within_bound(const fs::path& dir, const fs::path& fifo) {
  auto opened = std::async(std::launch::async, [&] { return RunnerLogFile::open(dir); });
  if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the open blocked";
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    auto result = opened.get();
    if (release >= 0) ::close(release);
    return result;
  }
  return opened.get();
}

TEST(RunnerLogFileOpen, AnythingButARegularFileLeavesTheStartWithoutALog) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> make;
  };
  int reader = -1;
  const Case cases[] = {
      {"FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"FIFO that someone reads",
       [&reader](const fs::path& log) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"folder", [](const fs::path& log) { fs::create_directories(log / "inside"); }},
      {"link into a missing folder",
       [](const fs::path& log) { fs::create_symlink(log.parent_path() / "gone" / "x", log); }},
      {"link to a FIFO",
       [](const fs::path& log) {
         ASSERT_EQ(::mkfifo((log.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink(log.parent_path() / "pipe", log);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("varnel-log");
    const fs::path log = dir.path() / kRunnerLogName;
    c.make(log);
    EXPECT_FALSE(open_within_bound(dir.path(), log).has_value());
    if (reader >= 0) {
      // Nothing was written into the pipe.
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0);
      ::close(reader);
      reader = -1;
    }
  }
}

TEST(RunnerLogFileOpen, ARegularFileBehindALinkIsWrittenAndEmptiedWhenTooBig) {
  testing::TempDir dir("varnel-log");
  const fs::path target = dir.path() / "elsewhere.log";
  fs::create_symlink(target, dir.path() / kRunnerLogName);
  {
    auto log = RunnerLogFile::open(dir.path());
    ASSERT_TRUE(log.has_value());
    log->write_lines("one\n");
  }
  EXPECT_EQ(testing::read_file(target), "\xEF\xBB\xBFone\n");

  testing::write_file(target, std::string(kRunnerLogMaxSize + 1, 'x'));
  {
    auto log = RunnerLogFile::open(dir.path());
    ASSERT_TRUE(log.has_value());
    log->write_lines("two\n");
  }
  EXPECT_EQ(testing::read_file(target), "\xEF\xBB\xBFtwo\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / kRunnerLogName));
}

}  // namespace
}  // namespace varnel
