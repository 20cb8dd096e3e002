#!/usr/bin/env python3
"""The program next to the bare web view (the floor), run by run on the same display and bus.

Run inside `xvfb-run -a dbus-run-session --`. Both programs get the same sandbox: a temporary
HOME and XDG folders, VARNEL_DATA_DIR, VARNEL_UPDATE_HOST=127.0.0.1:1 (the update check fails at
once) and a fake `node` first on PATH that prints nothing and sleeps.

  start-up  exec to the first finished load of the status page. Neither program is asked to
            report it: the same preloaded probe (libvarnel_load_probe.so, in front of
            webkit_web_view_load_bytes) stamps WEBKIT_LOAD_FINISHED of the first page in both,
            on the clock this script reads. Warm-up pair first, then pairs in alternating order.
  memory    Pss and Rss (smaps_rollup) of the process tree (the program and WebKit's web and
            network processes; the fake runner left out) after `settle` seconds of idling, one
            program at a time.
  idle CPU  utime+stime (/proc/<pid>/stat, with reaped children) of the same tree, for the
            program, the floor and the floor with --poll (a fixed native answer to runner_status)
            all running at once, so that every window is measured side by side on the same
            machine load: `window` seconds with the window shown, after `settle` seconds of
            idling, then `window` seconds from a close request (WM_DELETE_WINDOW, which hides
            the window of each). The program's page polls runner_status every second, the
            floor's page has no bridge to poll, the floor --poll's page polls the least bridge;
            the last splits the difference into what the bridge costs and what the program adds.
            The probe also records each frame the view draws and the page's
            document.visibilityState, so each window says whether it reached the page as hidden
            and how many frames were drawn in it.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
FAKE_RUNNER_COMM = "sleep"


def proc_table():
    """pid -> (ppid, comm) for every process visible now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        close = text.rfind(")")
        comm = text[text.find("(") + 1 : close]
        fields = text[close + 2 :].split()
        table[int(name)] = (int(fields[1]), comm)
    return table


def tree(root):
    """The root and its descendants, without the fake runner: pid -> comm."""
    table = proc_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out = {}
    todo = [root]
    while todo:
        pid = todo.pop()
        if pid not in table:
            continue
        comm = table[pid][1]
        if comm != FAKE_RUNNER_COMM:
            out[pid] = comm
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = text[text.rfind(")") + 2 :].split()
    # utime, stime, cutime, cstime are fields 14-17 of stat; fields[0] here is field 3.
    ticks = sum(int(v) for v in fields[11:15])
    return ticks / CLOCK_TICKS


