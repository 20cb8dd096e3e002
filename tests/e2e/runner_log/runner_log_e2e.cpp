// desktop.log of the real program when the disk fills up or the file-size limit is reached: the
// program and its runner go on, the file holds only whole lines the runner printed, and SIGTERM
// still ends the run with 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr auto kStart = 60s;
const std::string kBom = "\xEF\xBB\xBF";

// A program's path from PATH, as a shell would find it; the launcher takes paths only.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
  }
  return out;
}

// One field of /proc/<pid>/status ("SigIgn", ...), its value only.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

bool ignores(pid_t pid, int signal_number) {
  const std::string mask = status_field(pid, "SigIgn");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal_number - 1)) & 1;
}

// The soft file-size limit of a process in bytes, from /proc/<pid>/limits.
std::optional<std::uintmax_t> file_size_limit(pid_t pid) {
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max file size").size()));
    std::string soft;
    fields >> soft;
    if (soft.empty() || soft.find_first_not_of("0123456789") != std::string::npos) return {};
    return std::stoull(soft);
  }
  return {};
}

// What desktop.log holds, read against what the runner prints: every line after the byte-order
// mark must be "steady <8 digits> <runner pid>", whole, with rising counts.
struct LogCheck {
  std::size_t lines = 0;
  std::size_t gaps = 0;  // places where printed lines are missing
  long last = -1;
  std::string fault;
};

LogCheck check_log(const std::string& text, pid_t runner) {
  LogCheck check;
  if (text.rfind(kBom, 0) != 0) {
    check.fault = "no byte-order mark at the start: " + printable(text.substr(0, 40));
    return check;
  }
  const std::string ending = " " + std::to_string(runner);
  for (std::size_t at = kBom.size(); at < text.size();) {
    const std::size_t newline = text.find('\n', at);
    const std::string line =
        text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
    const bool printed = newline != std::string::npos && line.size() == 15 + ending.size() &&
                         line.rfind("steady ", 0) == 0 &&
                         line.find_first_not_of("0123456789", 7) == 15 && line.substr(15) == ending;
    if (!printed) {
      check.fault = "byte " + std::to_string(at) + ", after " + std::to_string(check.lines) +
                    " lines, is not a line the runner printed: \"" + printable(line) + "\"" +
                    (newline == std::string::npos ? " (no LF)" : "");
      return check;
    }
    const long count = std::stol(line.substr(7, 8));
    if (count <= check.last) {
      check.fault = "out of order: " + line + " after " + std::to_string(check.last);
      return check;
    }
    if (count != check.last + 1) ++check.gaps;
    check.last = count;
    ++check.lines;
    at = newline + 1;
  }
  return check;
}

class RunnerLogTest : public ::testing::Test {
 protected:
  RunnerLogTest() {
    fs::remove(sandbox.bin_dir() / "node");
    fs::create_symlink(source_dir() / "tests/fixtures/e2e/steady_node.sh",
                       sandbox.bin_dir() / "node");
  }

  std::unique_ptr<Launched> start(const std::vector<std::string>& argv) {
    auto changes = sandbox.env(hub.url());
    changes["STEADY_RECORD"] = (sandbox.root.path() / "steady-record").string();
    changes["STEADY_PROGRESS"] = progress_file().string();
    changes["STEADY_STOP"] = stop_file().string();
    return std::make_unique<Launched>(argv, environment_with(changes), sandbox.root.path(),
                                      "varnel");
  }

  fs::path progress_file() const { return sandbox.root.path() / "steady-progress"; }
  fs::path stop_file() const { return sandbox.root.path() / "steady-stop"; }

  // Lines the runner has printed so far (-1 before its first burst), and whether it stopped.
  long printed() const {
    std::string text = read_file(progress_file());
    if (text.rfind("stopped ", 0) == 0) text.erase(0, 8);
    if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return -1;
    return std::stol(text);
  }
  // Stops the runner's output and waits until its last line is printed; the count printed.
  long stop_printing() {
    write_file(stop_file(), "");
    EXPECT_TRUE(
        wait_until([&] { return read_file(progress_file()).rfind("stopped ", 0) == 0; }, 60s));
    return printed();
  }

  std::vector<pid_t> runner_starts() const {
    std::vector<pid_t> pids;
    std::istringstream record(read_file(sandbox.root.path() / "steady-record"));
    for (pid_t pid; record >> pid;) pids.push_back(pid);
    return pids;
  }

  static bool is_child(pid_t parent, pid_t pid) {
    for (const auto& child : children_of(parent)) {
      if (child.pid == pid) return true;
    }
    return false;
  }

  // SIGTERM ends the run with 0, and the runner goes with the program.
  void expect_sigterm_ends_with_zero(Launched& program, pid_t runner) {
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.err();
    EXPECT_TRUE(wait_until([&] { return ::kill(runner, 0) != 0; }, 10s));
  }

  Sandbox sandbox;
  HttpServer hub{"<!doctype html><title>Hub</title><p>hub"};
};

