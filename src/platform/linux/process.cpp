// Child processes on Linux: fork and exec with pipes on one lasting thread, waitpid polling,
// SIGKILL, and the same thread reaping the children whose handles were released while they ran.

#include "platform/process.hpp"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <link.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// A pipe whose both ends are close-on-exec and at or above `lowest` (above the three standard
// descriptors at least), so that dup2 onto 1 or 2 in the child always produces a fresh,
// inheritable descriptor.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(int lowest = STDERR_FILENO + 1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() >= lowest) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) return fail("cannot create a pipe: " + errno_text(errno));
    end = UniqueFd(moved);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(ends[0]), std::move(ends[1]));
}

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

// Everything a child does between fork and exec, prepared before the fork: in a program with
// threads the child may make only async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::vector<std::string> candidates;  // the paths exec tries, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* working_dir = nullptr;
  int out_write = -1;
  int err_write = -1;
  std::vector<int> pass_descriptors;  // become descriptors 3, 4, ... in this order
  bool new_session = false;
  bool end_with_program = false;
  pid_t parent = 0;
};

// The descriptor the child reports a failed start through, and the one it parks a passed
// descriptor on, sit above every descriptor the child sets up.
constexpr int kHighDescriptor = 10;
constexpr std::size_t kMostPassed = kHighDescriptor - (STDERR_FILENO + 1);

// The paths that a search for the program tries, as posix_spawnp does: a name with a slash as it
// is; a bare name in every folder of the program's PATH (an empty entry is the working folder),
// or of "/bin:/usr/bin" when PATH is not set.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return candidates;
}

[[noreturn]] void report_and_end(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from `first` on but `kept`.
void close_from(int first, int kept) {
  if (kept > first) ::close_range(first, kept - 1, 0);
  if (::close_range(std::max(first, kept + 1), ~0u, 0) == 0) return;
  // Kernels before 5.9 have no close_range.
  struct rlimit limit {};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                          : 1 << 16;
  for (int fd = first; fd < static_cast<int>(last); ++fd) {
    if (fd != kept) ::close(fd);
  }
}

// The child's side, up to its exec. Every failure goes back through `report` as an errno value.
[[noreturn]] void become_child(const ChildPlan& plan, int report) {
  if (plan.end_with_program) {
    // SIGKILL once the thread that forked this child ends; that thread lives as long as the
    // program, so the child ends with the program, however the program ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_end(report, errno);
    // The program may have ended between the fork and the request; nothing would signal then.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // No blocked signals and default dispositions, whatever this program's threads set up. The
  // dispositions go first, while everything is still blocked.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  if (plan.new_session && ::setsid() < 0) report_and_end(report, errno);

  // Parked high first: a passed descriptor may be one of the standard ones set up next, or the
  // number another one is given.
  int parked[kMostPassed];
  const std::size_t passed_count = plan.pass_descriptors.size();
  for (std::size_t i = 0; i < passed_count; ++i) {
    parked[i] = ::fcntl(plan.pass_descriptors[i], F_DUPFD, kHighDescriptor);
    if (parked[i] < 0) report_and_end(report, errno);
  }
  const int null_device = ::open("/dev/null", O_RDONLY);
  if (null_device < 0) report_and_end(report, errno);
  if (null_device != STDIN_FILENO) {
    if (::dup2(null_device, STDIN_FILENO) < 0) report_and_end(report, errno);
    ::close(null_device);
  }
  if (plan.out_write >= 0 && ::dup2(plan.out_write, STDOUT_FILENO) < 0) {
    report_and_end(report, errno);
  }
  if (plan.err_write >= 0 && ::dup2(plan.err_write, STDERR_FILENO) < 0) {
    report_and_end(report, errno);
  }
  int first_closed = STDERR_FILENO + 1;
  for (std::size_t i = 0; i < passed_count; ++i, ++first_closed) {
    if (::dup2(parked[i], first_closed) < 0) report_and_end(report, errno);
  }
  // Descriptors opened by libraries without close-on-exec must not reach the child either.
  close_from(first_closed, report);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) report_and_end(report, errno);

  // As the search of execvp: a folder where the program is missing or cannot be reached is
  // passed over; a program found but refused is reported as refused unless a later one starts.
  int error = ENOENT;
  bool refused = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    switch (error) {
      case EACCES:
        refused = true;
        continue;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      default:
        report_and_end(report, error);
    }
  }
  report_and_end(report, refused ? EACCES : error);
}

