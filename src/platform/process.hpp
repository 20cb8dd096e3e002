#pragma once
// Child processes: start with pipes, poll without blocking, terminate, release without a zombie.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace varnel::platform {

// The parent's reading end of a child's output pipe.
class Pipe {
 public:
  enum class Status { data, end, interrupted, error };
  struct ReadResult {
    Status status = Status::end;
    std::size_t size = 0;
  };

  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // One read of at most `size` bytes; blocks until data, end of stream or an error.
  ReadResult read(char* buffer, std::size_t size);

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::string program;            // a bare name is searched on PATH
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> add_env;  // replace variables of the same name
  bool pipe_output = true;   // stdout and stderr as pipes; otherwise inherited
  bool new_session = false;  // detach from the program's session and process group
  // Descriptors the child receives as its descriptors 3, 4, ... in this order (every other one
  // above 2 is closed).
  std::vector<int> pass_descriptors;
  // The system ends the child (SIGKILL) when the program ends, however it ends: a quit, a crash
  // or a kill. Not for children that must outlive the program (an install line, a browser).
  bool end_with_program = false;
};

enum class PollStatus { running, exited, failed };

struct PollResult {
  PollStatus status = PollStatus::failed;
  int exit_code = 0;  // exited: the exit status, or 128 + the signal that ended it
};

// A started child. Releasing the handle never terminates the process; a child that still runs
// is reaped when it ends, so no zombie is left.
class ChildProcess {
 public:
  ChildProcess(int pid, std::optional<Pipe> out, std::optional<Pipe> err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  std::optional<Pipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<Pipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Zero-timeout poll. Once exited, later polls report the same code.
  PollResult poll();
  // Immediate, forced termination. A process that has already ended is no failure.
  Result<void> terminate();

 private:
  void release();

  int pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// Starts the program, from any thread; the child is started by one lasting thread of the
// program. A program that cannot be found or run, or a working directory that cannot be entered,
// fails here with the system's error text.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// Whether the bytes are a program this system can start: an executable of this machine's kind
// or a script that names its interpreter ("#!"). The error text says what the bytes are not.
Result<void> check_runnable_program(std::string_view bytes);

// Released children that still run (or are not yet collected) and wait to be reaped.
std::size_t released_children_pending();

// The name of the one thread that starts every child and reaps released children. It starts
// with the first child and lives for the rest of the run.
inline constexpr char kChildThreadName[] = "varnel-children";

}  // namespace varnel::platform
