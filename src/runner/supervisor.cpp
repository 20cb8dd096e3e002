// Starting, stopping, reading and watching the runner process.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "platform/app.hpp"
#include "runner/lines.hpp"
#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/settings.hpp"
#include "updater/update_check.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 2000ms;
constexpr std::size_t kReadBufferSize = 8192;
// Past this, a buffer that held an exceptionally long line is given back once the line is done.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

std::atomic<std::size_t> live_threads{0};

// Starts body on a detached thread. False when the system refuses a thread.
template <class Body>
bool start_detached(Body body) {
  live_threads.fetch_add(1);
  try {
    std::thread([body = std::move(body)]() mutable {
      struct Done {
        ~Done() { live_threads.fetch_sub(1); }
      } done;
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    live_threads.fetch_sub(1);
    return false;
  }
}

void record_stopped(RunnerStateHandle& state, std::string message) {
  std::lock_guard lock(state->mutex);
  state->value.status = "stopped";
  append_program_message(state->value.log, std::move(message));
}

bool is_ascii(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (std::uint64_t word; i + 8 <= size; i += 8) {
    std::memcpy(&word, data + i, 8);
    high |= word;
  }
  for (; i < size; ++i) high |= static_cast<unsigned char>(data[i]);
  return (high & 0x8080808080808080u) == 0;
}

bool is_ascii_white_space(char c) {
  return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

// The lines of one read as desktop.log takes them, each followed by its LF. Kept by the reader
// between reads, so that a line costs no allocation of its own.
struct LineBatch {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length, LF left out
  // The entry that the in-memory log dropped last: the next plain line is copied into its
  // buffer, so that a steady stream of lines allocates and frees nothing.
  std::string spare;

  // One line, decoded.
  void add(std::string_view bytes) {
    const std::size_t offset = text.size();
    const std::size_t length = append_decoded_line(text, bytes);
    text.push_back('\n');
    lines.emplace_back(offset, length);
  }
  // Complete lines, each with its LF. ASCII lines with no white space before their LF are their
  // own decoded form and are taken in one copy; any other line is decoded.
  void add_lines(std::string_view bytes) {
    if (is_ascii(bytes)) {
      const std::size_t base = text.size();
      const std::size_t first = lines.size();
      bool as_they_are = true;
      for (std::size_t start = 0, newline;
           (newline = bytes.find('\n', start)) != std::string_view::npos; start = newline + 1) {
        if (newline > start && is_ascii_white_space(bytes[newline - 1])) {
          as_they_are = false;
          break;
        }
        lines.emplace_back(base + start, newline - start);
      }
      if (as_they_are) {
        text.append(bytes);
        return;
      }
      lines.resize(first);
    }
    for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
      add(bytes.substr(0, newline + 1));
      bytes.remove_prefix(newline + 1);
    }
  }
  std::string_view line(std::size_t i) const {
    return std::string_view(text).substr(lines[i].first, lines[i].second);
  }
  void clear() {
    // A flood of short lines or one exceptionally long line leaves no large buffer behind.
    constexpr std::size_t kKeptLines = kReadBufferSize + 1;
    text.clear();
    lines.clear();
    if (text.capacity() > kKeptLineBytes) std::string().swap(text);
    if (lines.capacity() > kKeptLines) decltype(lines)().swap(lines);
    if (spare.capacity() > kKeptLineBytes) std::string().swap(spare);
  }
};

// Everything a line does besides its record in desktop.log.
void act_on_line(platform::App& app, std::string_view line, std::string& spare,
                 RunnerStateHandle& state) {
  LineKind kind = classify_line(line);
  if (kind == LineKind::update_trigger) {
    // A refused thread means no check this time; the runner asks again on its own schedule.
    (void)start_detached([&app] { check_for_update_now(app); });
    return;
  }

  // A plain line's entry is made before the state lock is taken, so that only moves happen
  // under it; the entry it drops is freed or reused after the lock is released. A buffer grown
  // by an exceptionally long line is not passed on to the next one.
  std::string entry;
  if (kind == LineKind::plain) {
    if (spare.capacity() <= kKeptLineBytes) {
      entry.swap(spare);
    } else {
      std::string().swap(spare);
    }
    entry.assign(line);
  }
  // A status line, however long, is read before the lock that page calls take too.
  std::optional<StatusLine> status;
  if (kind == LineKind::status) status = read_status_line(line.substr(kStatusLinePrefix.size()));

  bool pairing_began = false;
  {
    std::lock_guard lock(state->mutex);
    RunnerState& current = state->value;
    const bool was_pairing = current.status == "pairing";
    if (kind == LineKind::status) {
      if (status) {
        current.status = std::move(status->state);
        if (current.status == "pairing") {
          current.code = std::move(status->code);
        } else {
          current.code.reset();
        }
      }
    } else {
      spare = append_runner_line(current.log, std::move(entry));
    }
    pairing_began = !was_pairing && current.status == "pairing";
  }
  if (pairing_began) navigate_main_window(app, status_page_url(false));
}

// The lines of one read: all of them go to desktop.log in one write before any of them acts,
// and before the reader waits for more input.
void handle_lines(platform::App& app, LineBatch& batch, RunnerLogHandle& log,
                  RunnerStateHandle& state) {
  if (batch.lines.empty()) return;
  {
    std::lock_guard lock(log->mutex);
    if (log->value) log->value->write_lines(batch.text);
  }
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    act_on_line(app, batch.line(i), batch.spare, state);
  }
  batch.clear();
}

}  // namespace

