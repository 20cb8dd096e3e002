#!/usr/bin/env python3
"""Turns one run's benchmark outputs (Google Benchmark JSON files and desktop.json) into the
markdown table of bench-results.md.

usage: report.py <results-dir> <markdown-out>
"""

import json
import os
import platform
import statistics
import sys
import time

MIB = 2**20


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def to_ns(value, unit):
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def median_of(results, matches):
    """The median of the repetitions of the runs `matches` picks, or its single run: a dict with
    real_ns and the rate counters. None when nothing ran or it reported an error."""
    if not results:
        return None
    single = None
    for entry in results.get("benchmarks", []):
        if not matches(entry.get("run_name", entry["name"])) or entry.get("error_occurred"):
            continue
        found = dict(entry, real_ns=to_ns(entry["real_time"], entry.get("time_unit", "ns")))
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                return found
        elif single is None:
            single = found
    return single


def row_of(results, name):
    """A benchmark by name, whatever its arguments."""
    return median_of(results, lambda run: run.split("/")[0] == name)


def run_of(results, run_name):
    """One argument of a benchmark, "BM_x/80000"."""
    return median_of(results, lambda run: run == run_name)


def ratio_text(value, goal=None, lower_is_better=True):
    text = f"{value:.2f}"
    if goal is not None:
        met = value <= goal if lower_is_better else value >= goal
        text += " (met)" if met else " (**not met**)"
    return text


