#!/usr/bin/python3
"""Benchmark harness for wexfill; bench/run.sh is the usual way in.

Sections (all on 127.0.0.1, bounded in count and time):
  download  wexfill, curl --parallel, aria2c and mapproxy-seed fetch the same
            static tile tree from a local nginx, P = 8 and 32, interleaved
  skip      a pass over ~1,000,000 fresh metadata rows: wexfill against a bare
            SQLite lookup loop and mapproxy-seed over its own filled cache
  memory    peak RSS with ~1,000,000 tiles queued against an upstream that
            answers 404 at once
  dryrun    start-up and planning of a whole-world dry run, zoom 0-30
  ratelimit the download from an nginx that limits requests (limit_req,
            excess answered 429 at once): tiles/s and the share of 429s
  profile   perf and strace of wexfill's download and skip runs
"""

import argparse
import collections
import datetime
import hashlib
import json
import os
import platform
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import make_tiles  # noqa: E402

LAYER = "bench"
USER_AGENT = "wexfill-bench/1"
TTL_DAYS = 30
CENTRE = (46.95, 7.45)

# The statements wexfill's metadata database is made of, byte for byte.
SETTINGS_SQL = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
SCHEMA_SQL = """CREATE TABLE IF NOT EXISTS tiles (
            z                INTEGER NOT NULL,
            x                INTEGER NOT NULL,
            y                INTEGER NOT NULL,
            fetched_at       INTEGER NOT NULL,
            last_accessed_at INTEGER NOT NULL,
            file_size        INTEGER NOT NULL,
            PRIMARY KEY (z, x, y)
        );
        CREATE INDEX IF NOT EXISTS idx_tiles_lru
            ON tiles (last_accessed_at ASC);
        CREATE INDEX IF NOT EXISTS idx_tiles_fetched
            ON tiles (fetched_at ASC);"""
UPSERT_SQL = """INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6)
         ON CONFLICT(z, x, y) DO UPDATE SET
             fetched_at       = excluded.fetched_at,
             last_accessed_at = excluded.last_accessed_at,
             file_size        = excluded.file_size"""
assert len(SETTINGS_SQL) == 51 and len(SCHEMA_SQL) == 547 and len(UPSERT_SQL) == 316


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rmtree(path):
    if os.path.lexists(path):
        shutil.rmtree(path)


# ---------------------------------------------------------------- measuring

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


# ------------------------------------------------------------------- nginx

class Nginx:
    """A private nginx on two loopback ports: the tile tree, and a server that
    answers every request with 404. Each has its own access log recording the
    worker pid and connection serial, so requests and TCP connections per run
    can be counted."""

    def __init__(self, work, tiles_root, limits=()):
        self.dir = os.path.join(work, "nginx")
        self.tiles_root = tiles_root
        self.port = free_port()
        self.port404 = free_port()
        self.log = os.path.join(self.dir, "access.log")
        self.log404 = os.path.join(self.dir, "access404.log")
        # The tile tree once more behind a request limit per rate (requests/s).
        self.limited_ports = {rate: free_port() for rate in sorted(set(limits))}
        self.log_limited = os.path.join(self.dir, "access_limited.log")
        self.proc = None
        # Room for the open-file cache and the connections under the hard limit,
        # which an unprivileged container cannot raise.
        self.nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if self.nofile == resource.RLIM_INFINITY or self.nofile > 65536:
            self.nofile = 65536

    def conf(self):
        d = self.dir
        return f"""
worker_processes 2;
worker_rlimit_nofile {self.nofile};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
user root;
events {{ worker_connections 4096; multi_accept on; }}
http {{
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    types {{ image/png png; }}
    default_type application/octet-stream;
    log_format bench '$pid $connection $connection_requests $status $body_bytes_sent $request_uri';
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    open_file_cache max={self.nofile // 2} inactive=600s;
    open_file_cache_errors on;
    server_tokens off;
    server {{
        listen 127.0.0.1:{self.port} backlog=4096;
        access_log {self.log} bench;
        root {self.tiles_root};
        location / {{ }}
    }}
    server {{
        listen 127.0.0.1:{self.port404} backlog=4096;
        access_log {self.log404} bench;
        location / {{ return 404; }}
    }}
{self.limited_conf()}}}
"""

    def limited_conf(self):
        """A server per rate that serves the tile tree within `limit_req` at
        that rate, burst 50, and answers what goes beyond at once with 429.
        Its refusals stay out of the error log."""
        d = self.dir
        conf = ""
        for rate, port in self.limited_ports.items():
            conf += f"""    limit_req_zone $binary_remote_addr zone=limit{rate}:1m rate={rate}r/s;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        access_log {self.log_limited} bench;
        error_log {d}/error_limited.log error;
        root {self.tiles_root};
        limit_req zone=limit{rate} burst=50 nodelay;
        limit_req_status 429;
        limit_req_log_level warn;
        location / {{ }}
    }}
"""
        return conf

    def start(self):
        rmtree(self.dir)
        os.makedirs(os.path.join(self.dir, "tmp"))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.conf())
        err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-g", "daemon off;"],
                                     stdout=err, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 10
        for port in (self.port, self.port404, *self.limited_ports.values()):
            while True:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"nginx exited: see {self.dir}/stderr.log and error.log")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise RuntimeError("nginx did not start listening")
                    time.sleep(0.05)
        log(f"nginx on 127.0.0.1:{self.port} (tiles) and :{self.port404} (404), pid {self.proc.pid}")
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            HELPER_PIDS[:] = [self.proc.pid] + [int(p) for p in f.read().split()]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def base404(self):
        return f"http://127.0.0.1:{self.port404}"

    def base_limited(self, rate):
        return f"http://127.0.0.1:{self.limited_ports[rate]}"

    @staticmethod
    def mark(path):
        return os.path.getsize(path) if os.path.exists(path) else 0

    @staticmethod
    def count(path, offset):
        """Requests, distinct TCP connections and statuses since `offset`.
        nginx writes the line after the response went out, so give it a
        moment to catch up with a client that has just exited."""
        time.sleep(0.3)
        requests, conns, statuses = 0, set(), collections.Counter()
        with open(path, "rb") as f:
            f.seek(offset)
            for line in f:
                parts = line.split(b" ", 4)
                if len(parts) < 5:
                    continue
                requests += 1
                conns.add((parts[0], parts[1]))
                statuses[parts[3].decode()] += 1
        return requests, len(conns), dict(statuses)


# ------------------------------------------------------------ verification

def read_manifest(path):
    with open(path) as f:
        return dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)


def walk_tiles(root):
    """Relative names of the *.png files below `root` as "z/x/y.png"."""
    found = set()
    for dirpath, _, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for name in files:
            if name.endswith(".png"):
                found.add(name if rel == "." else f"{rel}/{name}")
    return found


