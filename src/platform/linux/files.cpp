#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace varnel::platform {

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(std::generic_category().message(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::generic_category().message(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return text;
    } else if (errno != EINTR) {
      return fail(std::generic_category().message(errno));
    }
  }
}

std::optional<FileLock> FileLock::lock_opened(int fd, Attempt* attempt) {
  *attempt = Attempt::unavailable;
  if (fd < 0) return std::nullopt;
  FileLock lock(fd);
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno == EWOULDBLOCK) *attempt = Attempt::held_elsewhere;
    return std::nullopt;
  }
  *attempt = Attempt::taken;
  return lock;
}

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& path, bool create,
                                           Attempt* attempt) {
  // Not blocking on a FIFO at the file's place, and not following a link out of the folder.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  // Created only where nothing stands: O_CREAT refuses a folder that is already there.
  if (fd < 0 && errno == ENOENT && create) {
    fd = ::open(path.c_str(), flags | O_CREAT, 0600);
    if (fd < 0 && (errno == EISDIR || errno == EEXIST)) fd = ::open(path.c_str(), flags);
  }
  return lock_opened(fd, attempt);
}

std::optional<FileLock> FileLock::try_take_folder(const std::filesystem::path& path,
                                                  Attempt* attempt) {
  const auto folder = path.empty() ? std::filesystem::path(".") : path;
  return lock_opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC),
                     attempt);
}

}  // namespace varnel::platform
