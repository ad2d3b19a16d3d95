"""The tools measured: wexfill's configuration and command line, those of
curl, aria2c and mapproxy-seed for the same tiles, and the checks of what a
run wrote (every tile, byte for byte, and wexfill's rows and summary line)."""

import hashlib
import os
import sqlite3

LAYER = "bench"
USER_AGENT = "wexfill-bench/1"
TTL_DAYS = 30

# The contenders, in the order they run in a round and stand in the tables.
NAMES = ["wexfill", "curl", "aria2c", "mapproxy-seed"]


# ----------------------------------------------------------------- wexfill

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


def wexfill_command(binary, conf, *options):
    """`binary` seeding the bench layer of the configuration `conf`."""
    return [binary, "-c", conf, "-l", LAYER, *options]


def seed_line(stdout_path):
    with open(stdout_path, "rb") as f:
        for line in f.read().decode(errors="replace").splitlines():
            if line.startswith("Seed complete:"):
                return line
    return ""


def failed_tiles(line):
    """The failed count of a "Seed complete: ..." line; None without one."""
    parts = line.split()
    return int(parts[-2]) if line.startswith("Seed complete:") and parts[-1] == "failed" else None


def meta_rows(db):
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            return con.execute("SELECT count(*) FROM tiles").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return -1


# ----------------------------------------------------------- mapproxy-seed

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


def mapproxy_command(mp, seed, parallelism):
    return ["mapproxy-seed", "-f", mp, "-s", seed, "-c", str(parallelism)]


# ---------------------------------------------------- the download contenders

class Download:
    """One contender of the download section: prepare() writes its inputs into
    a fresh run directory and returns (command, output tree root)."""

    def __init__(self, name, check_bytes=True, tree_rss=False):
        self.name = name
        self.check_bytes = check_bytes
        self.tree_rss = tree_rss


def download_contenders(opts, region, tiles_txt, nginx):
    """(prepare, Download) for each contender of --contenders, in its order."""
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    with open(tiles_txt) as f:
        names = [line.strip() for line in f if line.strip()]

    def wexfill(run_dir, p):
        conf = os.path.join(run_dir, "wexfill.toml")
        cache = os.path.join(run_dir, "cache")
        wexfill_config(conf, cache, nginx.base, bbox, zmin, zmax, p)
        return wexfill_command(opts.wexfill, conf), os.path.join(cache, LAYER)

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
        return mapproxy_command(mp, seed, p), out

    table = {
        "wexfill": (wexfill, Download("wexfill")),
        "curl": (curl, Download("curl")),
        "aria2c": (aria2c, Download("aria2c")),
        "mapproxy-seed": (mapproxy, Download("mapproxy-seed", check_bytes=False, tree_rss=True)),
    }
    return [(table[n][0], table[n][1]) for n in opts.contenders]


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
