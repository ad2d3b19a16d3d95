"""Huge skip pass: wexfill over a layer database on disk with 100,000,000
fresh rows (about 4 GB), the re-check of a country at zoom 18 or a world at
zoom 16 cut down to one machine's disk. Warm (the database read once before)
and cold (its pages dropped from the page cache first). The rows are made by
SQLite itself in one bulk insert, not by seeding."""

import json
import math
import os
import sqlite3
import subprocess
import time

import make_tiles
from ..common import CENTRE, log
from ..contenders import LAYER, TTL_DAYS, seed_line, wexfill_command, wexfill_config
from ..measure import measure, tool_env
from ..report import fmt, med, taken
from .skip import build_loop

NAME = "huge"
HELP = """a pass over 100,000,000 fresh rows of a meta.db on disk (~4 GB,
built once, ~30 min), warm and cold; not in a default run"""
DEFAULT = False

# The regions the figures are carried over to: the box, its zooms.
WORLD = ("a world, zoom 0–16", (-85.0511, 85.0511, -180.0, 179.9999), 0, 16)
COUNTRIES = (("a large country: the contiguous United States' box, zoom 0–18", (24.5, 49.4, -124.8, -66.9), 0, 18),
             ("France's box, zoom 0–18", (41.3, 51.1, -5.2, 9.6), 0, 18))
TARGET_S = 1800


def add_options(ap):
    ap.add_argument("--huge-side", type=int, default=10000,
                    help="huge: the side of the block of rows at zoom 18 (10000: 100,000,000 rows)")
    ap.add_argument("--huge-dir", default="/var/tmp/wexfill-bench-huge",
                    help="huge: a directory on a disk for the database (not tmpfs)")
    ap.add_argument("--huge-reps", type=int, default=3, help="huge: runs each of warm and cold")
    ap.add_argument("--huge-states", default="warm,cold",
                    help="huge: warm, cold or both (cold drops the whole page cache when it may, which slows "
                         "everything else on the machine for a while)")


