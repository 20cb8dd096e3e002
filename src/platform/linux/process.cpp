// Child processes on Linux: posix_spawnp with pipes, waitpid polling, SIGKILL, and a reaper
// that collects the children whose handles were released while they still ran.

#include "platform/process.hpp"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <link.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace varnel::platform {
namespace {

std::string errno_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// A pipe whose both ends are close-on-exec and above the three standard descriptors, so that
// dup2 onto 1 or 2 in the child always produces a fresh, inheritable descriptor.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail("cannot create a pipe: " + errno_text(errno));
    end = UniqueFd(moved);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(ends[0]), std::move(ends[1]));
}

struct FileActions {
  posix_spawn_file_actions_t value;
  int init_error = 0;
  FileActions() { init_error = posix_spawn_file_actions_init(&value); }
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&value);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  int init_error = 0;
  SpawnAttr() { init_error = posix_spawnattr_init(&value); }
  ~SpawnAttr() {
    if (init_error == 0) posix_spawnattr_destroy(&value);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Reads a wait status as one exit code: the exit status, or 128 + the ending signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

enum class Reap { reaped, running, gone };

Reap try_reap(pid_t pid, int* code) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (code != nullptr) *code = exit_code_of(status);
      return Reap::reaped;
    }
    if (got == 0) return Reap::running;
    if (errno == EINTR) continue;
    return Reap::gone;  // ECHILD: not (or no longer) our child
  }
}

// One process-wide thread that collects released children once they end. It polls with a
// growing interval while it has children, and sleeps on the condition variable while it has
// none. It is started with the first child, not with the first release, so that it is there for
// the rest of the run whichever way the children end; it carries a name so that it can be told
// from threads that come and go. The object is never destroyed, so the detached thread can never
// outlive it.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  // Starts the thread if it is not running yet. Without a thread, adopted pids stay listed and
  // the next call tries again.
  void ensure_running() noexcept {
    std::lock_guard lock(mutex_);
    start_locked();
  }

  void adopt(pid_t pid) noexcept {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
    interval_ = kFirstInterval;
    start_locked();
    cv_.notify_one();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pids_.size();
  }

 private:
  static constexpr std::chrono::milliseconds kFirstInterval{5};
  static constexpr std::chrono::milliseconds kLongestInterval{500};

  void start_locked() noexcept {
    if (started_) return;
    try {
      std::thread thread([this] { run(); });
      ::pthread_setname_np(thread.native_handle(), kReaperThreadName);
      thread.detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !pids_.empty(); });
      for (auto it = pids_.begin(); it != pids_.end();) {
        it = try_reap(*it, nullptr) == Reap::running ? std::next(it) : pids_.erase(it);
      }
      if (pids_.empty()) continue;
      cv_.wait_for(lock, interval_);
      interval_ = std::min(interval_ * 2, kLongestInterval);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<pid_t> pids_;
  std::chrono::milliseconds interval_ = kFirstInterval;
  bool started_ = false;
};

// The program's environment with the added variables replacing those of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& add_env) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(add_env.begin(), add_env.end(),
                                [&](const auto& added) { return added.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : add_env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

Pipe::ReadResult Pipe::read(char* buffer, std::size_t size) {
  if (fd_ < 0) return {Status::error, 0};
  ssize_t got = ::read(fd_, buffer, size);
  if (got > 0) return {Status::data, static_cast<std::size_t>(got)};
  if (got == 0) return {Status::end, 0};
  if (errno == EINTR) return {Status::interrupted, 0};
  return {Status::error, 0};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_ && try_reap(pid_, nullptr) == Reap::running) {
    Reaper::instance().adopt(pid_);
  }
  pid_ = -1;
  reaped_ = false;
}

PollResult ChildProcess::poll() {
  if (pid_ <= 0) return {PollStatus::failed, 0};
  if (reaped_) return {PollStatus::exited, exit_code_};
  switch (try_reap(pid_, &exit_code_)) {
    case Reap::reaped:
      reaped_ = true;
      return {PollStatus::exited, exit_code_};
    case Reap::running:
      return {PollStatus::running, 0};
    case Reap::gone:
      break;
  }
  return {PollStatus::failed, 0};
}