// Forks and execs one child on the calling thread; the exec's outcome comes back through a
// close-on-exec pipe, so a start that failed is reported here with the system's error.
Result<pid_t> start_child(const ChildPlan& plan) {
  auto report = make_pipe(kHighDescriptor);
  if (!report) return fail(report.error());
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) become_child(plan, report->second.get());
  report->second.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->first.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return pid;  // the exec closed the pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(errno_text(error));
}

// One process-wide thread that starts every child and collects released children once they end.
//
// Every child is started here because the parent-death signal follows the thread that forked the
// child, not the process: children that must end with the program are started by a thread that
// lives as long as the program, whichever thread asked for them (the main thread, an update
// check's thread, a watcher thread that ends right after it restarted the runner).
//
// It polls released children with a growing interval while it has some, and sleeps on the
// condition variable while it has none and nothing to start. It starts with the first child and
// lives for the rest of the run; it carries a name so that it can be told from threads that come
// and go. It blocks every signal, so none of the program's is handled on it. The object is never
// destroyed, so the detached thread can never outlive it.
class ChildThread {
 public:
  static ChildThread& instance() {
    static ChildThread* children = new ChildThread;
    return *children;
  }

  // Starts the child on this thread and waits until it has been started or has failed.
  Result<pid_t> start(const ChildPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(mutex_);
    if (!start_locked()) return fail("cannot start the thread that starts child processes");
    jobs_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return std::move(job.outcome);
  }

  void adopt(pid_t pid) noexcept {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
    interval_ = kFirstInterval;
    start_locked();
    work_.notify_one();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pids_.size();
  }

 private:
  struct Job {
    const ChildPlan* plan;
    Result<pid_t> outcome = fail("not started");
    bool done = false;
  };

  static constexpr std::chrono::milliseconds kFirstInterval{5};
  static constexpr std::chrono::milliseconds kLongestInterval{500};

  // Without a thread, adopted pids stay listed and the next call tries again.
  bool start_locked() noexcept {
    if (started_) return true;
    // Created with every signal blocked, so that none reaches it before it could block them.
    sigset_t all_signals, previous;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    try {
      std::thread thread([this] { run(); });
      ::pthread_setname_np(thread.native_handle(), kChildThreadName);
      thread.detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !jobs_.empty() || !pids_.empty(); });
      while (!jobs_.empty()) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        Result<pid_t> outcome = start_child(*job->plan);
        lock.lock();
        job->outcome = std::move(outcome);
        job->done = true;
        done_.notify_all();
      }
      for (auto it = pids_.begin(); it != pids_.end();) {
        it = try_reap(*it, nullptr) == Reap::running ? std::next(it) : pids_.erase(it);
      }
      if (pids_.empty()) continue;
      if (!work_.wait_for(lock, interval_, [this] { return !jobs_.empty(); })) {
        interval_ = std::min(interval_ * 2, kLongestInterval);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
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
    ChildThread::instance().adopt(pid_);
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
  return ChildThread::instance().pending();
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  if (options.program.empty()) return fail("no program given");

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

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options.add_env);

  ChildPlan plan;
  plan.candidates = program_candidates(options.program);
  plan.argv = pointers_to(argv_texts);
  plan.envp = pointers_to(env_texts);
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.out_write = out_write.get();
  plan.err_write = err_write.get();
  // Every passed one gets a number below the parked copies and the report pipe.
  if (options.pass_descriptors.size() > kMostPassed) return fail("too many descriptors to pass");
  plan.pass_descriptors = options.pass_descriptors;
  plan.new_session = options.new_session;
  plan.end_with_program = options.end_with_program;
  plan.parent = ::getpid();

  auto started = ChildThread::instance().start(plan);
  if (!started) return fail(started.error());

  out_write.reset();
  err_write.reset();
  std::optional<Pipe> out, err;
  if (options.pipe_output) {
    out.emplace(out_read.release());
    err.emplace(err_read.release());
  }
  return ChildProcess(*started, std::move(out), std::move(err));
}

}  // namespace varnel::platform
