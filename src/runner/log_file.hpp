#pragma once
// desktop.log: the runner's lines, one per line, kept across starts up to a size limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace varnel {

inline constexpr const char* kRunnerLogName = "desktop.log";
// A log larger than this is emptied at the next runner start.
inline constexpr std::uintmax_t kRunnerLogMaxSize = 1'000'000;

// Longest that an ending of the program waits for a change to desktop.log under way.
inline constexpr std::chrono::seconds kRunnerLogEndingWait{5};

// For every ending of the program that its own code makes: from here on desktop.log is not changed
// any more, and a change under way on another thread (a write and its cut-back, an emptying) is
// waited for, kRunnerLogEndingWait at most, so that the file is left holding whole lines. Takes no
// lock and waits for nothing the calling thread does itself, so a thread that fails in the middle
// of a change may call it too.
void finish_runner_log_changes();

class RunnerLogFile {
 public:
  // Creates the directory (missing parents too), then opens desktop.log in it: emptied when
  // too big, otherwise appended to; a new or emptied file starts with the UTF-8 byte-order mark.
  // Nothing when the file cannot be opened.
  static std::optional<RunnerLogFile> open(const std::filesystem::path& dir);

  // Appends whole lines, each already ended by its LF, at the file's current end. A failure is
  // ignored, and what failed leaves nothing behind: lines that could not all be written (a full
  // disk, the file-size limit) are cut back off, so the file holds only whole lines.
  void write_lines(std::string_view lines);

  RunnerLogFile(RunnerLogFile&& other) noexcept;
  RunnerLogFile& operator=(RunnerLogFile&& other) noexcept;
  ~RunnerLogFile();

 private:
  explicit RunnerLogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  // Set when a cut-back failed: the file then ends in a part of a line, and anything appended
  // would be joined to it.
  bool torn_ = false;
};

}  // namespace varnel