Result<void> ChildProcess::terminate() {
  if (pid_ <= 0) return fail("no process");
  // Once reaped the pid may belong to another process: never signal it again.
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail("cannot terminate process " + std::to_string(pid_) + ": " + errno_text(errno));
}

Result<void> check_runnable_program(std::string_view bytes) {
#if defined(__x86_64__)
  constexpr std::uint16_t kMachine = EM_X86_64;
  constexpr const char* kMachineName = "x86-64";
#elif defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
  constexpr const char* kMachineName = "AArch64";
#elif defined(__i386__)
  constexpr std::uint16_t kMachine = EM_386;
  constexpr const char* kMachineName = "x86";
#elif defined(__arm__)
  constexpr std::uint16_t kMachine = EM_ARM;
  constexpr const char* kMachineName = "ARM";
#elif defined(__riscv)
  constexpr std::uint16_t kMachine = EM_RISCV;
  constexpr const char* kMachineName = "RISC-V";
#else
#error "no ELF machine known for this architecture"
#endif
  if (bytes.starts_with("#!")) return {};
  const std::string refusal = std::string(
                                  "the downloaded installer is not a program for this "
                                  "system (neither a Linux executable for ") +
                              kMachineName + " nor a script starting with #!)";
  if (bytes.size() < sizeof(ElfW(Ehdr)) || !bytes.starts_with(ELFMAG)) return fail(refusal);
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes.data(), sizeof header);
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData ||
      header.e_machine != kMachine || (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
    return fail(refusal);
  }
  return {};
}

std::size_t released_children_pending() {
  return Reaper::instance().pending();
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  if (options.program.empty()) return fail("no program given");
  Reaper::instance().ensure_running();

  UniqueFd out_read, out_write, err_read, err_write;
  if (options.pipe_output) {
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    out_read = std::move(out->first);
    out_write = std::move(out->second);
    err_read = std::move(err->first);
    err_write = std::move(err->second);
  }

  FileActions actions;
  if (actions.init_error != 0) return fail(errno_text(actions.init_error));
  SpawnAttr attr;
  if (attr.init_error != 0) return fail(errno_text(attr.init_error));

  int rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && options.pipe_output) {
    rc = posix_spawn_file_actions_adddup2(&actions.value, out_write.get(), STDOUT_FILENO);
    if (rc == 0)
      rc = posix_spawn_file_actions_adddup2(&actions.value, err_write.get(), STDERR_FILENO);
  }
  // Given on purpose, so each is inherited even when it has its number already and is
  // close-on-exec. Moved out of the way first, so that no dup2 overwrites a descriptor that a
  // later one still has to copy.
  std::vector<UniqueFd> moved;
  for (const int given : options.pass_descriptors) {
    if (rc != 0) break;
    const int copy = ::fcntl(given, F_DUPFD_CLOEXEC,
                             STDERR_FILENO + 1 + static_cast<int>(options.pass_descriptors.size()));
    if (copy < 0) return fail("cannot pass a descriptor: " + errno_text(errno));
    moved.emplace_back(copy);
  }
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(moved.size());
  for (std::size_t i = 0; rc == 0 && i < moved.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&actions.value, moved[i].get(),
                                          STDERR_FILENO + 1 + static_cast<int>(i));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened by libraries without close-on-exec must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, first_free);
#else
  (void)first_free;
#endif
  if (rc == 0 && options.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.working_dir->c_str());
  }
  if (rc != 0) return fail(errno_text(rc));

  // The child starts with no blocked signals and default dispositions, whatever this
  // program's threads have set up.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  rc = posix_spawnattr_setsigmask(&attr.value, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, flags);
  if (rc != 0) return fail(errno_text(rc));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options.add_env);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  // glibc's posix_spawnp reports a failed chdir or exec (ENOENT, EACCES, ...) as its result.
  pid_t pid = -1;
  rc = posix_spawnp(&pid, options.program.c_str(), &actions.value, &attr.value, argv.data(),
                    envp.data());
  if (rc != 0) return fail(errno_text(rc));

  out_write.reset();
  err_write.reset();
  std::optional<Pipe> out, err;
  if (options.pipe_output) {
    out.emplace(out_read.release());
    err.emplace(err_read.release());
  }
  return ChildProcess(pid, std::move(out), std::move(err));
}

}  // namespace varnel::platform