def duration(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def rate(per_second, unit):
    if per_second >= 1e6:
        return f"{per_second / 1e6:.2f} M {unit}/s"
    return f"{per_second / 1e3:.0f} k {unit}/s"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    results_dir, out_path = sys.argv[1], sys.argv[2]
    bench = {name: load(os.path.join(results_dir, f"{name}.json"))
             for name in ("runner_bench", "core_bench", "sha256_bench", "url_bench")}
    desktop = load(os.path.join(results_dir, "desktop.json")) or {}
    rows = []
    notes = []

    def add(what, ours, reference, ratio, goal):
        rows.append(f"| {what} | {ours} | {reference} | {ratio} | {goal} |")

    # 1. Start-up.
    startup = desktop.get("startup_median_ms", {})
    runs = desktop.get("startup_ms", {})
    if "varnel" in startup and "floor" in startup:
        n = min(len(runs.get("varnel", [])), len(runs.get("floor", [])))
        add(f"Start-up: exec to the status page's first load finished (median of {n}, interleaved)",
            f"{startup['varnel']:.0f} ms", f"floor {startup['floor']:.0f} ms",
            ratio_text(startup["varnel"] / startup["floor"], 1.15), "≤ 1.15")
    else:
        add("Start-up", "did not run", "", "", "≤ 1.15")

    # 2. Memory, 3. idle CPU.
    idle = desktop.get("idle", {})
    v, f, fp = idle.get("varnel"), idle.get("floor"), idle.get("floor-poll")
    if v and f:
        vm, fm = v["memory"], f["memory"]
        add("Memory after 30 s idle: Pss of the process tree (program + WebKit web and network "
            "processes)", f"{vm['pss'] / MIB:.1f} MiB", f"floor {fm['pss'] / MIB:.1f} MiB",
            ratio_text(vm["pss"] / fm["pss"], 1.10), "≤ 1.10")
        add("Memory after 30 s idle: Rss of the process tree", f"{vm['rss'] / MIB:.1f} MiB",
            f"floor {fm['rss'] / MIB:.1f} MiB", ratio_text(vm["rss"] / fm["rss"]), "")
        if "own_pss" in vm and "own_pss" in fm:
            add("Memory after 30 s idle: the program's own process, without WebKit's (Pss / Rss)",
                f"{vm['own_pss'] / MIB:.1f} / {vm['own_rss'] / MIB:.1f} MiB",
                f"floor {fm['own_pss'] / MIB:.1f} / {fm['own_rss'] / MIB:.1f} MiB",
                ratio_text(vm["own_pss"] / fm["own_pss"]) + " (Pss)", "")
        goals = {"shown": 0.3, "hidden": 0.15}
        for state, when in (("shown", "window shown"), ("hidden", "from a close request (window hidden)")):
            vs, fs, fps = v.get(state), f.get(state), (fp or {}).get(state)
            if not (vs and fs):
                add(f"Idle CPU, {when}", "did not run", "", "", f"≤ {goals[state]} points")
                continue
            window = vs["window_seconds"]
            diff = vs["core_percent"] - fs["core_percent"]
            add(f"Idle CPU of the tree over {window:.0f} s, {when}: page polling runner_status each "
                "second vs the floor's page, which cannot poll",
                f"{vs['core_percent']:.2f} % of a core", f"floor {fs['core_percent']:.2f} %",
                f"{diff:+.2f} points" + (" (met)" if diff <= goals[state] else " (**not met**)"),
                f"≤ {goals[state]} points")
            if fps:
                add(f"Idle CPU, {state}, same window: vs the floor whose page polls a fixed native "
                    "answer (what the bridge costs; what the program adds to a polling page)",
                    f"{vs['core_percent']:.2f} %", f"floor --poll {fps['core_percent']:.2f} %",
                    f"{vs['core_percent'] - fps['core_percent']:+.2f} points; bridge "
                    f"{fps['core_percent'] - fs['core_percent']:+.2f}", "")
                add(f"Idle CPU, {state}, same window: the program's own process only, without "
                    "WebKit's", f"{vs['own_core_percent']:.2f} %",
                    f"floor --poll {fps['own_core_percent']:.2f} %; "
                    f"floor {fs['own_core_percent']:.2f} %",
                    f"{vs['own_core_percent'] - fps['own_core_percent']:+.2f} points", "")
            trio = [("Varnel", vs), ("floor", fs)] + ([("floor --poll", fps)] if fps else [])
            add(f"Idle, {state}: the page's `document.visibilityState` and frames drawn in the "
                "window", f"{vs['visibility']}, {vs['frames_drawn']} frames",
                "; ".join(f"{n} {x['visibility']}, {x['frames_drawn']} frames" for n, x in trio[1:]),
                "", "")
    else:
        add("Memory and idle CPU", "did not run", "", "", "")

    # 4. Runner output throughput.
    runner = bench["runner_bench"]
    for kind, label in (("plain", "plain 84-byte lines"), ("status", "`@@varnel` status lines")):
        reader = row_of(runner, f"BM_reader_{kind}")
        cat = row_of(runner, f"BM_cat_{kind}")
        sink = row_of(runner, f"BM_write_per_line_{kind}")
        if not (reader and cat and sink):
            add(f"Runner output, {label}", "did not run", "", "", "")
            continue
        r, c, s = (x["items_per_second"] for x in (reader, cat, sink))
        goal = 0.5 if kind == "plain" else None
        add(f"Runner output through `read_runner_output` into desktop.log, {label}",
            rate(r, "lines"),
            f"`cat > /dev/null` {rate(c, 'lines')}; one write(2) per line {rate(s, 'lines')}",
            f"{r / c:.2f} of cat"
            + ((" (met)" if r / c >= goal else " (**not met**)") if goal else "")
            + f"; {r / s:.2f} of one write per line", "≥ 0.5 of cat" if goal else "")

    # 5. runner_status.
    core = bench["core_bench"]
    status = row_of(core, "BM_runner_status")
    held = row_of(core, "BM_runner_status_lock_held")
    if status:
        add("`runner_status` with a full log (40 lines of 200 bytes, "
            f"{status.get('json_bytes', 0) / 1000:.1f} kB of JSON)", f"{duration(status['real_ns'])} per call",
            "", "", "")
    if held:
        add("`runner_status`: time the state lock is held (take, copy, release)",
            duration(1e9 / held["items_per_second"]), "", "", "")

    # 6. SHA-256.
    sha = bench["sha256_bench"]
    ours, theirs = row_of(sha, "BM_verify_in_memory"), row_of(sha, "BM_sha256sum_file")
    if ours and theirs:
        add("SHA-256 verification of 200 MiB (in memory)",
            f"{duration(ours['real_ns'])} ({ours['bytes_per_second'] / 1e9:.2f} GB/s)",
            f"`sha256sum` on a file {duration(theirs['real_ns'])} "
            f"({theirs['bytes_per_second'] / 1e9:.2f} GB/s)",
            f"{ours['real_ns'] / theirs['real_ns']:.2f} of sha256sum's time", "")

    # 7. Version, Release, URL.
    version = row_of(core, "BM_version_newer")
    if version:
        add("`version_newer` (8 mixed pairs)", f"{duration(1e9 / version['items_per_second'])} per comparison",
            "", "", "")
    release = row_of(core, "BM_parse_release")
    if release:
        add("`parse_release` (a 240-byte manifest, one extra member)",
            f"{duration(release['real_ns'])} per call", "", "", "")
    for name, what in (("BM_parse_release_digit_run", "`parse_release`"),
                       ("BM_read_status_line_digit_run", "`read_status_line`")):
        runs = [run_of(core, f"{name}/{n}") for n in (10000, 80000, 320000)]
        if all(runs):
            # Past the caches and the allocator's heap the library's own reading costs more per
            # byte, so the ratio says "not quadratic" rather than measuring the slope.
            add(f"{what} with a 1e400 and a run of N digits ending in \".\" (N = 10 k / 80 k / "
                "320 k)", " / ".join(duration(r["real_ns"]) for r in runs), "",
                f"{runs[2]['real_ns'] / runs[0]['real_ns']:.0f}× the time of 10 k at 320 k "
                "(N² would give 1024×)", "linear in N")
    for name, what in (("BM_parse_release_unterminated",
                         "`parse_release` of a manifest cut off inside a 9 MB string"),
                        ("BM_parse_release_long_number",
                         "`parse_release` of a 10 MiB run of digits ending in a letter"),
                        ("BM_read_status_line_unterminated",
                         "`read_status_line` of a 50 MB line whose string never ends")):
        refused = row_of(core, name)
        if refused:
            add(what, f"{duration(refused['real_ns'])} per call",
                f"{refused['allocated_bytes']:.0f} bytes allocated per call", "",
                "no more than the error quotes")
    url = bench["url_bench"]
    ours, glib = row_of(url, "BM_VarnelParse"), row_of(url, "BM_GlibParse")
    if ours and glib:
        add("URL parser over the conformance inputs both accept",
            f"{duration(1e9 / ours['items_per_second'])} per URL",
            f"`g_uri_parse` {duration(1e9 / glib['items_per_second'])} per URL",
            f"{ours['real_ns'] / glib['real_ns']:.2f} of g_uri_parse's time", "")

    probe = desktop.get("probe_vs_floor_own_ms", [])
    if probe:
        notes.append(
            "Start-up is stamped by one preloaded probe in both programs "
            "(`bench/load_probe.c`, WEBKIT_LOAD_FINISHED of the first page); against the floor's "
            f"own stamp it is off by at most {max(abs(x) for x in probe):.2f} ms.")
    if v and f:
        notes.append(
            "Memory and CPU count the program and WebKit's web and network processes; the fake "
            "runner (`sleep`) is left out. Memory is measured with one program running at a "
            "time; the CPU rows run the program, the floor and the floor --poll at once, through "
            "the same windows. Under Xvfb, WebKit composites with software GL (llvmpipe), so each "
            "frame drawn is painted on the CPU; frames and visibility are recorded by the probe.")
    if desktop.get("failures"):
        notes.append("Failures: " + "; ".join(desktop["failures"]))
    for name, data in bench.items():
        if data is None:
            notes.append(f"{name}: no results.")

    load_avg = " ".join(f"{x:.2f}" for x in os.getloadavg())
    windows = desktop.get("load_average", {})
    load_text = (
        f"Machine load (1-minute load average, {os.cpu_count()} cores shared with other work): "
        + "".join(f"{state} window {a:.2f} → {b:.2f}; " for state, (a, b) in windows.items())
        + f"at the end of the run {load_avg} (1, 5, 15 minutes).")
    header = [
        "| What | Varnel | Reference | Ratio or difference | Goal |",
        "|---|---|---|---|---|",
    ]
    text = "\n".join(
        [
            "## Benchmark results",
            "",
            f"Produced by `make bench` on {time.strftime('%Y-%m-%d')}: {os.cpu_count()} cores "
            f"(`nproc`: {len(os.sched_getaffinity(0))}), {cpu_model()}, load average at the end "
            f"{load_avg}. The machine was shared; every ratio compares runs made side by side, "
            "interleaved, in this one run.",
            "",
            *header,
            *rows,
            "",
            load_text,
            "",
            *[f"- {n}" for n in notes],
            "",
        ]
    )
    with open(out_path, "w") as f_out:
        f_out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
