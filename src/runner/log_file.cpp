#include "runner/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace varnel {
namespace {

// Taken for every change to a desktop.log of this process. The starts of the runner overlap (the
// readers of a stopped runner write on until its pipes close) and each has the file open, so a
// cut-back must not meet another start's write, nor an emptying at a start: cut back to an offset
// past the end of a file just emptied, the file would be filled up to it with zero bytes.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

// Changes to a desktop.log of this process under way, and whether the program has begun to end.
// An ending waits for the count to fall without taking a lock: the thread that ends the program
// may be the one that holds the file lock.
std::atomic<int> changes_under_way{0};
std::atomic<bool> ending{false};
thread_local bool changing_here = false;

// One change to the file (a write with its cut-back, an emptying with its mark), begun only while
// the program is not ending. The count is raised before `ending` is read and `ending` set before
// the count is read (both sequentially consistent), so either the change sees the ending and
// does not begin, or the ending sees the change and waits for it.
class Change {
 public:
  Change() {
    changes_under_way.fetch_add(1);
    begun_ = !ending.load();
    if (begun_) {
      changing_here = true;
    } else {
      changes_under_way.fetch_sub(1);
    }
  }
  ~Change() {
    if (!begun_) return;
    changing_here = false;
    changes_under_way.fetch_sub(1);
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  bool begun() const { return begun_; }

 private:
  bool begun_ = false;
};

// Appends bytes whole or not at all. False when the file may now end in a part of them.
bool append_whole(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // ENOSPC, EFBIG (with SIGXFSZ ignored), EIO, ...
    }
  }
  if (written == bytes.size() || written == 0) return true;
  // Appending leaves the descriptor's offset at the end of what was written last, and under the
  // lock no other writer of this process comes between the parts: the bytes began `written`
  // before it, wherever the file's end was then. Only this process writes the log.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const auto begin = end - static_cast<off_t>(written);
  return end >= 0 && begin >= 0 && ::ftruncate(fd, begin) == 0;
}

}  // namespace

std::optional<RunnerLogFile> RunnerLogFile::open(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::path path = dir / kRunnerLogName;

  std::lock_guard lock(file_lock());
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
  // so no child of the program holds the log open. Appending: every write goes to the file's
  // current end, after whatever was written there meanwhile.
  Change change;
  if (!change.begun()) return std::nullopt;
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  RunnerLogFile log(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (too_big && ::ftruncate(fd, 0) != 0)) {
    return std::nullopt;
  }
  if (too_big || is_new) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    log.torn_ = !append_whole(fd, kByteOrderMark);
  }
  return log;
}

void RunnerLogFile::write_lines(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(file_lock());
  Change change;
  if (change.begun() && !torn_) torn_ = !append_whole(fd_, lines);
}

void finish_runner_log_changes() {
  ending.store(true);
  const int own = changing_here ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + kRunnerLogEndingWait;
  while (changes_under_way.load() > own && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RunnerLogFile::RunnerLogFile(RunnerLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), torn_(other.torn_) {}

RunnerLogFile& RunnerLogFile::operator=(RunnerLogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    torn_ = other.torn_;
  }
  return *this;
}

RunnerLogFile::~RunnerLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnel
