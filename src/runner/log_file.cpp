#include "runner/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

  // Never blocks: a FIFO (or a device) at the log's place would hold the start up for good. Only
  // a regular file is kept; anything else leaves this start without a log file. Close-on-exec,
  // so no child of the program holds the log open.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (too_big && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return std::nullopt;
  }
  // Emptied once it is known to be a regular file; appending then writes from its start.
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  // Unbuffered: each line reaches the file as one write, at the file's current end.
  std::setvbuf(file, nullptr, _IONBF, 0);
  RunnerLogFile log(file);
  if (too_big || is_new) {
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    if (std::fwrite(kByteOrderMark, 1, 3, file) != 3) std::clearerr(file);
  }
  return log;
}

void RunnerLogFile::write_lines(std::string_view lines) {
  if (lines.empty()) return;
  if (std::fwrite(lines.data(), 1, lines.size(), file_.get()) != lines.size()) {
    std::clearerr(file_.get());
  }
}

}  // namespace varnel
