#pragma once
// The supervised runner as the whole program sees it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runner/log_file.hpp"

namespace varnel {

namespace platform {
class App;
}

// A value behind its own lock.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

struct RunnerState {
  std::string status;
  std::optional<std::string> code;
  std::string hub;
  std::deque<std::string> log;
};

using RunnerStateHandle = std::shared_ptr<Guarded<RunnerState>>;
using RunnerChildHandle = std::shared_ptr<Guarded<std::optional<platform::ChildProcess>>>;
using RunnerGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

struct Runner {
  RunnerStateHandle state = std::make_shared<Guarded<RunnerState>>();
  RunnerChildHandle child = std::make_shared<Guarded<std::optional<platform::ChildProcess>>>();
  RunnerGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The desktop.log of one runner start, shared by that start's two readers.
using RunnerLogHandle = std::shared_ptr<Guarded<std::optional<RunnerLogFile>>>;

// Starts one runner process (with "--pair" when asked) with its readers and its watcher. Every
// outcome shows in the runner state. Callable from any thread.
void spawn_runner(platform::App& app, bool pair);

// The watcher's restart after the start of generation `after`: starts the next runner unless a
// stop or another start came since that start. False when one did; nothing is started then.
bool restart_runner(platform::App& app, bool pair, std::uint64_t after);

// Retires the current watcher and terminates the stored runner process, without waiting for it.
void kill_runner(platform::App& app);

// Body of a reader thread: turns one of the runner's output streams into lines and acts on them
// until the stream ends or fails.
void read_runner_output(platform::App& app, platform::Pipe pipe, RunnerLogHandle log,
                        RunnerStateHandle state);

// Body of a watcher thread: notices the exit of the runner of the given start, records it and
// starts the next runner after the delay for its exit code, unless a later start or stop came.
void watch_runner(platform::App& app, RunnerGeneration generation, RunnerChildHandle child,
                  RunnerStateHandle state, std::uint64_t start_generation);

// Reader, watcher and update-check threads started by the supervisor that have not ended yet.
// Each of them refers to the application handle, so an application that goes away before the
// process ends (a test's) waits for zero first.
std::size_t runner_threads_running();

}  // namespace varnel
