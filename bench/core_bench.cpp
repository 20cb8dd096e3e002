// Per-call times of the small pure pieces: the status page's runner_status answer with a full
// log (and the copy made under the state lock on its own), version comparison, the update
// manifest reader, and both strict readers on inputs that once took them quadratic time or
// many copies.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runner/lines.hpp"
#include "runner/runner.hpp"
#include "shell/page_commands.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

namespace {

// Bytes allocated by the benchmark's thread while `t_counting` is set.
thread_local bool t_counting = false;
thread_local std::size_t t_allocated = 0;

}  // namespace

// Counted here, then taken from malloc like the default; GCC cannot see that the pairs match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (t_counting) t_allocated += size;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

// A runner state as the page sees it after a busy while: every one of the 40 runner lines
// kept, each 200 bytes, a few with characters that need escaping.
varnel::Runner full_runner() {
  varnel::Runner runner;
  auto& state = runner.state->value;
  state.status = "connected";
  state.hub = "https://hub.example.test/";
  for (std::size_t i = 0; i < varnel::kRunnerLineLimit; ++i) {
    std::string line = "2024-05-01T12:00:00.000Z info  relay: frame " + std::to_string(i) +
                       (i % 8 == 0 ? " \"quoted\"\t" : " plain text ");
    line.resize(200, '.');
    state.log.push_back(std::move(line));
  }
  return runner;
}

void BM_runner_status(benchmark::State& state) {
  varnel::Runner runner = full_runner();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = varnel::runner_status(runner);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_runner_status);

// What runner_status does while it holds the state lock: take it, copy the state into a fresh
// record, let go. The copies are made in batches into records made beforehand and released
// afterwards, outside the timed part, as runner_status releases its copy after the lock.
void BM_runner_status_lock_held(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  varnel::Runner runner = full_runner();
  std::vector<varnel::RunnerState> copies(kBatch);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (auto& copy : copies) {
      std::lock_guard lock(runner.state->mutex);
      copy = runner.state->value;
    }
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copies.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (auto& copy : copies) copy = {};
  }
  // One item is one copy: the time per item is the time the lock is held.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_runner_status_lock_held)->UseManualTime();

void BM_runner_status_json(benchmark::State& state) {
  varnel::Runner runner = full_runner();
  for (auto _ : state) {
    std::string json = varnel::runner_status_json(runner.state->value);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_runner_status_json);

void BM_version_newer(benchmark::State& state) {
  static const char* const pairs[][2] = {{"0.1.7", "0.1.6"},   {"0.1.6", "0.1.6"},
                                         {"0.10.0", "0.9.12"}, {"1.2.3.4.5", "1.2.3.4"},
                                         {"+2.x.1", "2.0.1"},  {"18446744073709551616.1", "0.2"},
                                         {"", "0.0.1"},        {"3", "2.99.99"}};
  for (auto _ : state) {
    for (const auto& pair : pairs) {
      bool newer = varnel::version_newer(pair[0], pair[1]);
      benchmark::DoNotOptimize(newer);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(pairs)));
}
BENCHMARK(BM_version_newer);

void BM_parse_release(benchmark::State& state) {
  const std::string manifest =
      R"({"version":"0.1.7","url":"https://updates.example.test/varnel/0.1.7/varnel-0.1.7.run",)"
      R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
      R"("notes":"Fixes and a faster log reader","size":18234567})";
  for (auto _ : state) {
    auto release = varnel::parse_release(manifest);
    if (!release) {
      state.SkipWithError("the manifest was refused");
      break;
    }
    benchmark::DoNotOptimize(release);
  }
}
BENCHMARK(BM_parse_release);

// A number beyond a double's range once made the readers rewrite the document, and a run of N
// digits ending in "." sent that rewrite over the run again from every digit. Linear in N.
std::string digit_run(std::size_t n) {
  std::string run(n + 3, '1');
  run.front() = '[';
  run[n + 1] = '.';
  run[n + 2] = ']';
  return run;
}

// Each reader once on its own form of that text; both refuse it or skip the member.
template <class Read>
void digit_run_bench(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) {
    auto result = read(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_parse_release_digit_run(benchmark::State& state) {
  digit_run_bench(state,
                  R"({"a":1e400,"b":)" + digit_run(state.range(0)) +
                      R"(,"version":"0.1.7","url":"u","sha256":"s"})",
                  [](const std::string& text) { return varnel::parse_release(text); });
}
BENCHMARK(BM_parse_release_digit_run)
    ->Arg(10'000)
    ->Arg(80'000)
    ->Arg(320'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_read_status_line_digit_run(benchmark::State& state) {
  digit_run_bench(
      state, R"({"state":"pairing","code":"C1","a":1e400,"b":)" + digit_run(state.range(0)) + "}",
      [](const std::string& text) { return varnel::read_status_line(text); });
}
BENCHMARK(BM_read_status_line_digit_run)
    ->Arg(10'000)
    ->Arg(80'000)
    ->Arg(320'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A refused reading, timed, with the bytes it allocates per call beside the input's size: the
// error copies no more than it quotes.
template <class Read>
void refused_bench(benchmark::State& state, const std::string& text, Read read) {
  std::size_t allocated = 0;
  for (auto _ : state) {
    t_allocated = 0;
    t_counting = true;
    auto result = read(text);
    t_counting = false;
    allocated = t_allocated;
    if (result) {
      state.SkipWithError("the text was accepted");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocated_bytes"] = static_cast<double>(allocated);
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A manifest cut off inside a 9 MB string: refused with a short quote.
void BM_parse_release_unterminated(benchmark::State& state) {
  refused_bench(state, R"({"version":"0.1.7","sha256":"x","url":")" + std::string(9'000'000, 'a'),
                [](const std::string& text) { return varnel::parse_release(text); });
}
BENCHMARK(BM_parse_release_unterminated)->Unit(benchmark::kMillisecond);

// A 10 MiB manifest of one run of digits ending in a letter.
void BM_parse_release_long_number(benchmark::State& state) {
  refused_bench(state, std::string(10 * 1024 * 1024, '7') + "x",
                [](const std::string& text) { return varnel::parse_release(text); });
}
BENCHMARK(BM_parse_release_long_number)->Unit(benchmark::kMillisecond);

// A 50 MB status line whose state string never ends.
void BM_read_status_line_unterminated(benchmark::State& state) {
  refused_bench(state, R"({"state":")" + std::string(50'000'000, 'a'),
                [](const std::string& text) { return varnel::read_status_line(text); });
}
BENCHMARK(BM_read_status_line_unterminated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
