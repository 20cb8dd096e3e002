/*
 * Supports end-to-end tests that start the real program as a child process and watch it from
 * outside. Launched spawns a program with an explicit environment, usually built by
 * environment_with from Sandbox::env, and sends its output to files; it reaps the child by polling
 * waitpid, and kill_and_wait walks /proc through descendants_of so grandchildren die too. Window
 * checks shell out to xdotool and xwininfo through run_capture, and wait_until or
 * wait_for_program_window poll them. HttpServer answers on a loopback port from its own thread and
 * records request lines under a mutex, while PrivateBus starts a dbus-daemon and reads its address
 * from a pipe.
 */
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnel::e2e {

TempDir::TempDir() {
  std::random_device random;
  // Up to 100 random names are tried. create_directory returns false when a name already exists,
  // so a clash just moves on to the next number, and only 100 failures in a row throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("varnel-e2e-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(path_, error);
}

// The folders are fixed when this file is compiled, so tests find the build and source trees
// without any runtime configuration.
fs::path binary_dir() { return VARNEL_BINARY_DIR; }
fs::path source_dir() { return VARNEL_SOURCE_DIR; }
fs::path varnel_binary() { return binary_dir() / "varnel"; }

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // Missing parent folders are created first, and the file is replaced rather than appended to.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The predicate runs before the deadline is checked, so it always runs at least once, even with a
// zero timeout. For example, a 1 s timeout with the 100 ms default makes about 11 checks.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

Launched::Launched(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const fs::path& output_dir,
                   const std::string& name)
    : out_path_(output_dir / (name + ".out")), err_path_(output_dir / (name + ".err")) {
  // The redirections take effect in the child: stdin reads /dev/null and both output files are
  // truncated, so a second launch with the same name overwrites the first one's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // These pointer arrays point into argv and env_text, which must stay alive until posix_spawn
  // returns.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  // The child gets only these variables and inherits nothing from this process, which is why
  // callers pass a full map such as the one environment_with returns.
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so the first argument must be a path to the file, and argv
  // must not be empty.
  int error = posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv.front());
}

Launched::~Launched() { kill_and_wait(); }

// A zero-timeout wait does exactly one waitpid, which also reaps and records a child that has
// already ended.
bool Launched::running() { return !wait_exit(0ms).has_value(); }

// The code is cached because a child can be reaped only once, so later calls return it without
// calling waitpid. A child killed by SIGKILL (signal 9) reports 128 + 9 = 137.
std::optional<int> Launched::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Because the deadline is checked after waitpid, a zero timeout still makes one check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// The call does nothing once an exit is known or when no child was ever started.
void Launched::kill_and_wait() {
  if (exit_code_ || pid_ <= 0) return;
  // The runner and the web processes would outlive a killed program; end the whole tree.
  auto tree = descendants_of(pid_);
  ::kill(pid_, SIGKILL);
  // The tree is read before the parent dies, because afterwards its children are reparented and
  // would no longer appear under pid_.
  for (const auto& process : tree) ::kill(process.pid, SIGKILL);
  // Only the direct child is reaped here; the killed descendants are left to their new parent.
  wait_exit(10s);
}

// The environment is copied from environ. Entries without '=' are skipped, a set value overrides
// an inherited one, and an empty optional removes the variable.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  return env;
}

// The command runs through the shell, so it is shell text. If popen fails, the result is empty and
// *exit_code is left untouched; a shell ended by a signal reports -1.
std::string run_capture(const std::string& command, int* exit_code) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  int status = pclose(pipe);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

