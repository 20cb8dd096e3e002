#pragma once
// What end-to-end tests need to drive the real binary: temporary folders, launched processes with
// their output in files, waiting with generous bounds, X11 window queries and a loopback web server.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path binary_dir();
fs::path source_dir();
fs::path varnel_binary();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// Polls until the predicate holds or the timeout passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = 100ms);

// A process started with an environment of its own; its stdout and stderr go to files.
class Launched {
 public:
  Launched(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const fs::path& output_dir, const std::string& name);
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal when killed), or nothing when still running after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_and_wait();
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  fs::path out_path_;
  fs::path err_path_;
};

// The environment of this test process with the given variables set; an empty optional
// value removes the variable.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Runs a shell command line and returns its standard output.
std::string run_capture(const std::string& command, int* exit_code = nullptr);

// X11 windows with exactly this title, mapped (viewable) or all of them.
std::vector<std::string> viewable_windows(const std::string& title);
std::vector<std::string> all_windows(const std::string& title);
bool is_viewable(const std::string& window_id);

// The one mapped window titled "Varnel", once there is one; empty when the program ended first
// or the limit passed.
std::string wait_for_program_window(Launched& program, std::chrono::milliseconds limit);
// The ids of windows owned by a process (by _NET_WM_PID).
std::vector<std::string> windows_of_pid(pid_t pid);

// Children of a process, read from /proc (pid, state letter, command).
struct ProcessInfo {
  pid_t pid;
  char state;
  std::string command;
};
std::vector<ProcessInfo> children_of(pid_t pid);
std::vector<ProcessInfo> descendants_of(pid_t pid);

// A small HTTP/1.1 server on 127.0.0.1 answering every GET with the same page, or with what a
// responder of the test's own makes of the request line (a whole response: status line, headers
// and body).
class HttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request_line)>;
  explicit HttpServer(std::string body, std::string content_type = "text/html; charset=utf-8");
  explicit HttpServer(Responder responder);
  ~HttpServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The request lines seen so far ("GET / HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  Responder responder_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A session bus of its own (a dbus-daemon of the session kind), for a test that wants a fresh one
// per round rather than the one the whole executable runs on. Stopped when destroyed.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Points HOME, the XDG folders and VARNEL_DATA_DIR of this very process into the folder, for a
// test that builds the application in process.
void use_home_in(const fs::path& folder);

// A fresh program environment: data dir, home, XDG folders and a PATH whose first entry holds
// the fake node; the hub is `hub`. Callers add or override variables.
struct Sandbox {
  TempDir root;
  fs::path data_dir() const { return root.path() / "data"; }
  fs::path bin_dir() const { return root.path() / "bin"; }
  fs::path record_file() const { return root.path() / "runner-record.txt"; }
  std::map<std::string, std::optional<std::string>> env(const std::string& hub) const;
  Sandbox();
};

}  // namespace varnel::e2e