TEST_F(RunnerLogTest, PastTheFileSizeLimitTheProgramAndItsRunnerGoOnAndSigtermEndsWith0) {
  // 64 blocks of the shell's unit (512 bytes for dash, 1 KiB for bash); read back below.
  auto program = start({"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\"", varnel_binary().string()});
  ASSERT_FALSE(wait_for_program_window(*program, kStart).empty())
      << "exit code " << program->wait_exit(0ms).value_or(-1) << "\n"
      << program->err();
  const auto limit = file_size_limit(program->pid());
  ASSERT_TRUE(limit.has_value());
  ASSERT_TRUE(wait_until([&] { return runner_starts().size() == 1; }, 30s));
  const pid_t runner = runner_starts().front();
  const long line_size = 17 + static_cast<long>(std::to_string(runner).size());

  // Ten times what the file may hold.
  const long enough = 10 * static_cast<long>(*limit) / line_size;
  EXPECT_TRUE(wait_until([&] { return printed() >= enough || !program->running(); }, 120s))
      << printed() << " lines printed";
  ASSERT_TRUE(program->running()) << "ended with " << program->wait_exit(0ms).value_or(-1) << ", "
                                  << printed() << " lines printed\n"
                                  << program->err();
  const long total = stop_printing();
  EXPECT_GE(total, enough);

  EXPECT_EQ(runner_starts().size(), 1u) << "the runner never ended";
  EXPECT_TRUE(is_child(program->pid(), runner));
  EXPECT_TRUE(ignores(program->pid(), SIGXFSZ));
  EXPECT_FALSE(ignores(runner, SIGXFSZ)) << "the runner starts with the default disposition";

  const std::string log = read_file(sandbox.data_dir() / "desktop.log");
  EXPECT_LE(log.size(), *limit);
  // Refused only once a read's lines (at most 8 KiB and a line) no longer fit.
  EXPECT_GT(log.size() + 8192 + static_cast<std::size_t>(line_size), *limit) << log.size();
  const LogCheck check = check_log(log, runner);
  EXPECT_EQ(check.fault, "");
  EXPECT_GT(check.lines, 0u);

  expect_sigterm_ends_with_zero(*program, runner);
}

// The data folder is a tmpfs of its own, mounted in a private mount namespace that a sleeping
// process holds; the program is started inside it. Needs root (CAP_SYS_ADMIN).
TEST_F(RunnerLogTest, AfterAFullAndThenFreedDiskEveryLineIsOneTheRunnerPrintedWhole) {
  const fs::path data = sandbox.data_dir();
  fs::create_directories(data);
  Launched holder({find_program("unshare"), "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t tmpfs -o size=1m varnel-full \"$0\" && exec sleep 600", data.string()},
                  environment_with({}), sandbox.root.path(), "holder");
  wait_until(
      [&] {
        return read_file("/proc/" + std::to_string(holder.pid()) + "/comm") == "sleep\n" ||
               !holder.running();
      },
      30s);
  if (!holder.running()) {
    GTEST_SKIP() << "a tmpfs cannot be mounted in a private mount namespace here (unshare -m "
                    "and mount need root): "
                 << holder.err();
  }
  // The folder as the program sees it.
  const fs::path inside = "/proc/" + std::to_string(holder.pid()) + "/root" + data.string();
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(inside.c_str(), &disk), 0);
  ASSERT_LE(disk.f_blocks * disk.f_frsize, 1024u * 1024u) << "not the 1 MiB tmpfs";
  {
    std::ofstream filler(inside / "filler", std::ios::binary);
    filler << std::string(768 * 1024, 'f');
    ASSERT_TRUE(filler.flush()) << "the filler does not fit";
  }

  auto program = start({find_program("nsenter"), "-t", std::to_string(holder.pid()), "-m", "--",
                        varnel_binary().string()});
  ASSERT_FALSE(wait_for_program_window(*program, kStart).empty())
      << "exit code " << program->wait_exit(0ms).value_or(-1) << "\n"
      << program->err();
  ASSERT_TRUE(wait_until([&] { return runner_starts().size() == 1; }, 30s));
  const pid_t runner = runner_starts().front();
  const fs::path log_file = inside / "desktop.log";

  // Full: less room is left than the runner goes on to print, so its lines have nowhere to go.
  // (A cut-back can give a page back, so the disk is not always at its last byte.)
  auto room = [&] {
    return ::statvfs(inside.c_str(), &disk) == 0 ? disk.f_bavail * disk.f_frsize : ~0ul;
  };
  ASSERT_TRUE(wait_until([&] { return room() < 64 * 1024; }, 60s))
      << room() << " bytes free, " << fs::file_size(log_file) << " bytes in desktop.log";
  const long at_full = printed();
  ASSERT_TRUE(wait_until([&] { return printed() >= at_full + 20000; }, 60s));
  ASSERT_TRUE(program->running()) << program->err();

  // Freed: lines are written again.
  const auto size_at_full = fs::file_size(log_file);
  fs::remove(inside / "filler");
  ASSERT_TRUE(wait_until([&] { return fs::file_size(log_file) >= size_at_full + 128 * 1024; }, 60s))
      << fs::file_size(log_file) << " bytes in desktop.log, " << size_at_full << " when full";
  const long total = stop_printing();
  // With room again, the last line printed reaches the file.
  const std::string last_line = "steady " + std::string(8 - std::to_string(total - 1).size(), '0') +
                                std::to_string(total - 1) + " " + std::to_string(runner) + "\n";
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = read_file(log_file);
        return log.size() >= last_line.size() &&
               log.compare(log.size() - last_line.size(), last_line.size(), last_line) == 0;
      },
      30s));
  expect_sigterm_ends_with_zero(*program, runner);

  const std::string log = read_file(log_file);
  const LogCheck check = check_log(log, runner);
  EXPECT_EQ(check.fault, "");
  EXPECT_GE(check.gaps, 1u) << "no line was lost: the disk was never full";
  EXPECT_EQ(check.last, total - 1);
}

}  // namespace
}  // namespace varnel::e2e