def fill(wexfill, conf, db, bbox, zoom, tiles):
    """The database of `conf` with a fresh row per tile of the region, made by
    wexfill's dry run and filled by one INSERT ... SELECT in key order; reused
    for 20 days (the rows stay fresh for 30)."""
    stamp = db + ".region.json"
    want = {"bbox": list(bbox), "zoom": zoom, "tiles": tiles}
    if os.path.exists(db) and os.path.exists(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if have.get("region") == want and time.time() - have.get("filled_at", 0) < 20 * 86400:
            return have
    for suffix in ("", "-wal", "-shm", ".region.json"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    subprocess.run(wexfill_command(wexfill, conf, "--dry-run"), check=True, stdout=subprocess.DEVNULL,
                   env=tool_env())
    _, x0, x1, y0, y1 = next(make_tiles.tile_ranges(bbox, zoom, zoom))
    rows = y1 - y0 + 1
    log(f"huge: filling {db} with {tiles} rows")
    started = time.time()
    now = int(started)
    con = sqlite3.connect(db, isolation_level=None)
    # No journal while filling: a 4 GB transaction through the write-ahead log
    # would write everything twice. The database goes back to WAL after.
    con.execute("PRAGMA journal_mode=DELETE")
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("PRAGMA cache_size=-1048576")
    con.execute("BEGIN")
    con.execute(
        "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size) "
        "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < ?1) "
        "SELECT ?2, ?3 + n / ?4, ?5 + n % ?4, ?6, ?6, 20480 FROM i",
        (tiles, zoom, x0, rows, y0, now))
    con.execute("COMMIT")
    con.execute("PRAGMA journal_mode=WAL")
    n = con.execute("SELECT count(*) FROM tiles").fetchone()[0]
    con.close()
    assert n == tiles, (n, tiles)
    have = {"region": want, "filled_at": now, "fill_s": time.time() - started, "bytes": os.path.getsize(db)}
    with open(stamp, "w") as f:
        json.dump(have, f)
    log(f"huge: filled in {have['fill_s']:.0f} s, {have['bytes'] / 1e9:.2f} GB")
    return have


def drop_cache(db):
    """Drops the database's pages from the page cache: all of it when the
    kernel lets us (root, not in a container that forbids it), else the
    file's own pages with posix_fadvise, which needs no privilege. Returns
    how."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "drop_caches"
    except OSError:
        pass
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            fd = os.open(db + suffix, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    return "fadvise"


def cached_share(db):
    """The share of the database's pages in the page cache, by mincore via
    fincore (util-linux); None when it is not there."""
    try:
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES,SIZE", db],
                             capture_output=True, text=True, check=True).stdout.split()
        return int(out[0]) / max(int(out[1]), 1)
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError):
        return None


def run(ctx):
    opts, nginx = ctx.opts, ctx.nginx
    zoom = 18
    side = opts.huge_side
    bbox = make_tiles.centred_block(*CENTRE, zoom, side, side)
    tiles = make_tiles.count_tiles(bbox, zoom, zoom)
    base = os.path.abspath(opts.huge_dir)
    cache = os.path.join(base, "cache")
    db = os.path.join(cache, LAYER, "meta.db")
    conf = os.path.join(base, "wexfill.toml")
    os.makedirs(base, exist_ok=True)
    wexfill_config(conf, cache, nginx.base404, bbox, zoom, zoom, 32)
    filled = fill(opts.wexfill, conf, db, bbox, zoom, tiles)
    # The bare loop of one range query per column over the same rows: what
    # the machine gives at that moment, beside wexfill's warm runs.
    range_loop = build_loop(ctx.work, "range_loop")
    _, x0, x1, y0, y1 = next(make_tiles.tile_ranges(bbox, zoom, zoom))
    loop_cmd = [range_loop, db, str(zoom), str(x0), str(x1), str(y0), str(y1), str(TTL_DAYS)]

    runs = []
    loops = []
    for state in [s for s in ("warm", "cold") if s in opts.huge_states.split(",")]:
        if state == "warm":
            subprocess.run(["cat", db], stdout=subprocess.DEVNULL, check=True)
        for rep in range(opts.huge_reps):
            how = drop_cache(db) if state == "cold" else "read before"
            share = cached_share(db)
            offset = nginx.mark(nginx.log404)
            out = os.path.join(base, f"{state}.out")
            m = measure(wexfill_command(opts.wexfill, conf), out, max(opts.timeout, 3600), env=tool_env())
            req, _, _ = nginx.count(nginx.log404, offset)
            line = seed_line(out)
            valid = m["rc"] == 0 and req == 0 and line == f"Seed complete: 0 downloaded, {tiles} skipped, 0 failed"
            runs.append({"state": state, "rep": rep, "how": how, "cached_before": share, **m, "requests": req,
                         "valid": valid, "line": line})
            log(f"huge {state} rep {rep}: {m['wall']:8.1f} s {tiles / m['wall']:10.0f} tiles/s "
                f"rss {m['rss_kb'] / 1024:6.1f} MB cached before {fmt(share, '.2f')} ({how}) "
                f"{'ok' if valid else 'INVALID: ' + line} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
            if state == "warm":
                out = os.path.join(base, "range_loop.out")
                m = measure(loop_cmd, out, max(opts.timeout, 3600), env=tool_env())
                with open(out, errors="replace") as f:
                    text = f.read().strip()
                valid = m["rc"] == 0 and text.splitlines()[-1].startswith(f"found {tiles} ") if text else False
                loops.append({"rep": rep, **m, "valid": valid})
                log(f"huge range loop rep {rep}: {m['wall']:8.1f} s {tiles / m['wall']:10.0f} tiles/s "
                    f"{'ok' if valid else 'INVALID'} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    return {"tiles": tiles, "zoom": zoom, "bbox": list(bbox), "filled": filled, "runs": runs, "loops": loops}


def summarise(h):
    tiles = h["tiles"]
    out = {"tiles": tiles, "bytes": h["filled"].get("bytes"), "fill_s": h["filled"].get("fill_s")}
    for state in ("warm", "cold"):
        good = [r for r in h["runs"] if r["state"] == state and r["valid"]]
        if not any(r["state"] == state for r in h["runs"]):
            out[state] = {"valid": 0, "runs": 0, "tps": None, "tps_range": None, "tps_cpu": None, "rss_mb": None,
                          "cpu_share": None, "cached_before": None, "how": None}
            continue
        out[state] = {"valid": len(good), "runs": len([r for r in h["runs"] if r["state"] == state]),
                      "tps": med([tiles / r["wall"] for r in good]),
                      "tps_range": [min(tiles / r["wall"] for r in good),
                                    max(tiles / r["wall"] for r in good)] if good else None,
                      "rss_mb": max([r["rss_kb"] / 1024 for r in good], default=None),
                      "cpu_share": med([(r["user"] + r["sys"]) / r["wall"] for r in good]),
                      "tps_cpu": med([tiles / max(r["user"] + r["sys"], 1e-9) for r in good]),
                      "cached_before": med([r["cached_before"] for r in good]),
                      "how": good[0]["how"] if good else None}
    good = [r for r in h.get("loops", []) if r["valid"]]
    out["range_loop_tps"] = med([tiles / r["wall"] for r in good])
    out["range_loop_tps_cpu"] = med([tiles / max(r["user"] + r["sys"], 1e-9) for r in good])
    return out


def extrapolate(tps):
    """(region, tiles, seconds for one process, parts under 30 minutes) at `tps`."""
    rows = []
    for label, bbox, lo, hi in (WORLD, *COUNTRIES):
        n = make_tiles.count_tiles(bbox, lo, hi)
        rows.append((label, n, n / tps, math.ceil(n / tps / TARGET_S)))
    return rows


def duration(seconds):
    return "n/a" if seconds is None else f"{seconds / 60:.0f} min" if seconds < 7200 else f"{seconds / 3600:.1f} h"


def markdown(results, h, opts):
    lines = [f"**Huge skip pass** — {h['tiles']:,} fresh rows at zoom 18 in a meta.db of "
             f"{fmt(h['bytes'] and h['bytes'] / 1e9, '.2f')} GB on disk (filled in {fmt(h['fill_s'], '.0f')} s)"
             + taken(results, NAME) + ":", "",
             "| page cache | valid runs | tiles/s (min–max) | tiles per CPU second | CPU ÷ wall | peak RSS MB | "
             "cached before |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for state in ("warm", "cold"):
        r = h[state]
        rng = f" ({r['tps_range'][0]:,.0f}–{r['tps_range'][1]:,.0f})" if r["tps_range"] else ""
        lines.append(f"| {state}{' (' + r['how'] + ')' if state == 'cold' and r['how'] else ''} | "
                     f"{r['valid']}/{r['runs']} | {fmt(r['tps'], ',.0f')}{rng} | {fmt(r.get('tps_cpu'), ',.0f')} | "
                     f"{fmt(r['cpu_share'], '.2f')} | "
                     f"{fmt(r['rss_mb'], '.1f')} | {fmt(r['cached_before'], '.2f')} |")
    if h.get("range_loop_tps"):
        lines.append(f"| warm, the bare range-query loop (same database, between wexfill's runs) | "
                     f"{len([r for r in results['huge'].get('loops', []) if r['valid']])}/"
                     f"{len(results['huge'].get('loops', []))} | {fmt(h['range_loop_tps'], ',.0f')} | "
                     f"{fmt(h['range_loop_tps_cpu'], ',.0f')} | | | |")
    lines += ["", "Carried over at these rates (one process per part, each on its own machine and disk; "
              "a part holds its share of the rows):", "",
              "| region | tiles | one process, warm | parts for 30 min, warm | one process, cold | "
              "parts for 30 min, cold |", "|---|---:|---:|---:|---:|---:|"]
    warm, cold = h["warm"]["tps"], h["cold"]["tps"]
    if warm:
        for i, (label, n, seconds, parts) in enumerate(extrapolate(warm)):
            c = extrapolate(cold)[i] if cold else None
            lines.append(f"| {label} | {n:,} | {duration(seconds)} | {parts} | "
                         f"{duration(c and c[2])} | {fmt(c and c[3], 'd')} |")
    lines.append("")
    return lines


def targets(h):
    rows = []
    w = h["warm"]
    if w["tps"]:
        rows.append((f"huge skip pass, {h['tiles']:,} rows, warm, tiles/s", f"{w['tps'] / 1e6:.2f} M", "≥ 3 M",
                     w["tps"] >= 3e6))
    rss = max([h[s]["rss_mb"] for s in ("warm", "cold") if h[s]["rss_mb"]], default=None)
    if rss:
        rows.append(("huge skip pass, peak RSS", f"{rss:.1f} MB", "≤ 25 MB", rss <= 25))
    return rows
