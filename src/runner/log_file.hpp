#pragma once
// desktop.log: the runner's lines, one per line, kept across starts up to a size limit.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace varnel {

inline constexpr const char* kRunnerLogName = "desktop.log";
// A log larger than this is emptied at the next runner start.
inline constexpr std::uintmax_t kRunnerLogMaxSize = 1'000'000;

class RunnerLogFile {
 public:
  // Creates the directory (missing parents too), then opens desktop.log in it: emptied when
  // too big, otherwise appended to; a new or emptied file starts with the UTF-8 byte-order mark.
  // Nothing when the file cannot be opened.
  static std::optional<RunnerLogFile> open(const std::filesystem::path& dir);

  // Writes whole lines, each already ended by its LF, in one write; a failure is ignored.
  void write_lines(std::string_view lines);

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  explicit RunnerLogFile(std::FILE* file) : file_(file) {}
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace varnel
