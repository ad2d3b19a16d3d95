"""Running and timing one command: wall time, CPU, peak RSS, the CPU that
other people's work took meanwhile, a wait for a quiet machine before it,
and system calls counted by perf. Also the description of the machine."""

import os
import platform
import signal
import subprocess
import threading
import time

from .common import fs_type, load


def _tree_rss_kb(pid):
    """Sum of VmRSS over a process and its descendants."""
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    stack.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total


# Processes of the benchmark itself besides the tool being measured (nginx).
HELPER_PIDS = []
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def watch_helpers(pids):
    """Counts the CPU of `pids` as the benchmark's own from now on."""
    HELPER_PIDS[:] = pids


def cpu_snapshot():
    """(CPU seconds of the whole machine, of the helpers, of this harness)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:8]]
    busy = (v[0] + v[1] + v[2] + v[5] + v[6]) / CLOCK_TICK  # user nice system irq softirq
    helpers = 0
    for pid in HELPER_PIDS:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            helpers += (int(fields[11]) + int(fields[12])) / CLOCK_TICK
        except (OSError, IndexError, ValueError):
            pass
    t = os.times()
    return busy, helpers, t.user + t.system


# Waiting for quiet is bounded per run and for the whole harness run.
QUIET = {"max_wait": 0.0, "threshold": 0.15, "budget": 1200.0}


def wait_quiet():
    """Waits (at most QUIET["max_wait"] seconds) until other people's work
    takes less than the threshold share of the machine over one second, so
    that runs land in quiet spells of a shared machine. Returns the wait."""
    start = time.perf_counter()
    while True:
        a = cpu_snapshot()
        time.sleep(1.0)
        b = cpu_snapshot()
        share = ((b[0] - a[0]) - (b[1] - a[1]) - (b[2] - a[2])) / (os.cpu_count() or 1)
        waited = time.perf_counter() - start
        if share < QUIET["threshold"] or waited >= min(QUIET["max_wait"], QUIET["budget"]):
            QUIET["budget"] = max(0.0, QUIET["budget"] - waited)
            return waited
        time.sleep(2.0)


def measure(cmd, out_path, timeout, cwd=None, env=None, tree_rss=False):
    """Runs `cmd` in its own process group under GNU time and returns wall
    time, user and system CPU of the process and every descendant it waited
    for, and peak RSS: the largest single process as GNU time reports it, or
    the sampled sum over the process tree when `tree_rss` (for tools that fork
    workers). GNU time is in between because a child forked straight from
    this harness would carry the harness's own RSS into its ru_maxrss."""
    time_file = out_path + ".time"
    full = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", time_file] + cmd
    waited = wait_quiet() if QUIET["max_wait"] > 0 else 0.0
    before = cpu_snapshot()
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                cwd=cwd, env=env, start_new_session=True)
    done = threading.Event()
    timed_out = []
    peak = [0]

    def watchdog():
        if not done.wait(timeout):
            timed_out.append(True)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def sampler():
        while not done.wait(0.1):
            peak[0] = max(peak[0], _tree_rss_kb(proc.pid))

    threads = [threading.Thread(target=watchdog, daemon=True)]
    if tree_rss:
        threads.append(threading.Thread(target=sampler, daemon=True))
    for t in threads:
        t.start()
    try:
        proc.wait()
    except BaseException:  # interrupted: take the tool down with the harness
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    wall = time.perf_counter() - start
    after = cpu_snapshot()
    done.set()
    # Workers a tool left behind in its group do not outlive the measurement.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    user = sys_ = rss = 0.0
    try:
        with open(time_file) as f:
            last = f.read().strip().splitlines()[-1].split()
        _, user, sys_, rss = float(last[0]), float(last[1]), float(last[2]), int(last[3])
    except (OSError, IndexError, ValueError):
        pass
    # CPU that neither the tool, nor nginx, nor the harness used during the run:
    # other people's work on the machine, as a share of all its cores.
    foreign = (after[0] - before[0]) - (after[1] - before[1]) - (after[2] - before[2]) - (user + sys_)
    return {
        "wall": wall, "user": user, "sys": sys_, "rss_kb": max(rss, peak[0]), "rc": proc.returncode,
        "timed_out": bool(timed_out), "load": load(),
        "foreign_cpu": max(0.0, foreign) / (wall * (os.cpu_count() or 1)), "waited_for_quiet": waited,
    }


def count_syscalls(cmd, cwd, env, timeout):
    """System calls of a whole run (all threads and children), from the
    raw_syscalls:sys_enter tracepoint; None where perf cannot count it."""
    out = os.path.join(cwd, "perf-stat.txt")
    try:
        subprocess.run(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out, "--"] + cmd,
                       cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
        with open(out) as f:
            for line in f:
                parts = line.split(",")
                if len(parts) > 2 and "raw_syscalls" in parts[2] and parts[0].strip().isdigit():
                    return int(parts[0])
    except (OSError, subprocess.SubprocessError):
        pass
    return None


def tool_env():
    """The environment of every measured run: no proxy, no colour."""
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env["NO_COLOR"] = "1"
    return env


def machine(work):
    """The machine the figures are taken on, for the head of the report."""
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    return {"nproc": os.cpu_count(), "cpu": cpu, "mem_gb": mem_kb / 1024 / 1024, "work_fs": fs_type(work),
            "load_start": load(), "kernel": platform.release()}