namespace {

// Blank lines are dropped, so output that is empty or only newlines gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> viewable_windows(const std::string& title) {
  // The title becomes the anchored pattern ^title$, so only an exact title matches. Errors go to
  // /dev/null, so no match simply yields no lines.
  return lines_of(run_capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
}

std::vector<std::string> all_windows(const std::string& title) {
  return lines_of(run_capture("xdotool search --name '^" + title + "$' 2>/dev/null"));
}

// The wait stops once exactly one viewable window has that title, or once the program has exited.
// Two or more matching windows count as not found yet.
std::string wait_for_program_window(Launched& program, std::chrono::milliseconds limit) {
  std::string id;
  wait_until(
      [&] {
        auto windows = viewable_windows("Varnel");
        if (windows.size() == 1) id = windows.front();
        return !id.empty() || !program.running();
      },
      limit);
  return id;
}

// The check matches the map-state text in xwininfo's report; an unknown id prints nothing to
// stdout and so reads as not viewable.
bool is_viewable(const std::string& window_id) {
  return run_capture("xwininfo -id " + window_id + " 2>/dev/null").find("IsViewable") !=
         std::string::npos;
}

std::vector<std::string> windows_of_pid(pid_t pid) {
  return lines_of(run_capture("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
}

// Every numeric /proc entry is scanned. The command name sits in parentheses and may itself
// contain spaces or ')', so parsing starts after the last ')'. In "42 (a b) S 7 ...", the state
// 'S' is at close+2 and the parent pid 7 begins at close+4. A process that disappears mid-scan
// reads as empty and is skipped.
std::vector<ProcessInfo> children_of(pid_t parent) {
  std::vector<ProcessInfo> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    std::istringstream rest(stat.substr(close + 4));
    pid_t ppid = 0;
    rest >> ppid;
    if (ppid != parent) continue;
    auto open = stat.find('(');
    children.push_back({static_cast<pid_t>(std::stol(name)), state,
                        stat.substr(open + 1, close - open - 1)});
  }
  return children;
}

// The walk is depth-first with a stack, so results are not grouped by level. Each popped pid
// rescans all of /proc.
std::vector<ProcessInfo> descendants_of(pid_t pid) {
  std::vector<ProcessInfo> all;
  std::vector<pid_t> queue{pid};
  while (!queue.empty()) {
    pid_t next = queue.back();
    queue.pop_back();
    for (const auto& child : children_of(next)) {
      all.push_back(child);
      queue.push_back(child.pid);
    }
  }
  return all;
}

// Every request gets the same 200 response. Content-Length comes from the body size, and
// Connection: close matches the server closing each connection.
HttpServer::HttpServer(std::string body, std::string content_type)
    : HttpServer(
          [body = std::move(body), content_type = std::move(content_type)](const std::string&) {
            return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                   "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
          }) {}

HttpServer::HttpServer(Responder responder) : responder_(std::move(responder)) {
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
  // reads back. SOCK_CLOEXEC keeps the socket out of spawned programs.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listen_fd_, 16)) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, after port_ and the socket are ready.
  thread_ = std::thread([this] { serve(); });
}

// serve notices stopping_ within one 100 ms poll. Joining before close ensures the thread never
// polls a closed descriptor.
HttpServer::~HttpServer() {
  stopping_ = true;
  thread_.join();
  close(listen_fd_);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Clients are served one at a time. Reading stops at the blank line that ends the headers, after 2
// s of silence, or at EOF, and request bodies are never read.
void HttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 2000) <= 0) break;
      ssize_t count = read(client, buffer, sizeof buffer);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    // With no CRLF at all, the whole received text, possibly empty, is taken as the request line.
    std::string request_line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request_line);
    }
    // The responder runs on the server thread, outside the lock, so it may block other clients but
    // not requests().
    std::string response = responder_(request_line);
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t count = write(client, response.data() + sent, response.size() - sent);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    close(client);
  }
}

// The pipe is made close-on-exec so the originals do not leak into the daemon; only the dup2 copy
// on its stdout survives. Closing the parent's write end lets read see EOF if the daemon dies.
PrivateBus::PrivateBus() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  // The daemon is looked up on PATH and inherits this process's environment.
  int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (error != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start dbus-daemon");
  }
  // The daemon prints its address once it listens.
  char buffer[512];
  // Reading continues until a newline arrives, waiting up to 20 s each time; EOF, an error or a
  // timeout ends the loop early.
  while (address_.find('\n') == std::string::npos) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (poll(&readable, 1, 20000) <= 0) break;
    ssize_t count = read(pipe_fds[0], buffer, sizeof buffer);
    if (count <= 0) break;
    address_.append(buffer, static_cast<std::size_t>(count));
  }
  close(pipe_fds[0]);
  if (address_.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon printed no address");
  }
  // Only the first line is kept as the address.
  address_.resize(address_.find('\n'));
}

// The daemon gets SIGTERM, and the destructor blocks until it is reaped.
PrivateBus::~PrivateBus() {
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// setenv changes this whole process's environment, so later environment_with calls and any code in
// this process see the new folders.
void use_home_in(const fs::path& folder) {
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  setenv("VARNEL_DATA_DIR", (folder / "data").c_str(), 1);
}

// root, being a member, is created before this body runs. In that fresh folder, bin holds a link
// named node, so create_symlink finds no existing entry.
Sandbox::Sandbox() {
  fs::create_directories(bin_dir());
  fs::create_symlink(source_dir() / "tests/fixtures/e2e/fake_node.sh", bin_dir() / "node");
}

// The result is a set of overrides for environment_with. bin_dir comes first on PATH so that node
// resolves to the linked script, and a fallback is used when PATH is unset. The home and XDG
// folders are named here but not created.
std::map<std::string, std::optional<std::string>> Sandbox::env(const std::string& hub) const {
  const char* path = std::getenv("PATH");
  return {
      {"VARNEL_HUB", hub},
      {"VARNEL_DATA_DIR", data_dir().string()},
      {"VARNEL_UPDATE_HOST", "127.0.0.1:1"},
      {"HOME", (root.path() / "home").string()},
      {"XDG_CONFIG_HOME", (root.path() / "config").string()},
      {"XDG_DATA_HOME", (root.path() / "share").string()},
      {"XDG_CACHE_HOME", (root.path() / "cache").string()},
      {"PATH", bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"FAKE_RUNNER_RECORD", record_file().string()},
  };
}

}  // namespace varnel::e2e