std::size_t runner_threads_running() {
  return live_threads.load();
}

namespace {

// One start, whose generation the caller has already claimed.
void start_runner(platform::App& app, bool pair, std::uint64_t start_generation) {
  Runner& runner = app.runner();
  RunnerStateHandle state = runner.state;
  RunnerChildHandle child = runner.child;
  RunnerGeneration generation = runner.generation;

  std::optional<std::filesystem::path> executable = app.executable_path();
  if (!executable) {
    record_stopped(state, "runner script missing: the program's own path is not available");
    return;
  }
  std::filesystem::path script = executable->parent_path() / "resources" / "runner.mjs";

  std::string hub = hub_url();

  platform::SpawnOptions options;
  options.program = "node";
  // Linux paths are bytes, not UTF-16: they are kept as they are, so a folder whose name is
  // not UTF-8 can still be entered.
  if (script.has_parent_path()) {
    options.working_dir =
        std::filesystem::path(strip_verbatim_prefixes(script.parent_path().string()));
  }
  options.args.push_back(script.has_filename() ? script.filename().string() : script.string());
  options.args.push_back("--hub");
  options.args.push_back(hub);
  if (pair) options.args.push_back("--pair");
  options.add_env = {{"VARNEL_STATUS_LINES", "1"},
                     {"VARNEL_APP_VERSION", app.context().package.version.text()}};
  // The runner talks to the hub as this PC: it must never outlive the program, also when the
  // program is killed or crashes and no code of its own runs at the end.
  options.end_with_program = true;

  {
    std::lock_guard lock(state->mutex);
    state->value.hub = hub;
    state->value.status = "starting";
    state->value.code.reset();
  }

  auto started = platform::spawn_process(options);
  if (!started) {
    std::lock_guard lock(state->mutex);
    state->value.status = "no-node";
    append_program_message(state->value.log, "node를 실행하지 못했습니다: " + started.error());
    navigate_main_window(app, status_page_url(false));
    return;
  }
  platform::ChildProcess process = std::move(started).value();
  const int pid = process.pid();

  auto log = std::make_shared<Guarded<std::optional<RunnerLogFile>>>();
  log->value = RunnerLogFile::open(data_dir(app));

  // A runner whose output nobody reads or whose exit nobody watches must not go on running:
  // when a thread is refused, the process is terminated and the start reported as stopped.
  bool readers_started = true;
  std::array<std::optional<platform::Pipe>, 2> pipes = {process.take_stdout(),
                                                        process.take_stderr()};
  for (auto& pipe : pipes) {
    if (!pipe) continue;
    if (!start_detached([&app, pipe = std::move(*pipe), log, state]() mutable {
          read_runner_output(app, std::move(pipe), std::move(log), std::move(state));
        })) {
      readers_started = false;
      break;
    }
  }
  if (!readers_started) {
    (void)process.terminate();
    record_stopped(state, "runner output cannot be read: no thread available");
    return;
  }

  std::optional<platform::ChildProcess> replaced;
  bool superseded = false;
  {
    std::lock_guard lock(child->mutex);
    // A stop or a later start since this start raised the generation owns the runner now.
    // Stored, this process would have no watcher of its generation: it would run unwatched
    // and be left a zombie when it ends.
    if (generation->load() != start_generation) {
      superseded = true;
    } else {
      replaced = std::exchange(child->value, std::move(process));
    }
  }
  if (superseded) {
    (void)process.terminate();
    return;
  }
  // Two starts overlapped (a restart by the watcher and one asked for by the page): the older
  // process is no longer watched by anyone, so it is ended rather than left running.
  if (replaced) {
    (void)replaced->terminate();
    replaced.reset();
  }

  bool watcher_started = start_detached([&app, generation, child, state, start_generation] {
    watch_runner(app, generation, child, state, start_generation);
  });
  if (!watcher_started) {
    std::optional<platform::ChildProcess> unwatched;
    {
      std::lock_guard lock(child->mutex);
      if (child->value && child->value->pid() == pid) unwatched = std::exchange(child->value, {});
    }
    if (unwatched) (void)unwatched->terminate();
    record_stopped(state, "runner cannot be watched: no thread available");
  }
}

}  // namespace

