// Runner output throughput: lines per second through the program's reader (spawn_runner with
// its real pipes, readers and desktop.log) next to `cat > /dev/null` reading the same bytes from
// the same generator over a pipe, and next to the least any reader keeping desktop.log's rule
// (one write per line) can do. The generator stands in for node; a row's time runs from the
// start until desktop.log holds every line (or until the pipeline has ended).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "runner/runner.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 300000;

fs::path generator() {
  return fs::path(VARNEL_BENCH_LINES_GEN);
}

fs::path line_sink() {
  return fs::path(VARNEL_BENCH_LINE_SINK);
}

// <root>/varnel stands for the executable, <root>/bin/node is the generator, <root>/data the
// data folder.
struct Sandbox {
  fs::path root;
  Sandbox() {
    std::random_device random;
    root = fs::temp_directory_path() /
           ("varnel-runner-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "resources");
    fs::create_directories(root / "data");
    fs::create_symlink(generator(), root / "bin" / "node");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
    ::setenv("VARNEL_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("VARNEL_HUB", "https://hub.example.test/", 1);
    ::setenv("BENCH_LINES_COUNT", std::to_string(kLines).c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path log() const { return root / "data" / "desktop.log"; }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

long long bytes_on_disk(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

// The generator's exact output size for one kind; desktop.log adds the byte-order mark.
long long output_size(const char* kind) {
  fs::path out = sandbox().root / (std::string("sample-") + kind);
  std::string command = std::string("BENCH_LINES_THEN=exit BENCH_LINES_KIND=") + kind + " '" +
                        generator().string() + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return -1;
  long long size = bytes_on_disk(out);
  fs::remove(out);
  return size;
}

void reader(benchmark::State& state, const char* kind) {
  Sandbox& box = sandbox();
  const long long expected = output_size(kind) + 3;
  ::setenv("BENCH_LINES_KIND", kind, 1);
  ::setenv("BENCH_LINES_THEN", "hang", 1);  // an exit would make the watcher start another one
  varnel::testing::FakeApp app;
  app.set_executable_path(box.root / "varnel");
  app.set_time_scale(0.05);  // the watcher's 2 s poll becomes 100 ms
  for (auto _ : state) {
    fs::remove(box.log());
    auto start = Clock::now();
    varnel::spawn_runner(app, false);
    long long size = 0;
    auto limit = start + std::chrono::seconds(120);
    while ((size = bytes_on_disk(box.log())) < expected && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    varnel::kill_runner(app);
    while (varnel::runner_threads_running() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (size != expected) {
      state.SkipWithError(
          ("desktop.log holds " + std::to_string(size) + " bytes, not " + std::to_string(expected))
              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * (expected - 3));
}

// Times a shell pipeline fed by the generator, which ends once the generator has.
void pipeline(benchmark::State& state, const char* kind, const std::string& consumer) {
  Sandbox& box = sandbox();
  std::string command = std::string("BENCH_LINES_THEN=exit BENCH_LINES_KIND=") + kind + " '" +
                        generator().string() + "' | " + consumer;
  for (auto _ : state) {
    fs::remove(box.log());
    auto start = Clock::now();
    int status = std::system(command.c_str());
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (status != 0) {
      state.SkipWithError("the generator pipeline failed");
      break;
    }
  }
  fs::remove(box.log());
  state.SetItemsProcessed(state.iterations() * kLines);
}

void cat_to_null(benchmark::State& state, const char* kind) {
  pipeline(state, kind, "cat > /dev/null");
}

void write_per_line(benchmark::State& state, const char* kind) {
  std::string consumer = "'";
  consumer.append(line_sink().string()).append("' '").append(sandbox().log().string()).append("'");
  pipeline(state, kind, consumer);
}

void BM_reader_plain(benchmark::State& state) {
  reader(state, "plain");
}
void BM_reader_status(benchmark::State& state) {
  reader(state, "status");
}
void BM_cat_plain(benchmark::State& state) {
  cat_to_null(state, "plain");
}
void BM_cat_status(benchmark::State& state) {
  cat_to_null(state, "status");
}
void BM_write_per_line_plain(benchmark::State& state) {
  write_per_line(state, "plain");
}
void BM_write_per_line_status(benchmark::State& state) {
  write_per_line(state, "status");
}

#define VARNEL_THROUGHPUT(fn) \
  BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)

VARNEL_THROUGHPUT(BM_reader_plain);
VARNEL_THROUGHPUT(BM_cat_plain);
VARNEL_THROUGHPUT(BM_write_per_line_plain);
VARNEL_THROUGHPUT(BM_reader_status);
VARNEL_THROUGHPUT(BM_cat_status);
VARNEL_THROUGHPUT(BM_write_per_line_status);

}  // namespace

BENCHMARK_MAIN();
