#include "runner/log_file.hpp"

#include <string>
#include <system_error>

namespace varnel {

std::optional<RunnerLogFile> RunnerLogFile::open(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::path path = dir / kRunnerLogName;

  std::error_code size_error;
  std::uintmax_t size = fs::file_size(path, size_error);
  bool too_big = !size_error && size > kRunnerLogMaxSize;
  bool is_new = false;
  if (!too_big) {
    std::error_code status_error;
    fs::file_status status = fs::status(path, status_error);
    is_new = status_error || !fs::exists(status);
  }

  // "e": close-on-exec, so no child of the program holds the log open.
  std::FILE* file = std::fopen(path.c_str(), too_big ? "we" : "ae");
  if (file == nullptr) return std::nullopt;
  // Unbuffered: each line reaches the file as one write, at the file's current end.
  std::setvbuf(file, nullptr, _IONBF, 0);
  RunnerLogFile log(file);
  if (too_big || is_new) {
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    if (std::fwrite(kByteOrderMark, 1, 3, file) != 3) std::clearerr(file);
  }
  return log;
}

void RunnerLogFile::write_line(std::string_view line) {
  // One buffer per reader thread, kept between lines so that a line costs no allocation; an
  // exceptionally long line's buffer is not kept.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  thread_local std::string record;
  record.assign(line);
  record.push_back('\n');
  if (std::fwrite(record.data(), 1, record.size(), file_.get()) != record.size()) {
    std::clearerr(file_.get());
  }
  if (record.capacity() > kKeptCapacity) record = std::string();
}

void RunnerLogFile::write_lines(std::string_view lines) {
  if (lines.empty()) return;
  if (std::fwrite(lines.data(), 1, lines.size(), file_.get()) != lines.size()) {
    std::clearerr(file_.get());
  }
}

}  // namespace varnel