void spawn_runner(platform::App& app, bool pair) {
  start_runner(app, pair, app.runner().generation->fetch_add(1) + 1);
}

bool restart_runner(platform::App& app, bool pair, std::uint64_t after) {
  // Tested and raised in one step: a stop that came between a test and a separate raise would
  // be overtaken by the raise, and the restarted runner would go on crashing and restarting
  // after the stop.
  std::uint64_t expected = after;
  if (!app.runner().generation->compare_exchange_strong(expected, after + 1)) return false;
  start_runner(app, pair, after + 1);
  return true;
}

void kill_runner(platform::App& app) {
  Runner& runner = app.runner();
  runner.generation->fetch_add(1);
  std::optional<platform::ChildProcess> taken;
  {
    std::lock_guard lock(runner.child->mutex);
    taken = std::exchange(runner.child->value, {});
  }
  if (taken) (void)taken->terminate();
}

void read_runner_output(platform::App& app, platform::Pipe pipe, RunnerLogHandle log,
                        RunnerStateHandle state) {
  std::vector<char> buffer(kReadBufferSize);
  std::string line;
  LineBatch batch;
  for (;;) {
    platform::Pipe::ReadResult read = pipe.read(buffer.data(), buffer.size());
    switch (read.status) {
      case platform::Pipe::Status::interrupted:
        continue;
      case platform::Pipe::Status::error:
        return;
      case platform::Pipe::Status::end:
        if (!line.empty()) {
          batch.add(line);
          handle_lines(app, batch, log, state);
        }
        return;
      case platform::Pipe::Status::data:
        break;
    }
    std::string_view chunk(buffer.data(), read.size);
    const std::size_t last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
      line.append(chunk);
      continue;
    }
    std::size_t start = 0;
    if (!line.empty()) {
      // The line that the previous read left unfinished.
      start = chunk.find('\n') + 1;
      line.append(chunk.substr(0, start));
      batch.add(line);
      line.clear();
      if (line.capacity() > kKeptLineBytes) std::string().swap(line);
    }
    batch.add_lines(chunk.substr(start, last + 1 - start));
    handle_lines(app, batch, log, state);
    line.append(chunk.substr(last + 1));
  }
}

void watch_runner(platform::App& app, RunnerGeneration generation, RunnerChildHandle child,
                  RunnerStateHandle state, std::uint64_t start_generation) {
  int exit_code = 0;
  for (;;) {
    app.sleep_for(kPollPeriod);
    if (generation->load() != start_generation) return;
    std::lock_guard lock(child->mutex);
    // Tested again under the child lock: a later start raises the generation before it stores
    // its process, so a stored process seen here with the same generation is this start's.
    if (generation->load() != start_generation) return;
    if (!child->value) return;
    platform::PollResult poll = child->value->poll();
    if (poll.status != platform::PollStatus::exited) continue;
    exit_code = poll.exit_code;
    child->value.reset();
    break;
  }

  RestartPolicy policy = restart_policy(exit_code);
  {
    std::lock_guard lock(state->mutex);
    if (policy.set_stopped) state->value.status = "stopped";
    append_program_message(state->value.log, exit_message(exit_code));
  }
  app.sleep_for(policy.delay);
  (void)restart_runner(app, policy.pair, start_generation);
}

}  // namespace varnel
