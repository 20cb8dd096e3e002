// desktop.log's open: whatever stands at the file's place, the open returns at once, and only a
// regular file is written. Its writes: lines that cannot all be written leave nothing behind.

#include "runner/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

std::string lines_of(std::size_t count, std::size_t length, char fill) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(length - 1, fill) + "\n";
  return text;
}

// Under the file-size limit a write ends short at the limit, and the rest fails with EFBIG: the
// same short write, then an error, that a disk filling up gives.
TEST(RunnerLogFileWrite, LinesThatCannotAllBeWrittenAreCutBackToWhereTheyBegan) {
  constexpr std::size_t kLimit = 1000;
  testing::TempDir dir("varnel-log");
  const fs::path path = dir.path() / kRunnerLogName;
  struct Step {
    const char* name;
    std::string lines;
    bool kept;
    std::string others;  // appended to the file by someone else just before
  };
  const Step steps[] = {
      {"fits", lines_of(10, 20, 'a'), true, ""},
      {"ends past the limit: written in part, then refused", lines_of(40, 20, 'b'), false, ""},
      {"a smaller one still fits", lines_of(30, 20, 'c'), true, ""},
      {"after what someone else appended", lines_of(10, 20, 'd'), false, "others\n"},
      {"up to the limit exactly", lines_of(1, 190, 'e'), true, ""},
      {"one byte more: refused at once", "\n", false, ""},
  };
  testing::FileSizeLimit limit(kLimit);
  auto log = RunnerLogFile::open(dir.path());
  ASSERT_TRUE(log.has_value());
  std::string expected = "\xEF\xBB\xBF";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.others.empty()) {
      std::ofstream other(path, std::ios::binary | std::ios::app);
      other << step.others;
      expected += step.others;
    }
    ASSERT_EQ(expected.size() + step.lines.size() <= kLimit, step.kept) << "the table is wrong";
    log->write_lines(step.lines);
    if (step.kept) expected += step.lines;
    ASSERT_EQ(testing::read_file(path), expected);
  }
  EXPECT_EQ(expected.size(), kLimit);
}

}  // namespace
}  // namespace varnel
