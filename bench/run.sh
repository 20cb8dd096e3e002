#!/usr/bin/env bash
# Runs every benchmark against one build folder (configured with -DVARNEL_BENCH=ON) and writes
# the table to <build-dir>/bench-results.md; the raw outputs stay in <build-dir>/bench-results/.
# The desktop part runs the program and the bare web view under one virtual X server and one
# session bus.
set -euo pipefail

build=$(cd "${1:?usage: bench/run.sh <build-dir>}" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$build/bench-results"
rm -rf "$out"
mkdir -p "$out"

for file in varnel bench/varnel_floor bench/libvarnel_load_probe.so bench/varnel_close_window \
  bench/core_bench \
  bench/runner_bench bench/sha256_bench bench/url_bench; do
  if [[ ! -e $build/$file ]]; then
    echo "missing $build/$file: configure with -DVARNEL_BENCH=ON and build every target" >&2
    exit 1
  fi
done
for tool in xvfb-run dbus-run-session python3 sha256sum xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done

failed=0
gbench() {
  local name=$1
  shift
  echo "== $name" >&2
  "$build/bench/$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" ||
    failed=1
}

# Repetitions in random order, so that the rows of one comparison take turns on the machine.
gbench runner_bench --benchmark_enable_random_interleaving=true
gbench core_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2
gbench sha256_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
gbench url_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2

echo "== desktop (start-up, memory, idle CPU shown and hidden)" >&2
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- python3 "$source_dir/bench/desktop_bench.py" \
  --varnel "$build/varnel" --floor "$build/bench/varnel_floor" \
  --probe "$build/bench/libvarnel_load_probe.so" --page "$source_dir/ui/index.html" \
  --close-window "$build/bench/varnel_close_window" \
  --out "$out/desktop.json" || failed=1

python3 "$source_dir/bench/report.py" "$out" "$build/bench-results.md"
cat "$build/bench-results.md"
exit "$failed"