def verify(root, manifest, check_bytes=True):
    """Compares a written tile tree with the manifest. Returns a dict with
    `ok` (every tile present, nothing extra, and, when `check_bytes`, every
    byte equal) and the counts behind it."""
    found = walk_tiles(root) if os.path.isdir(root) else set()
    expected = set(manifest)
    missing = expected - found
    extra = found - expected
    differ = 0  # counted for every tool, so a re-encoding store shows up too
    for name in expected & found:
        with open(os.path.join(root, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != manifest[name]:
                differ += 1
    ok = not missing and not extra and (differ == 0 or not check_bytes)
    return {"ok": ok, "found": len(found), "missing": len(missing), "extra": len(extra),
            "bytes_differ": differ, "bytes_checked": check_bytes}


# ------------------------------------------------------------- contenders

def wexfill_config(path, cache_dir, upstream, bbox, min_zoom, max_zoom, parallelism):
    min_lat, max_lat, min_lon, max_lon = bbox
    with open(path, "w") as f:
        f.write(f"""bind_addr = "127.0.0.1:0"
cache_dir = "{cache_dir}"
max_cache_size_gb = 100
tile_ttl_days = {TTL_DAYS}
user_agent = "{USER_AGENT}"
eviction_interval_secs = 3600

[layers.{LAYER}]
upstream_url = "{upstream}/{{z}}/{{x}}/{{y}}.png"

[seed]
min_zoom = {min_zoom}
max_zoom = {max_zoom}
min_lat = {min_lat!r}
max_lat = {max_lat!r}
min_lon = {min_lon!r}
max_lon = {max_lon!r}
parallelism = {parallelism}
delay_ms = 0
""")


def mapproxy_config(run_dir, cache_dir, upstream, bbox, min_zoom, max_zoom, refresh_days=None):
    min_lat, max_lat, min_lon, max_lon = bbox
    mp = os.path.join(run_dir, "mapproxy.yaml")
    seed = os.path.join(run_dir, "seed.yaml")
    with open(mp, "w") as f:
        f.write(f"""globals:
  cache:
    base_dir: {run_dir}/mp_base
    lock_dir: {run_dir}/mp_locks
    tile_lock_dir: {run_dir}/mp_tile_locks
  http:
    client_timeout: 30
services:
  tms:
layers:
  - name: bench
    title: bench
    sources: [bench_cache]
caches:
  bench_cache:
    grids: [GLOBAL_WEBMERCATOR]
    sources: [bench_tiles]
    format: image/png
    cache:
      type: file
      directory_layout: tms
      directory: {cache_dir}
sources:
  bench_tiles:
    type: tile
    grid: GLOBAL_WEBMERCATOR
    url: {upstream}/%(z)s/%(x)s/%(y)s.png
    transparent: false
""")
    refresh = f"    refresh_before:\n      days: {refresh_days}\n" if refresh_days else ""
    with open(seed, "w") as f:
        f.write(f"""seeds:
  bench:
    caches: [bench_cache]
    grids: [GLOBAL_WEBMERCATOR]
    coverages: [bench_area]
    levels:
      from: {min_zoom}
      to: {max_zoom}
{refresh}coverages:
  bench_area:
    bbox: [{min_lon!r}, {min_lat!r}, {max_lon!r}, {max_lat!r}]
    srs: 'EPSG:4326'
""")
    return mp, seed


class Download:
    """One contender of the download section: prepare() writes its inputs into
    a fresh run directory and returns (command, output tree root)."""

    def __init__(self, name, check_bytes=True, tree_rss=False):
        self.name = name
        self.check_bytes = check_bytes
        self.tree_rss = tree_rss


def download_contenders(opts, region, tiles_txt, nginx):
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    with open(tiles_txt) as f:
        names = [line.strip() for line in f if line.strip()]

    def wexfill(run_dir, p):
        conf = os.path.join(run_dir, "wexfill.toml")
        cache = os.path.join(run_dir, "cache")
        wexfill_config(conf, cache, nginx.base, bbox, zmin, zmax, p)
        return [opts.wexfill, "-c", conf, "-l", LAYER], os.path.join(cache, LAYER)

    def curl(run_dir, p):
        cfg = os.path.join(run_dir, "curl.cfg")
        out = os.path.join(run_dir, "out")
        with open(cfg, "w") as f:
            for n in names:
                f.write(f'url = "{nginx.base}/{n}"\noutput = "{out}/{n}"\n')
        return ["curl", "--parallel", "--parallel-max", str(p), "--create-dirs", "--fail", "-sS",
                "-A", USER_AGENT, "-K", cfg], out

    def aria2c(run_dir, p):
        inp = os.path.join(run_dir, "aria2.txt")
        out = os.path.join(run_dir, "out")
        with open(inp, "w") as f:
            for n in names:
                d, y = n.rsplit("/", 1)
                f.write(f"{nginx.base}/{n}\n  dir={out}/{d}\n  out={y}\n")
        return ["aria2c", "-i", inp, "-j", str(p), "-x1", "-s1", "--file-allocation=none",
                "--auto-file-renaming=false", "--allow-overwrite=true", "--deferred-input=true",
                "--console-log-level=warn", "--summary-interval=0", "--download-result=hide",
                "--remote-time=false", "-U", USER_AGENT, "-q"], out

    def mapproxy(run_dir, p):
        out = os.path.join(run_dir, "out")
        mp, seed = mapproxy_config(run_dir, out, nginx.base, bbox, zmin, zmax)
        return ["mapproxy-seed", "-f", mp, "-s", seed, "-c", str(p)], out

    table = {
        "wexfill": (wexfill, Download("wexfill")),
        "curl": (curl, Download("curl")),
        "aria2c": (aria2c, Download("aria2c")),
        "mapproxy-seed": (mapproxy, Download("mapproxy-seed", check_bytes=False, tree_rss=True)),
    }
    return [(table[n][0], table[n][1]) for n in opts.contenders]


def storage_dirs(opts, work):
    """Where each storage's run directories go: the disk directory, and tmpfs
    (the work directory when it is tmpfs, else /dev/shm)."""
    dirs = {}
    for storage in opts.storage:
        if storage == "disk":
            dirs["disk"] = opts.disk
        elif storage == "tmpfs":
            dirs["tmpfs"] = work if fs_type(work) == "tmpfs" else "/dev/shm/wexfill-bench-runs"
        else:
            raise SystemExit(f"unknown storage {storage!r} (disk, tmpfs)")
    for storage, d in dirs.items():
        os.makedirs(d, exist_ok=True)
        if storage == "disk" and fs_type(d) == "tmpfs":
            log(f"warning: the disk directory {d} is on tmpfs; use --disk to name one on a disk")
    return dirs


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


def run_download(opts, work, region, nginx, results):
    tiles = region["tiles"]
    manifest = read_manifest(os.path.join(work, "tiles", "manifest.sha256"))
    contenders = download_contenders(opts, region, os.path.join(work, "tiles", "tiles.txt"), nginx)
    dirs = storage_dirs(opts, work)
    schedule = [(storage, p, rep, prepare, c) for storage in dirs for p in opts.parallelism
                for rep in range(opts.reps) for prepare, c in contenders]
    # mapproxy-seed forks one process per worker, so on a small machine its
    # best P may lie below those the others are measured at.
    schedule += [(storage, p, rep, prepare, c) for storage in dirs for p in opts.mapproxy_extra_p
                 if p not in opts.parallelism for rep in range(opts.reps) for prepare, c in contenders
                 if c.name == "mapproxy-seed"]
    runs = []
    for storage, p, rep, prepare, c in schedule:
        run_dir = os.path.join(dirs[storage], "runs", f"{c.name}")
        rmtree(run_dir)
        os.makedirs(run_dir)
        cmd, out_root = prepare(run_dir, p)
        if storage == "disk":
            os.sync()  # the previous run's writes are not this run's work
        offset = nginx.mark(nginx.log)
        m = measure(cmd, os.path.join(run_dir, "stdout.txt"), opts.timeout, cwd=run_dir,
                    env=tool_env(), tree_rss=c.tree_rss)
        req, conns, statuses = nginx.count(nginx.log, offset)
        v = verify(out_root, manifest, c.check_bytes)
        if c.name == "wexfill":
            v["rows"] = meta_rows(os.path.join(out_root, "meta.db"))
            v["ok"] = v["ok"] and v["rows"] == tiles
        valid = v["ok"] and m["rc"] == 0 and not m["timed_out"]
        run = {"contender": c.name, "P": p, "storage": storage, "rep": rep, **m, "requests": req,
               "connections": conns, "statuses": statuses, "verify": v, "valid": valid, "tiles": tiles}
        runs.append(run)
        log(f"download {storage:<5} {c.name:<13} P={p:<2} rep {rep}: {m['wall']:7.2f} s "
            f"{tiles / m['wall']:8.0f} tiles/s cpu {1e6 * (m['user'] + m['sys']) / tiles:6.0f} us/tile "
            f"rss {m['rss_kb'] / 1024:6.1f} MB req {req} conn {conns} "
            f"{'ok' if valid else 'INVALID ' + json.dumps(v) + ' rc=' + str(m['rc'])} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
        if not valid:  # keep the last failed run of each tool to look at
            rmtree(run_dir + ".invalid")
            os.rename(run_dir, run_dir + ".invalid")
        elif not opts.keep:
            rmtree(run_dir)
    # System calls per tile, counted in runs of their own (tracing costs
    # time), for wexfill and curl at the largest P.
    syscalls = []
    top_p = max(opts.parallelism)
    for storage in dirs:
        for prepare, c in contenders:
            if c.name not in ("wexfill", "curl"):
                continue
            run_dir = os.path.join(dirs[storage], "runs", f"{c.name}-syscalls")
            rmtree(run_dir)
            os.makedirs(run_dir)
            cmd, _ = prepare(run_dir, top_p)
            n = count_syscalls(cmd, run_dir, tool_env(), opts.timeout)
            rmtree(run_dir)
            if n is not None:
                syscalls.append({"contender": c.name, "P": top_p, "storage": storage, "per_tile": n / tiles})
                log(f"syscalls {storage:<5} {c.name:<8} P={top_p}: {n / tiles:.1f} per tile")
    results["download"] = {"tiles": tiles, "bbox": region["bbox"], "min_zoom": region["min_zoom"],
                           "max_zoom": region["max_zoom"], "bytes": tree_bytes(work), "runs": runs,
                           "storages": {k: {"dir": v, "fs": fs_type(v)} for k, v in dirs.items()},
                           "syscalls": syscalls}


def tree_bytes(work):
    total = 0
    for dirpath, _, files in os.walk(os.path.join(work, "tiles", "tiles")):
        for n in files:
            total += os.path.getsize(os.path.join(dirpath, n))
    return total


def meta_rows(db):
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            return con.execute("SELECT count(*) FROM tiles").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return -1


def tool_env():
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env["NO_COLOR"] = "1"
    return env


# -------------------------------------------------------------- skip pass

def fill_meta_db(db, bbox, zoom, tiles):
    """A wexfill layer database with one fresh row per tile of the region,
    made with wexfill's own settings and schema; reused while it is fresh."""
    stamp = db + ".region.json"
    want = {"bbox": list(bbox), "zoom": zoom, "tiles": tiles}
    if os.path.exists(db) and os.path.exists(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if have.get("region") == want and time.time() - have.get("filled_at", 0) < 86400:
            return
    for suffix in ("", "-wal", "-shm", ".region.json"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    os.makedirs(os.path.dirname(db), exist_ok=True)
    log(f"filling {db} with {tiles} rows")
    now = int(time.time())
    con = sqlite3.connect(db, isolation_level=None)
    con.executescript(SETTINGS_SQL)
    con.executescript(SCHEMA_SQL)
    con.execute("BEGIN")
    con.executemany(UPSERT_SQL, ((z, x, y, now, now, 20480)
                                 for z, x, y in make_tiles.enumerate_tiles(bbox, zoom, zoom)))
    con.execute("COMMIT")
    n = con.execute("SELECT count(*) FROM tiles").fetchone()[0]
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    assert n == tiles, (n, tiles)
    with open(stamp, "w") as f:
        json.dump({"region": want, "filled_at": now}, f)


def fill_mapproxy_cache(root, bbox, zoom, tiles, sample_png):
    """mapproxy's file cache (tms layout) holding every tile of the region.
    mapproxy's pass only looks at a tile file's presence and time stamp, so the
    files are hard links, one inode per column."""
    stamp = os.path.join(root, "region.json")
    want = {"bbox": list(bbox), "zoom": zoom, "tiles": tiles}
    if os.path.exists(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if have.get("region") == want and time.time() - have.get("filled_at", 0) < 86400:
            return
    rmtree(root)
    log(f"filling mapproxy cache {root} with {tiles} tile files (hard links)")
    with open(sample_png, "rb") as f:
        data = f.read()
    _, x0, x1, y0, y1 = next(make_tiles.tile_ranges(bbox, zoom, zoom))
    for x in range(x0, x1 + 1):
        d = os.path.join(root, str(zoom), str(x))
        os.makedirs(d)
        first = os.path.join(d, f"{y0}.png")
        with open(first, "wb") as f:
            f.write(data)
        for y in range(y0 + 1, y1 + 1):
            os.link(first, os.path.join(d, f"{y}.png"))
    with open(stamp, "w") as f:
        json.dump({"region": want, "filled_at": int(time.time())}, f)


def build_lookup_loop(work):
    exe = os.path.join(work, "lookup_loop")
    src = os.path.join(BENCH_DIR, "lookup_loop.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", exe, src, "-lsqlite3"], check=True)
    return exe


def seed_line(stdout_path):
    with open(stdout_path, "rb") as f:
        for line in f.read().decode(errors="replace").splitlines():
            if line.startswith("Seed complete:"):
                return line
    return ""


BATCHED_LOOP = "lookup loop, 1000 per read transaction"


def run_skip(opts, work, nginx, results):
    side = opts.skip_block
    bbox = make_tiles.centred_block(*CENTRE, opts.skip_zoom, side, side)
    zoom = opts.skip_zoom
    tiles = make_tiles.count_tiles(bbox, zoom, zoom)
    base = os.path.join(work, "skip")
    cache = os.path.join(base, "cache")
    db = os.path.join(cache, LAYER, "meta.db")
    fill_meta_db(db, bbox, zoom, tiles)
    loop = build_lookup_loop(work)
    _, x0, x1, y0, y1 = next(make_tiles.tile_ranges(bbox, zoom, zoom))
    conf = os.path.join(base, "wexfill.toml")
    # The 404 upstream: a pass that wrongly downloads shows up in its log.
    wexfill_config(conf, cache, nginx.base404, bbox, zoom, zoom, 32)

    runs = []
    for rep in range(opts.reps):
        loop_args = [loop, db, str(zoom), str(x0), str(x1), str(y0), str(y1), str(TTL_DAYS)]
        for name, cmd in (("wexfill", [opts.wexfill, "-c", conf, "-l", LAYER]),
                          ("lookup loop", loop_args),
                          # not a target: what one read transaction per 1000 lookups would give
                          (BATCHED_LOOP, loop_args + ["1000"])):
            offset = nginx.mark(nginx.log404)
            out = os.path.join(base, f"{name.split(',')[0].replace(' ', '_')}{'_batched' if ',' in name else ''}.out")
            m = measure(cmd, out, opts.timeout, env=tool_env())
            req, _, _ = nginx.count(nginx.log404, offset)
            with open(out, errors="replace") as f:
                text = f.read()
            if name == "wexfill":
                line = seed_line(out)
                valid = line == f"Seed complete: 0 downloaded, {tiles} skipped, 0 failed" and req == 0
            else:
                line = text.strip().splitlines()[-1] if text.strip() else ""
                valid = line.startswith(f"found {tiles} ")
            valid = valid and m["rc"] == 0
            runs.append({"contender": name, "rep": rep, **m, "requests": req, "valid": valid, "line": line,
                         "tiles": tiles})
            log(f"skip {name:<13} rep {rep}: {m['wall']:7.2f} s {tiles / m['wall']:10.0f} tiles/s "
                f"rss {m['rss_kb'] / 1024:6.1f} MB {'ok' if valid else 'INVALID: ' + line} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")

    if "mapproxy-seed" in opts.contenders:
        mp_root = os.path.join(base, "mapproxy_cache")
        sample = os.path.join(work, "tiles", "tiles", *open(os.path.join(work, "tiles", "tiles.txt"))
                              .readline().strip().split("/"))
        fill_mapproxy_cache(mp_root, bbox, zoom, tiles, sample)
        mp, seed = mapproxy_config(base, mp_root, nginx.base404, bbox, zoom, zoom, refresh_days=TTL_DAYS)
        for rep in range(opts.mapproxy_skip_reps):
            offset = nginx.mark(nginx.log404)
            out = os.path.join(base, "mapproxy.out")
            m = measure(["mapproxy-seed", "-f", mp, "-s", seed, "-c", "2"], out, opts.timeout,
                        env=tool_env(), tree_rss=True)
            req, _, _ = nginx.count(nginx.log404, offset)
            valid = m["rc"] == 0 and req == 0 and not m["timed_out"]
            runs.append({"contender": "mapproxy-seed", "rep": rep, **m, "requests": req, "valid": valid,
                         "tiles": tiles})
            log(f"skip mapproxy-seed rep {rep}: {m['wall']:7.2f} s {tiles / m['wall']:10.0f} tiles/s "
                f"rss {m['rss_kb'] / 1024:6.1f} MB requests {req} {'ok' if valid else 'INVALID'} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    results["skip"] = {"tiles": tiles, "zoom": zoom, "bbox": list(bbox), "runs": runs}


# ----------------------------------------------------------------- memory

def run_memory(opts, work, nginx, results):
    """Peak RSS of runs that queue every tile of a block against the 404
    upstream: a tiny block, and two large ones, the second four times the
    first. Memory that grows with the tiles queued shows as the difference."""
    base = os.path.join(work, "memory")
    runs = []
    side = opts.skip_block
    for label, block in (("tiny", 10), ("large", side), ("4x large", 2 * side)):
        bbox = make_tiles.centred_block(*CENTRE, opts.skip_zoom, block, block)
        zoom = opts.skip_zoom
        tiles = make_tiles.count_tiles(bbox, zoom, zoom)
        for rep in range(opts.memory_reps):
            rmtree(base)
            os.makedirs(base)
            conf = os.path.join(base, "wexfill.toml")
            wexfill_config(conf, os.path.join(base, "cache"), nginx.base404, bbox, zoom, zoom, 32)
            offset = nginx.mark(nginx.log404)
            out = os.path.join(work, f"memory_{label.replace(' ', '_')}.out")
            m = measure([opts.wexfill, "-c", conf, "-l", LAYER], out, max(opts.timeout, 1800), env=tool_env())
            req, conns, statuses = nginx.count(nginx.log404, offset)
            line = seed_line(out)
            valid = m["rc"] == 0 and line == f"Seed complete: {tiles} downloaded, 0 skipped, 0 failed"
            runs.append({"label": label, "rep": rep, "tiles": tiles, **m, "requests": req, "connections": conns,
                         "valid": valid, "line": line})
            log(f"memory {label:<8} {tiles:>8} tiles: {m['wall']:7.2f} s rss {m['rss_kb'] / 1024:6.1f} MB "
                f"req {req} conn {conns} {'ok' if valid else 'INVALID: ' + line} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    rmtree(base)
    results["memory"] = {"runs": runs}


# -------------------------------------------------------------- rate limit

def parse_ratelimit_runs(text):
    """"500:32,500:8" -> [(500, 32), (500, 8)]: the limit in requests/s and P."""
    runs = []
    for item in text.split(","):
        if item:
            rate, p = item.split(":")
            runs.append((int(rate), int(p)))
    return runs


def failed_tiles(line):
    """The failed count of a "Seed complete: ..." line; None without one."""
    parts = line.split()
    return int(parts[-2]) if line.startswith("Seed complete:") and parts[-1] == "failed" else None


def subset(manifest, max_zoom):
    return {name: digest for name, digest in manifest.items() if int(name.split("/", 1)[0]) <= max_zoom}


def run_ratelimit(opts, work, region, nginx, results):
    """wexfill against nginx with `limit_req` (burst 50, excess answered 429 at
    once), for each limit and P: tiles/s, the share of requests answered 429,
    and every tile checked byte for byte. With --baseline, an earlier build
    runs the same configurations (on fewer tiles with --baseline-max-zoom,
    since it is slow under a limit)."""
    manifest = read_manifest(os.path.join(work, "tiles", "manifest.sha256"))
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    binaries = [("wexfill", opts.wexfill, results.get("wexfill_commit", "?"), zmax)]
    if opts.baseline:
        binaries.append(("baseline", opts.baseline, opts.baseline_commit or "baseline",
                         min(zmax, opts.baseline_max_zoom) if opts.baseline_max_zoom is not None else zmax))
    runs = []
    for rate, p in opts.ratelimit_runs:
        for rep in range(opts.ratelimit_reps):
            for label, binary, commit, max_zoom in binaries:
                expected = subset(manifest, max_zoom)
                tiles = len(expected)
                run_dir = os.path.join(work, "ratelimit", label)
                rmtree(run_dir)
                os.makedirs(run_dir)
                conf = os.path.join(run_dir, "wexfill.toml")
                cache = os.path.join(run_dir, "cache")
                wexfill_config(conf, cache, nginx.base_limited(rate), bbox, zmin, zmax, p)
                cmd = [binary, "-c", conf, "-l", LAYER]
                if max_zoom != zmax:
                    cmd += ["--zoom-max", str(max_zoom)]
                time.sleep(1.0)  # the limiter's bucket fills again between runs
                offset = nginx.mark(nginx.log_limited)
                m = measure(cmd, os.path.join(run_dir, "stdout.txt"), opts.timeout, cwd=run_dir,
                            env=tool_env())
                req, conns, statuses = nginx.count(nginx.log_limited, offset)
                v = verify(os.path.join(cache, LAYER), expected)
                v["rows"] = meta_rows(os.path.join(cache, LAYER, "meta.db"))
                line = seed_line(os.path.join(run_dir, "stdout.txt"))
                valid = (v["ok"] and v["rows"] == tiles and m["rc"] == 0 and not m["timed_out"]
                         and line == f"Seed complete: {tiles} downloaded, 0 skipped, 0 failed")
                refused = statuses.get("429", 0)
                run = {"binary": label, "commit": commit, "limit": rate, "P": p, "rep": rep, "tiles": tiles,
                       **m, "requests": req, "connections": conns, "statuses": statuses, "refused": refused,
                       "verify": v, "line": line, "valid": valid}
                runs.append(run)
                log(f"ratelimit {label:<8} {rate:>4} r/s P={p:<2} rep {rep}: {tiles} tiles {m['wall']:7.2f} s "
                    f"{tiles / m['wall']:6.0f} tiles/s req {req} 429 {refused} "
                    f"({100 * refused / max(req, 1):.1f} %) "
                    f"{'ok' if valid else 'INVALID ' + json.dumps(v) + ' ' + line + ' rc=' + str(m['rc'])} "
                    f"others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
                if not valid:
                    rmtree(run_dir + ".invalid")
                    os.rename(run_dir, run_dir + ".invalid")
                elif not opts.keep:
                    rmtree(run_dir)
    results["ratelimit"] = {"runs": runs, "burst": 50}


# ----------------------------------------------------------------- dry run

def run_dryrun(opts, work, results):
    base = os.path.join(work, "dryrun")
    rmtree(base)
    os.makedirs(base)
    conf = os.path.join(base, "world.toml")
    wexfill_config(conf, os.path.join(base, "cache"), "http://127.0.0.1:9", (-85.0511287798066, 85.0511287798066,
                                                                            -180.0, 180.0), 0, 30, 32)
    out_json = os.path.join(base, "hyperfine.json")
    cmd = [opts.wexfill, "-c", conf, "-l", LAYER, "--dry-run"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)  # creates the layer directory once
    # Floors for comparison: an empty program, the same linked with libcurl
    # (whose dependencies the dynamic loader has to map and relocate), and an
    # empty C++ program linked like wexfill: the same shared libraries and
    # Debian's hardening link flags (with -z now every symbol is bound at start).
    empty = os.path.join(base, "empty.c")
    with open(empty, "w") as f:
        f.write("int main(void) { return 0; }\n")
    empty_cxx = os.path.join(base, "empty_iostream.cpp")
    with open(empty_cxx, "w") as f:
        f.write("#include <iostream>\nint main() { return 0; }\n")
    linked_like = ("empty C++ program with <iostream>, linked like wexfill "
                   "(shared libcurl, SQLite, spdlog, fmt, toml++ and libstdc++; PIE, -z relro -z now)")
    refs = {"empty C program": os.path.join(base, "empty"),
            "empty C program linked with libcurl": os.path.join(base, "empty_curl"),
            linked_like: os.path.join(base, "empty_linked_like")}
    subprocess.run(["gcc", "-O2", "-o", refs["empty C program"], empty], check=True)
    subprocess.run(["gcc", "-O2", "-o", refs["empty C program linked with libcurl"], empty,
                    "-Wl,--no-as-needed", "-lcurl"], check=True)
    subprocess.run(["g++", "-O2", "-fPIE", "-pie", "-o", refs[linked_like], empty_cxx, "-Wl,--no-as-needed",
                    "-lcurl", "-lsqlite3", "-lspdlog", "-lfmt", "-ltomlplusplus", "-Wl,-z,relro,-z,now"],
                   check=True)
    if QUIET["max_wait"] > 0:
        wait_quiet()
    subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", str(opts.dry_runs), "--export-json", out_json,
                    "--style", "basic", " ".join(cmd), *refs.values()],
                   check=True, stdout=subprocess.DEVNULL, env=tool_env())
    with open(out_json) as f:
        all_results = json.load(f)["results"]
    r = all_results[0]
    plan = subprocess.run(cmd, check=True, capture_output=True, text=True, env=tool_env()).stdout
    tiles_line = next((l for l in plan.splitlines() if l.startswith("Tiles")), "")
    results["dryrun"] = {"mean": r["mean"], "median": r["median"], "min": r["min"], "max": r["max"],
                         "stddev": r["stddev"], "runs": len(r["times"]), "load": load(), "tiles_line": tiles_line,
                         "references": {name: {"median": x["median"], "min": x["min"]}
                                        for name, x in zip(refs, all_results[1:])}}
    log(f"dry run: median {r['median'] * 1e3:.2f} ms min {r['min'] * 1e3:.2f} ms ({tiles_line}) load {load()}; "
        + ", ".join(f"{n} {x['median'] * 1e3:.2f} ms" for n, x in zip(refs, all_results[1:])))


# ---------------------------------------------------------------- profile

def strace_summary(path, tiles):
    """Top syscalls of an `strace -c -f` report, per tile."""
    rows, total = [], 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                rows.append((parts[-1], calls))
            elif parts and parts[-1] == "total" and len(parts) >= 4:
                total = int(parts[3])
    rows.sort(key=lambda r: -r[1])
    return {"per_tile": total / tiles, "top": [(n, c / tiles) for n, c in rows[:12]]}


def perf_report(data, out_txt, extra=()):
    with open(out_txt, "w") as f:
        subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit", "0.7",
                        "--sort", "dso,symbol", "-g", "none", *extra], stdout=f, stderr=subprocess.DEVNULL)
    top = []
    with open(out_txt) as f:
        for line in f:
            line = line.rstrip()
            if line.strip() and not line.lstrip().startswith("#") and "%" in line:
                top.append(" ".join(line.replace(" -  ", " ").split()).rstrip(" -"))
    return top[:25]


def run_profile(opts, work, region, nginx, results):
    """perf (cpu-clock samples with DWARF call graphs) of a download at P=32
    and of the skip pass; strace -c -f of smaller runs for syscalls per tile."""
    base = os.path.join(work, "profile")
    rmtree(base)
    os.makedirs(base)
    prof = {}
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    small_zmax = zmax - 2
    small_tiles = make_tiles.count_tiles(bbox, zmin, small_zmax)
    env = tool_env()

    def download(cmd_prefix, tag, zoom_max=None):
        run_dir = os.path.join(base, tag)
        rmtree(run_dir)
        os.makedirs(run_dir)
        conf = os.path.join(run_dir, "wexfill.toml")
        wexfill_config(conf, os.path.join(run_dir, "cache"), nginx.base, bbox, zmin, zmax, 32)
        cmd = [opts.wexfill, "-c", conf, "-l", LAYER] + (["--zoom-max", str(zoom_max)] if zoom_max else [])
        with open(os.path.join(run_dir, "stdout.txt"), "wb") as out:
            subprocess.run(cmd_prefix + cmd, stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        line = seed_line(os.path.join(run_dir, "stdout.txt"))
        rmtree(os.path.join(run_dir, "cache"))
        return line

    data = os.path.join(base, "download.perf.data")
    line = download(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-g", "--call-graph", "dwarf,32768",
                     "-o", data, "--"], "perf_download")
    prof["download_perf"] = {"line": line, "top": perf_report(data, os.path.join(base, "download.perf.txt"))}
    perf_report(data, os.path.join(base, "download.perf.children.txt"), ["--children"])
    log(f"profile: download perf done ({line})")

    st = os.path.join(base, "download.strace.txt")
    line = download(["strace", "-c", "-f", "-o", st], "strace_download", small_zmax)
    prof["download_strace"] = {"line": line, "tiles": small_tiles, **strace_summary(st, small_tiles)}
    log(f"profile: download strace done ({line})")

    skip_bbox = make_tiles.centred_block(*CENTRE, opts.skip_zoom, opts.skip_block, opts.skip_block)
    skip_tiles = make_tiles.count_tiles(skip_bbox, opts.skip_zoom, opts.skip_zoom)
    skip_conf = os.path.join(work, "skip", "wexfill.toml")
    if os.path.exists(skip_conf):
        data = os.path.join(base, "skip.perf.data")
        with open(os.path.join(base, "skip.out"), "wb") as out:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "--call-graph",
                            "dwarf,16384", "-o", data, "--", opts.wexfill, "-c", skip_conf, "-l", LAYER],
                           stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        prof["skip_perf"] = {"line": seed_line(os.path.join(base, "skip.out")),
                             "top": perf_report(data, os.path.join(base, "skip.perf.txt"))}
        perf_report(data, os.path.join(base, "skip.perf.children.txt"), ["--children"])
        log("profile: skip perf done")
        # strace over a 100 x 100 block of the same rows
        small = make_tiles.centred_block(*CENTRE, opts.skip_zoom, 100, 100)
        small_dir = os.path.join(base, "skip_small")
        fill_meta_db(os.path.join(small_dir, "cache", LAYER, "meta.db"), small, opts.skip_zoom, 10000)
        conf = os.path.join(small_dir, "wexfill.toml")
        wexfill_config(conf, os.path.join(small_dir, "cache"), nginx.base404, small, opts.skip_zoom,
                       opts.skip_zoom, 32)
        st = os.path.join(base, "skip.strace.txt")
        with open(os.path.join(base, "skip_small.out"), "wb") as out:
            subprocess.run(["strace", "-c", "-f", "-o", st, opts.wexfill, "-c", conf, "-l", LAYER],
                           stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        prof["skip_strace"] = {"line": seed_line(os.path.join(base, "skip_small.out")), "tiles": 10000,
                               **strace_summary(st, 10000)}
        log("profile: skip strace done")
    for k, v in prof.items():
        print(f"\n== {k}: {v.get('line', '')}")
        if "per_tile" in v:
            print(f"syscalls per tile: {v['per_tile']:.1f}; " +
                  ", ".join(f"{n} {c:.2f}" for n, c in v["top"]))
        else:
            print("\n".join(v["top"]))
    results["profile"] = prof
    log(f"profile reports in {base}")


# ------------------------------------------------------------------ report

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarise(results):
    s = {}
    d = results.get("download")
    if d:
        tiles = d["tiles"]
        by = collections.defaultdict(list)
        for r in d["runs"]:
            by[(r["contender"], r["P"], r.get("storage", "tmpfs"))].append(r)
        table = {}
        for (c, p, storage), rs in by.items():
            good = [r for r in rs if r["valid"]]
            table[f"{c}@{p}@{storage}"] = {
                "contender": c, "P": p, "storage": storage, "valid": len(good), "runs": len(rs),
                "wall": med([r["wall"] for r in good]),
                "tps": med([tiles / r["wall"] for r in good]),
                "tps_range": [min(tiles / r["wall"] for r in good), max(tiles / r["wall"] for r in good)]
                if good else None,
                "cpu_us": med([1e6 * (r["user"] + r["sys"]) / tiles for r in good]),
                "rss_mb": med([r["rss_kb"] / 1024 for r in good]),
                "requests": med([r["requests"] for r in good]),
                "connections": med([r["connections"] for r in good]),
                "foreign": med([r.get("foreign_cpu") for r in rs]),
                "invalid": [r["verify"] | {"rc": r["rc"], "timed_out": r["timed_out"]} for r in rs if not r["valid"]],
                "syscalls": next((x["per_tile"] for x in d.get("syscalls", [])
                                  if x["contender"] == c and x["P"] == p and x["storage"] == storage), None),
            }
        # Ratios per round (wexfill and the contender from the same pass over
        # the contenders), then the median of those.
        for key, row in table.items():
            c, p, storage = row["contender"], row["P"], row["storage"]
            pairs = []
            for rep in {r["rep"] for r in by[(c, p, storage)]}:
                w = [r for r in by[("wexfill", p, storage)] if r["rep"] == rep and r["valid"]]
                o = [r for r in by[(c, p, storage)] if r["rep"] == rep and r["valid"]]
                if w and o:
                    pairs.append((w[0], o[0]))
            row["ratio_tps"] = med([o["wall"] / w["wall"] for w, o in pairs])
            row["ratio_cpu"] = med([(w["user"] + w["sys"]) / (o["user"] + o["sys"]) for w, o in pairs])
            row["ratio_rss"] = med([w["rss_kb"] / o["rss_kb"] for w, o in pairs])
        s["download"] = table
    k = results.get("skip")
    if k:
        tiles = k["tiles"]
        table = {}
        for c in ("wexfill", "lookup loop", BATCHED_LOOP, "mapproxy-seed"):
            good = [r for r in k["runs"] if r["contender"] == c and r["valid"]]
            allr = [r for r in k["runs"] if r["contender"] == c]
            if allr:
                table[c] = {"valid": len(good), "runs": len(allr), "wall": med([r["wall"] for r in good]),
                            "tps": med([tiles / r["wall"] for r in good]),
                            "tps_range": [min(tiles / r["wall"] for r in good),
                                          max(tiles / r["wall"] for r in good)] if good else None,
                            "cpu_us": med([1e6 * (r["user"] + r["sys"]) / tiles for r in good]),
                            "rss_mb": med([r["rss_kb"] / 1024 for r in good]),
                            "foreign": med([r.get("foreign_cpu") for r in allr])}
        s["skip"] = table
    mem = results.get("memory")
    if mem:
        by_label = {label: [r for r in mem["runs"] if r["label"] == label and r["valid"]]
                    for label in ("tiny", "large", "4x large")}
        if all(by_label.values()):
            rss = {label: med([r["rss_kb"] for r in rs]) / 1024 for label, rs in by_label.items()}
            large, larger = by_label["large"][0]["tiles"], by_label["4x large"][0]["tiles"]
            s["memory"] = {"tiles": large, "tiles_4x": larger, "tiny_rss_mb": rss["tiny"],
                           "peak_rss_mb": rss["large"], "peak_rss_4x_mb": rss["4x large"],
                           "growth_mb": rss["4x large"] - rss["large"],
                           "bytes_per_tile": (rss["4x large"] - rss["large"]) * 1024 * 1024 / (larger - large),
                           "wall": med([r["wall"] for r in by_label["large"]]),
                           "wall_4x": med([r["wall"] for r in by_label["4x large"]]),
                           "requests": med([r["requests"] for r in by_label["large"]]),
                           "connections": med([r["connections"] for r in by_label["large"]])}
    if "dryrun" in results:
        s["dryrun"] = results["dryrun"]
    rl = results.get("ratelimit")
    if rl:
        by = collections.defaultdict(list)
        for r in rl["runs"]:
            by[(r["binary"], r["limit"], r["P"])].append(r)
        table = {}
        for (binary, limit, p), rs in by.items():
            good = [r for r in rs if r["valid"]]
            # Figures of every run that ran to its summary, also one whose
            # tiles failed after three 429s: that is what it did under the limit.
            done = [r for r in rs if r["rc"] == 0 and not r["timed_out"] and failed_tiles(r["line"]) is not None]
            table[f"{binary}@{limit}@{p}"] = {
                "binary": binary, "commit": rs[0]["commit"], "limit": limit, "P": p, "tiles": rs[0]["tiles"],
                "valid": len(good), "runs": len(rs), "wall": med([r["wall"] for r in done]),
                "tps": med([(r["tiles"] - failed_tiles(r["line"])) / r["wall"] for r in done]),
                "failed": med([failed_tiles(r["line"]) for r in done]),
                "requests": med([r["requests"] for r in done]),
                "refused": med([r["refused"] for r in done]),
                "share": med([r["refused"] / r["requests"] for r in done if r["requests"]]),
                "foreign": med([r.get("foreign_cpu") for r in rs]),
                "invalid": [{"verify": r["verify"], "line": r["line"], "rc": r["rc"], "timed_out": r["timed_out"]}
                            for r in rs if not r["valid"]]}
        s["ratelimit"] = table
    return s


def taken(results, name):
    t = results.get(name, {}).get("taken")
    if not t:
        return ""
    commit = f"wexfill `{t['commit']}`, " if t.get("commit") else ""
    return f" _({commit}taken at {t['at']}, load {t['load_before']} → {t['load_after']})_"


def fmt_range(r):
    return "" if not r or r[0] == r[1] else f" ({r[0]:.0f}–{r[1]:.0f})"


def fmt(v, format_spec):
    return "n/a" if v is None else format(v, format_spec)


def pct(share, format_spec=".1f"):
    """A share (0 to 1) in per cent."""
    return fmt(None if share is None else 100 * share, format_spec)


def markdown(results, summary, opts):
    m = results["machine"]
    lines = [f"Run {results['started']} ({'quick' if opts.quick else 'full'} mode, {opts.reps} runs per figure, "
             f"medians).",
             f"Machine: {m['nproc']} cores, {m['cpu']}, {m['mem_gb']:.1f} GB memory; work dir on {m['work_fs']}; "
             f"load (1/5/15 min) at start {m['load_start']}, at end {results.get('load_end', '?')}."]
    for name, when in results.get("merged", {}).items():
        lines.append(f"The {name} section is carried over from the run of {when}.")
    lines.append("")
    d = summary.get("download")
    if d:
        dl = results["download"]
        where = ", ".join(f"{k} = {v['dir']} ({v['fs']})" for k, v in dl.get("storages", {}).items())
        lines += [f"**Download** — {dl['tiles']} tiles, {dl['bytes'] / dl['tiles'] / 1024:.1f} KB average, zooms "
                  f"{dl['min_zoom']}–{dl['max_zoom']}, from nginx on 127.0.0.1, written to {where or 'tmpfs'} "
                  "(ratios: wexfill ÷ contender, median of per-round ratios; system calls counted in a run of "
                  "their own)" + taken(results, "download") + ":", "",
                  "| storage | contender | P | valid runs | wall s | tiles/s (min–max) | CPU µs/tile | syscalls/tile | "
                  "peak RSS MB | requests | TCP conns | wexfill tiles/s ratio | wexfill CPU ratio | others' CPU |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        main_p = set(opts.parallelism)
        storages = ["disk", "tmpfs"]
        for key in sorted(d, key=lambda k: (storages.index(d[k]["storage"]) if d[k]["storage"] in storages else 9,
                                            d[k]["P"] not in main_p, d[k]["P"], ORDER.index(d[k]["contender"]))):
            r = d[key]
            ratio = "—" if r["ratio_tps"] is None or r["contender"] == "wexfill" else f"{r['ratio_tps']:.2f}×"
            cpu = "—" if r["ratio_cpu"] is None or r["contender"] == "wexfill" else f"{r['ratio_cpu']:.2f}×"
            lines.append(f"| {r['storage']} | {r['contender']} | {r['P']} | {r['valid']}/{r['runs']} | "
                         f"{fmt(r['wall'], '.2f')} | "
                         f"{fmt(r['tps'], '.0f')}{fmt_range(r['tps_range'])} | {fmt(r['cpu_us'], '.0f')} | "
                         f"{'—' if r['syscalls'] is None else format(r['syscalls'], '.1f')} | "
                         f"{fmt(r['rss_mb'], '.1f')} | "
                         f"{fmt(r['requests'], '.0f')} | {fmt(r['connections'], '.0f')} | {ratio} | {cpu} | "
                         f"{fmt(None if r['foreign'] is None else 100 * r['foreign'], '.0f')}% |")
        for key, r in d.items():
            if r["invalid"]:
                lines.append(f"\n{r['storage']} {r['contender']} P={r['P']}: {len(r['invalid'])} run(s) did not count: "
                             + "; ".join(json.dumps(i) for i in r["invalid"]))
        lines.append("\nmapproxy-seed is checked for the tile count and the presence of every tile only "
                     "(its store may re-encode); whether its bytes matched anyway: "
                     + mapproxy_bytes_note(results) + ".")
        lines.append("")
    k = summary.get("skip")
    if k:
        sk = results["skip"]
        lines += [f"**Skip pass** — {sk['tiles']} tiles at zoom {sk['zoom']}, every one fresh in the database" + taken(results, "skip") + ":", "",
                  "| contender | valid runs | wall s | tiles/s (min–max) | CPU µs/tile | peak RSS MB | wexfill ratio | "
                  "others' CPU |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        w = k.get("wexfill", {})
        for c, r in k.items():
            ratio = "—" if c == "wexfill" or not r["tps"] or not w.get("tps") else f"{w['tps'] / r['tps']:.2f}×"
            lines.append(f"| {c} | {r['valid']}/{r['runs']} | {fmt(r['wall'], '.2f')} | "
                         f"{fmt(r['tps'], '.0f')}{fmt_range(r.get('tps_range'))} | "
                         f"{fmt(r['cpu_us'], '.2f')} | {fmt(r['rss_mb'], '.1f')} | {ratio} | "
                         f"{fmt(None if r['foreign'] is None else 100 * r['foreign'], '.0f')}% |")
        lines.append("")
    mem = summary.get("memory")
    if mem:
        lines += [f"**Memory** — every tile queued against an upstream answering 404 (P=32): peak RSS "
                  f"{mem['peak_rss_mb']:.1f} MB with {mem['tiles']} tiles ({mem['wall']:.1f} s), "
                  f"{mem['peak_rss_4x_mb']:.1f} MB with {mem['tiles_4x']} tiles ({mem['wall_4x']:.1f} s): "
                  f"{mem['growth_mb']:+.2f} MB, {mem['bytes_per_tile']:.2f} bytes per further tile; tiny run "
                  f"(100 tiles) {mem['tiny_rss_mb']:.1f} MB; {mem['requests']:.0f} requests on "
                  f"{mem['connections']:.0f} connections in the first."
                  + taken(results, "memory"), ""]
    dr = summary.get("dryrun")
    if dr:
        lines += [f"**Dry run**, whole world, zoom 0–30 (hyperfine, {dr['runs']} runs after warm-up)"
                  f"{taken(results, 'dryrun')}: median "
                  f"{dr['median'] * 1e3:.2f} ms, min {dr['min'] * 1e3:.2f} ms, mean {dr['mean'] * 1e3:.2f} ms "
                  f"± {dr['stddev'] * 1e3:.2f} ms; `{dr['tiles_line']}`."
                  + "".join(f" For comparison, {name}: median {x['median'] * 1e3:.2f} ms."
                            for name, x in dr.get("references", {}).items()), ""]
    rl = summary.get("ratelimit")
    if rl:
        lines += [f"**Rate-limited upstream** — the download's tiles from nginx with `limit_req` at the rate "
                  f"shown, burst {results['ratelimit']['burst']}, `nodelay`, excess answered 429 at once; "
                  "`delay_ms` 0; every tile checked byte for byte" + taken(results, "ratelimit") + ":", "",
                  "| wexfill | limit r/s | P | tiles | valid runs | failed tiles | wall s | tiles/s | of the limit | "
                  "requests | answered 429 | share 429 | others' CPU |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for key in sorted(rl, key=lambda k: (rl[k]["binary"] != "wexfill", -rl[k]["limit"], -rl[k]["P"])):
            r = rl[key]
            of_limit = None if r["tps"] is None else r["tps"] / r["limit"]
            lines.append(f"| `{r['commit']}` | {r['limit']} | {r['P']} | {r['tiles']} | {r['valid']}/{r['runs']} | "
                         f"{fmt(r['failed'], '.0f')} | {fmt(r['wall'], '.1f')} | {fmt(r['tps'], '.0f')} | {pct(of_limit, '.0f')} % | "
                         f"{fmt(r['requests'], '.0f')} | {fmt(r['refused'], '.0f')} | {pct(r['share'])} % | "
                         f"{pct(r['foreign'], '.0f')}% |")
        for key, r in rl.items():
            if r["invalid"]:
                lines.append(f"\n`{r['commit']}` {r['limit']} r/s P={r['P']}: {len(r['invalid'])} run(s) did not "
                             "count: " + "; ".join(json.dumps(i) for i in r["invalid"]))
        lines.append("")
    lines += targets(summary)
    return "\n".join(lines)


ORDER = ["wexfill", "curl", "aria2c", "mapproxy-seed"]


def mapproxy_bytes_note(results):
    runs = [r for r in results["download"]["runs"] if r["contender"] == "mapproxy-seed"]
    if not runs:
        return "not run"
    differ = {r["verify"]["bytes_differ"] for r in runs}
    return "identical" if differ == {0} else f"{max(differ)} tiles differ"


def targets(s):
    rows = []

    def add(name, value, goal, ok):
        rows.append(f"| {name} | {value} | {goal} | {'met' if ok else ('not met' if ok is not None else 'n/a')} |")

    d = s.get("download", {})
    for p, storage, tps_goal, cpu_goal in ((32, "disk", 1.2, 1.0), (8, "disk", 1.0, None),
                                           (32, "tmpfs", None, None)):
        c = d.get(f"curl@{p}@{storage}")
        if not c:
            continue
        if tps_goal is not None:
            add(f"download P={p} on {storage}: tiles/s vs curl", f"{fmt(c['ratio_tps'], '.2f')}×", f"≥ {tps_goal}×",
                None if c["ratio_tps"] is None else c["ratio_tps"] >= tps_goal)
        if cpu_goal is not None:
            add(f"download P={p} on {storage}: CPU per tile vs curl", f"{fmt(c['ratio_cpu'], '.2f')}×",
                f"≤ {cpu_goal}×", None if c["ratio_cpu"] is None else c["ratio_cpu"] <= cpu_goal)
    w = d.get("wexfill@32@disk") or d.get("wexfill@32@tmpfs")
    if w and w["syscalls"] is not None:
        add(f"system calls per tile, P=32 on {w['storage']}", f"{w['syscalls']:.1f}", "≤ 15", w["syscalls"] <= 15)
    k = s.get("skip", {})
    if k.get("wexfill", {}).get("tps") and k.get("lookup loop", {}).get("tps"):
        r = k["wexfill"]["tps"] / k["lookup loop"]["tps"]
        add("skip pass vs bare lookup loop", f"{r:.2f}×", "≥ 4×", r >= 4)
    mem = s.get("memory")
    if mem:
        add(f"peak RSS, {mem['tiles_4x']} vs {mem['tiles']} tiles queued", f"{mem['growth_mb']:+.2f} MB",
            "< 1 MB apart", abs(mem["growth_mb"]) < 1)
        worst = max(mem["peak_rss_mb"], mem["peak_rss_4x_mb"])
        add("peak RSS of both", f"{worst:.1f} MB", "≤ 24 MB", worst <= 24)
    dr = s.get("dryrun")
    if dr:
        add("world dry run z0–z30, whole process", f"{dr['median'] * 1e3:.2f} ms", "< 50 ms", dr["median"] < 0.05)
    rl = s.get("ratelimit", {})
    for key, r in sorted(rl.items(), key=lambda kv: (-kv[1]["limit"], -kv[1]["P"])):
        if r["binary"] != "wexfill":
            continue
        before = rl.get(f"baseline@{r['limit']}@{r['P']}")

        def was(text):
            return f" (`{before['commit']}`: {text})" if before else ""

        name = f"rate limit {r['limit']} r/s, P={r['P']}"
        goal = 0.8 * r["limit"]
        # Met only where every run stored every tile.
        checked = r["tps"] is not None and r["valid"] == r["runs"]
        add(f"{name}: tiles/s", f"{fmt(r['tps'], '.0f')}{was(fmt(before and before['tps'], '.0f'))}",
            f"≥ {goal:.0f}", (r["tps"] >= goal) if checked else None)
        add(f"{name}: requests answered 429", f"{pct(r['share'])} %{was(pct(before and before['share']) + ' %')}",
            "≤ 5 %", (r["share"] <= 0.05) if checked else None)
    if not rows:
        return []
    return ["**Targets**", "", "| target | measured | goal | |", "|---|---:|---:|---|"] + rows + [""]


def write_readme(text):
    readme = os.path.join(BENCH_DIR, "README.md")
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    with open(readme) as f:
        doc = f.read()
    if begin not in doc or end not in doc:
        doc += f"\n{begin}\n{end}\n"
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme, "w") as f:
        f.write(f"{head}{begin}\n{text}\n{end}{tail}")


def fs_type(path):
    return subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True).stdout.split()[-1]


def machine(work):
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


# -------------------------------------------------------------------- main

def main():
    # Stopped from outside: unwind, so the tool being measured and nginx stop too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wexfill", default=os.path.join(REPO, "build", "bench", "wexfill"))
    ap.add_argument("--work", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sections", default="download,skip,memory,dryrun,ratelimit")
    ap.add_argument("--contenders", default=",".join(ORDER))
    ap.add_argument("--parallelism", default="8,32")
    ap.add_argument("--storage", default="disk,tmpfs",
                    help="where the download runs write: disk (the --disk directory), tmpfs, or both")
    ap.add_argument("--disk", default="/var/tmp/wexfill-bench-disk",
                    help="a directory on a disk file system for the download runs (not tmpfs)")
    ap.add_argument("--mapproxy-extra-p", default="2", help="further P values for mapproxy-seed only")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--ratelimit-runs", default="500:32,500:8,100:32",
                    help="the rate-limited runs as limit:P pairs (requests/s and parallelism)")
    ap.add_argument("--ratelimit-reps", type=int, default=1,
                    help="runs per rate-limited figure (the limit, not the machine, sets their pace)")
    ap.add_argument("--baseline", help="an earlier wexfill binary to run the rate-limited section with as well")
    ap.add_argument("--baseline-commit", help="the commit the baseline binary was built from")
    ap.add_argument("--baseline-max-zoom", type=int,
                    help="the baseline downloads zooms up to this one only (it is slow under a limit)")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--quiet-wait", type=float,
                    help="before each run, wait up to this many seconds for the machine to be quiet "
                         "(default 240, quick mode 0)")
    ap.add_argument("--keep", action="store_true", help="keep each run's output")
    ap.add_argument("--no-readme", action="store_true")
    ap.add_argument("--commit", help="the commit the wexfill binary was built from (run.sh passes it)")
    ap.add_argument("--render", action="store_true", help="only rewrite the table from the last results.json")
    ap.add_argument("--merge", action="store_true",
                    help="keep the sections of the previous results.json that this run does not repeat")
    opts = ap.parse_args()
    opts.sections = opts.sections.split(",")
    opts.contenders = [c for c in opts.contenders.split(",") if c]
    if "wexfill" not in opts.contenders:
        opts.contenders.insert(0, "wexfill")
    opts.parallelism = [int(p) for p in opts.parallelism.split(",")]
    opts.ratelimit_runs = parse_ratelimit_runs(opts.ratelimit_runs)
    if opts.baseline:
        opts.baseline = os.path.abspath(opts.baseline)
    opts.storage = [x for x in opts.storage.split(",") if x]
    opts.disk = os.path.abspath(opts.disk)
    opts.wexfill = os.path.abspath(opts.wexfill)  # runs start in their own directories
    opts.mapproxy_extra_p = [int(p) for p in opts.mapproxy_extra_p.split(",") if p]
    if opts.quick:
        opts.reps = opts.reps or 1
        block, max_zoom = 36, 12
        opts.skip_block, opts.mapproxy_skip_reps, opts.memory_reps, opts.dry_runs = 200, 1, 1, 50
    else:
        opts.reps = opts.reps or 3
        block, max_zoom = 122, 14
        opts.skip_block, opts.mapproxy_skip_reps, opts.memory_reps, opts.dry_runs = 1000, 3, 1, 200
    opts.skip_zoom = 16
    QUIET["max_wait"] = opts.quiet_wait if opts.quiet_wait is not None else (0 if opts.quick else 240)

    work = os.path.abspath(opts.work)
    os.makedirs(work, exist_ok=True)
    if opts.render:
        with open(os.path.join(work, "results.json")) as f:
            results = json.load(f)
        opts.quick = results.get("quick", opts.quick)
        opts.reps = results.get("reps", opts.reps)
        text = markdown(results, summarise(results), opts)
        print(text)
        if not opts.no_readme:
            write_readme(text)
        return
    results = {"reps": opts.reps, "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "machine": machine(work), "quick": opts.quick}
    if opts.commit:
        results["wexfill_commit"] = opts.commit
    else:
        try:
            results["wexfill_commit"] = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h"],
                                                       capture_output=True, text=True).stdout.strip()
        except OSError:
            pass
    log(f"work dir {work}, load {load()}")

    bbox = make_tiles.centred_block(*CENTRE, max_zoom, block, block)
    region = make_tiles.generate(os.path.join(work, "tiles"), bbox, 5, max_zoom)
    limits = [rate for rate, _ in opts.ratelimit_runs] if "ratelimit" in opts.sections else ()
    nginx = Nginx(work, os.path.join(work, "tiles", "tiles"), limits)
    nginx.start()
    sections = {"download": lambda: run_download(opts, work, region, nginx, results),
                "skip": lambda: run_skip(opts, work, nginx, results),
                "memory": lambda: run_memory(opts, work, nginx, results),
                "dryrun": lambda: run_dryrun(opts, work, results),
                "ratelimit": lambda: run_ratelimit(opts, work, region, nginx, results),
                "profile": lambda: run_profile(opts, work, region, nginx, results)}
    try:
        for name, run in sections.items():
            if name in opts.sections:
                at, before = time.strftime("%H:%M"), load()
                run()
                results[name]["taken"] = {"at": at, "load_before": before, "load_after": load(),
                                          "commit": results.get("wexfill_commit", "?")}
    finally:
        nginx.stop()
    if opts.merge:
        # Keep the sections of the previous run that were not run again.
        try:
            with open(os.path.join(work, "results.json")) as f:
                previous = json.load(f)
            if previous.get("quick") == opts.quick:
                for name in sections:
                    if name not in opts.sections and name in previous:
                        results[name] = previous[name]
                        results.setdefault("merged", {})[name] = previous.get("started")
        except (OSError, ValueError):
            pass
    results["load_end"] = load()
    summary = summarise(results)
    results["summary"] = summary
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = markdown(results, summary, opts)
    print("\n" + text)
    if not opts.no_readme:
        write_readme(text)
        log("results written to bench/README.md")
    log(f"raw results in {work}/results.json")


if __name__ == "__main__":
    main()
