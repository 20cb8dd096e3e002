#!/usr/bin/env bash
# Every test the project has, as CI runs it: the normal build with all tests (unit, end-to-end,
# status page in a browser), the unit tests under ASan+UBSan (LeakSanitizer included), the
# concurrency tests under TSan, and each fuzzer for a bounded time from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}

step() { printf '\n=== %s\n' "$*"; }

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

step "all tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "unit tests under ASan+UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L '^(unit|soak)$' --output-on-failure -j "$jobs"

step "concurrency tests under TSan"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests
# Some kernels randomise more address bits than TSan's shadow layout allows; without
# randomisation it always runs.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi
# The suites whose tests run threads against each other: the runner's readers and watchers
# against page calls, overlapping update checks, the tray's threads and posting to the main
# thread.
for suite in unit_runner unit_updater unit_shell unit_shell_tray; do
  echo "$suite"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $norandom "build-tsan/tests/$suite"
done
echo soak_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $norandom build-tsan/tests/soak/soak_tests

step "fuzzers, ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON \
  -DVARNEL_SANITIZE=address -DVARNEL_TESTS=OFF >/dev/null
targets=(url runner_lines release version page)
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  status=0
  ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/fuzz_$name -max_total_time="$fuzz_seconds" \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$work" "fuzz/corpus/$name" \
    >"$work.log" 2>&1 || status=$?
  echo "fuzz_$name: $(grep -m1 '^stat::number_of_executed_units' "$work.log" || echo 'no stats')"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "fuzz_$name failed"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "all tests passed"
