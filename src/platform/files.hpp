#pragma once
// Reading small files that something else may have put in the program's folders, and locks on
// files that outlive the program in the processes it starts.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace varnel::platform {

// The whole content of a regular file. The open never blocks, so a FIFO or a device at the
// file's place cannot hold the caller up (some callers are on the main thread): anything but a
// regular file is an error, as is a file that cannot be opened or read.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a file or a folder. It is held while this object lives
// and, after that, for as long as any process that inherited its descriptor keeps it open. The
// descriptor is opened for reading only, which is all flock needs, so a lock can be had in a
// read-only folder or on a read-only file system, and on a folder standing at the file's place.
class FileLock {
 public:
  enum class Attempt { taken, held_elsewhere, unavailable };

  // Takes the lock on the file without waiting. With `create`, a missing file is created (mode
  // 0600); without it, a missing file is `unavailable`, as is one that cannot be opened (a link
  // is not followed, and a FIFO does not block the open).
  static std::optional<FileLock> try_take(const std::filesystem::path& path, bool create,
                                          Attempt* attempt);
  // Takes the lock on the folder itself without waiting; a missing or unreadable folder is
  // `unavailable`.
  static std::optional<FileLock> try_take_folder(const std::filesystem::path& path,
                                                 Attempt* attempt);

  // Close-on-exec: it reaches a child only where the child is given it on purpose.
  int descriptor() const { return fd_.get(); }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static std::optional<FileLock> lock_opened(int fd, Attempt* attempt);
  UniqueFd fd_;
};

}  // namespace varnel::platform