def rollup(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
                    values[parts[0][:-1].lower()] = int(parts[1]) * 1024
    except OSError:
        return None
    return values


class Sandbox:
    def __init__(self, probe):
        self.root = tempfile.mkdtemp(prefix="varnel-desktop-bench-")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        node = os.path.join(self.bin, "node")
        with open(node, "w") as f:
            # Prints nothing; the mark only shows that the program started its runner.
            f.write('#!/bin/sh\n: >> "$VARNEL_BENCH_RUNNER_MARK"\nexec sleep 2147483647\n')
        os.chmod(node, 0o755)
        self.probe = probe
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VARNEL_")}
        for name in ("home", "config", "data", "cache", "state", "runtime", "varnel-data"):
            os.makedirs(os.path.join(self.root, name), mode=0o700)
        self.env.update(
            {
                "HOME": os.path.join(self.root, "home"),
                "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                "XDG_DATA_HOME": os.path.join(self.root, "data"),
                "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
                "XDG_STATE_HOME": os.path.join(self.root, "state"),
                "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
                "VARNEL_DATA_DIR": os.path.join(self.root, "varnel-data"),
                "VARNEL_UPDATE_HOST": "127.0.0.1:1",
                "PATH": self.bin + os.pathsep + os.environ.get("PATH", ""),
                "LD_PRELOAD": probe,
                "VARNEL_BENCH_RUNNER_MARK": os.path.join(self.root, "runner-started"),
            }
        )

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Launched:
    def __init__(self, sandbox, name, argv, index):
        self.name = name
        self.probe_out = os.path.join(sandbox.root, f"probe-{name}-{index}.txt")
        env = dict(sandbox.env)
        env["VARNEL_BENCH_PROBE_OUT"] = self.probe_out
        self.stdout = open(os.path.join(sandbox.root, f"{name}-{index}.out"), "wb")
        self.stderr = open(os.path.join(sandbox.root, f"{name}-{index}.err"), "wb")
        self.start_ns = time.monotonic_ns()
        self.process = subprocess.Popen(
            argv, env=env, stdout=self.stdout, stderr=self.stderr, start_new_session=True
        )

    def wait_loaded(self, limit=60.0):
        """Nanoseconds from exec to the probe's stamp, or None."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                with open(self.probe_out) as f:
                    for line in f:
                        if line.startswith("load-finished "):
                            return int(line.split()[1]) - self.start_ns
            except OSError:
                pass
            if self.process.poll() is not None:
                return None
            time.sleep(0.002)
        return None

    def own_stamp(self):
        """The floor's own load-finished stamp, to check the probe against."""
        self.stdout.flush()
        try:
            with open(self.stdout.name) as f:
                for line in f:
                    if line.startswith("load-finished "):
                        return int(line.split()[1]) - self.start_ns
        except OSError:
            pass
        return None

    def stop(self):
        members = set(tree(self.process.pid))
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        # WebKit's helpers end when their parent has gone; the next run must not overlap them
        # (nor find the program's single-instance name still taken).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            alive = [p for p in members if os.path.exists(f"/proc/{p}")]
            if not alive:
                break
            time.sleep(0.05)
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.stdout.close()
        self.stderr.close()

    def probe_events(self, start_ns, end_ns):
        """Frames drawn between the two stamps, and the page's visibility state at the end."""
        draws = 0
        visibility = "unknown"
        try:
            with open(self.probe_out) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and parts[0] == "draw":
                        if start_ns <= int(parts[1]) <= end_ns:
                            draws += 1
                    elif len(parts) == 3 and parts[0] == "visibility":
                        if int(parts[2]) <= end_ns:
                            visibility = parts[1]
        except (OSError, ValueError):
            pass
        return draws, visibility

    def request_close(self, close_window):
        """Sends the close request of a window manager to each visible window of the program."""
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
            capture_output=True, text=True).stdout.split()
        for window in found:
            subprocess.run([close_window, window], check=False)
        return bool(found)

    def snapshot(self):
        members = tree(self.process.pid)
        memory = {"pss": 0, "rss": 0, "processes": []}
        cpu = {}
        for pid, comm in members.items():
            values = rollup(pid)
            seconds = cpu_seconds(pid)
            if values is None or seconds is None:
                continue
            memory["pss"] += values.get("pss", 0)
            memory["rss"] += values.get("rss", 0)
            memory["processes"].append({"pid": pid, "comm": comm, **values})
            if pid == self.process.pid:
                memory["own_pss"] = values.get("pss", 0)
                memory["own_rss"] = values.get("rss", 0)
            cpu[pid] = seconds
        return memory, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--varnel", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--settle", type=float, default=30.0)
    parser.add_argument("--window", type=float, default=60.0)
    args = parser.parse_args()

    sandbox = Sandbox(os.path.abspath(args.probe))
    programs = {
        "varnel": [os.path.abspath(args.varnel)],
        "floor": [os.path.abspath(args.floor), os.path.abspath(args.page)],
        "floor-poll": [os.path.abspath(args.floor), "--poll", os.path.abspath(args.page)],
    }
    results = {"startup_ms": {"varnel": [], "floor": []}, "probe_vs_floor_own_ms": []}
    runs = 0
    failures = []

    def start_once(name, record):
        nonlocal runs
        runs += 1
        launched = Launched(sandbox, name, programs[name], runs)
        loaded = launched.wait_loaded()
        if loaded is None:
            failures.append(f"{name}: no finished load (run {runs})")
        elif record:
            results["startup_ms"][name].append(loaded / 1e6)
            if name == "floor":
                own = launched.own_stamp()
                if own is not None:
                    results["probe_vs_floor_own_ms"].append((own - loaded) / 1e6)
        time.sleep(0.5)  # the page's first ticks, before the next run
        launched.stop()
        time.sleep(0.3)

    try:
        start_once("varnel", False)
        start_once("floor", False)
        for i in range(args.runs):
            order = ("varnel", "floor") if i % 2 == 0 else ("floor", "varnel")
            for name in order:
                start_once(name, True)
                print(f"start-up run {i + 1}/{args.runs} {name}: "
                      f"{results['startup_ms'][name][-1] if results['startup_ms'][name] else 'failed'}",
                      file=sys.stderr, flush=True)

        # Memory: one program at a time, as a user runs it (pages shared between two web views
        # running at once would lower both Pss figures).
        results["idle"] = {}
        for name in ("floor", "floor-poll", "varnel"):
            runs += 1
            launched = Launched(sandbox, name, programs[name], runs)
            if launched.wait_loaded() is None:
                failures.append(f"{name}: no finished load (memory run)")
            time.sleep(args.settle)
            memory, _ = launched.snapshot()
            results["idle"][name] = {"memory": memory}
            print(f"memory {name}: Pss {memory['pss'] / 2**20:.1f} MiB", file=sys.stderr,
                  flush=True)
            launched.stop()
            time.sleep(0.3)

        # CPU: the three at once, through the same windows.
        names = ("floor", "floor-poll", "varnel")
        launched = {}
        for name in names:
            runs += 1
            launched[name] = Launched(sandbox, name, programs[name], runs)
        for name in names:
            if launched[name].wait_loaded() is None:
                failures.append(f"{name}: no finished load (CPU run)")
        time.sleep(args.settle)
        for state in ("shown", "hidden"):
            if state == "hidden":
                for name in names:
                    if not launched[name].request_close(args.close_window):
                        failures.append(f"{name}: no window to close")
            load_before = os.getloadavg()[0]
            before = {name: launched[name].snapshot()[1] for name in names}
            start = time.monotonic()
            start_ns = time.monotonic_ns()
            time.sleep(args.window)
            after = {name: launched[name].snapshot()[1] for name in names}
            elapsed = time.monotonic() - start
            end_ns = time.monotonic_ns()
            results.setdefault("load_average", {})[state] = [load_before, os.getloadavg()[0]]
            for name in names:
                one = launched[name]
                used = sum(after[name].get(p, 0.0) - before[name].get(p, 0.0)
                           for p in after[name])
                root = one.process.pid
                own = after[name].get(root, 0.0) - before[name].get(root, 0.0)
                draws, visibility = one.probe_events(start_ns, end_ns)
                results["idle"][name][state] = {
                    "cpu_seconds": used,
                    "core_percent": 100.0 * used / elapsed,
                    "own_core_percent": 100.0 * own / elapsed,
                    "window_seconds": elapsed,
                    "processes": len(after[name]),
                    "frames_drawn": draws,
                    "visibility": visibility,
                }
                print(f"idle {state} {name}: CPU {100.0 * used / elapsed:.3f} % of a core, "
                      f"{draws} frames, page {visibility}", file=sys.stderr, flush=True)
        for name in names:
            launched[name].stop()
        results["runner_started"] = os.path.exists(sandbox.env["VARNEL_BENCH_RUNNER_MARK"])
    finally:
        results["failures"] = failures
        for name, values in results["startup_ms"].items():
            if values:
                results.setdefault("startup_median_ms", {})[name] = statistics.median(values)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
        if failures:
            print("failures: " + "; ".join(failures), file=sys.stderr)
            print(f"sandbox kept for inspection: {sandbox.root}", file=sys.stderr)
        else:
            sandbox.cleanup()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
