"""Skip pass: wexfill over a layer database that holds a fresh row for
every tile of its region, so it skips them all; against it the bare loop of
one range query per column (bench/range_loop.cpp), the bare SQLite lookup
loop (bench/lookup_loop.cpp), the same loop with one read transaction per
1,000 lookups, and mapproxy-seed over its own cache of the same tiles."""

import json
import os
import sqlite3
import subprocess
import time

import make_tiles
from ..common import BENCH_DIR, CENTRE, log, rmtree
from ..contenders import (LAYER, TTL_DAYS, mapproxy_command, mapproxy_config, seed_line, wexfill_command,
                          wexfill_config)
from ..measure import measure, tool_env
from ..report import fmt, fmt_range, med, pct, taken

NAME = "skip"
HELP = """a pass over ~1,000,000 fresh metadata rows: wexfill against a bare
SQLite lookup loop and mapproxy-seed over its own filled cache"""
DEFAULT = True

BATCHED_LOOP = "lookup loop, 1000 per read transaction"
CONTENDERS = ("wexfill", "range loop", "lookup loop", BATCHED_LOOP, "mapproxy-seed")

INSERT_SQL = "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size) VALUES (?, ?, ?, ?, ?, ?)"


def fill_meta_db(wexfill, conf, db, bbox, zoom, tiles):
    """The layer database `db` of the configuration `conf`, with one fresh row
    per tile of the region; reused while it is fresh. wexfill creates it
    (a dry run makes every layer's database with its settings and schema);
    the rows go into its table."""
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
    subprocess.run(wexfill_command(wexfill, conf, "--dry-run"), check=True, stdout=subprocess.DEVNULL,
                   env=tool_env())
    if not os.path.exists(db):
        raise RuntimeError(f"wexfill's dry run with {conf} did not create {db}")
    log(f"filling {db} with {tiles} rows")
    now = int(time.time())
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN")
    con.executemany(INSERT_SQL, ((z, x, y, now, now, 20480)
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


def build_loop(work, name):
    exe = os.path.join(work, name)
    src = os.path.join(BENCH_DIR, f"{name}.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", exe, src, "-lsqlite3"], check=True)
    return exe


def run(ctx):
    opts, work, nginx = ctx.opts, ctx.work, ctx.nginx
    side = opts.skip_block
    bbox = make_tiles.centred_block(*CENTRE, opts.skip_zoom, side, side)
    zoom = opts.skip_zoom
    tiles = make_tiles.count_tiles(bbox, zoom, zoom)
    base = os.path.join(work, "skip")
    cache = os.path.join(base, "cache")
    db = os.path.join(cache, LAYER, "meta.db")
    conf = os.path.join(base, "wexfill.toml")
    os.makedirs(base, exist_ok=True)
    # The 404 upstream: a pass that wrongly downloads shows up in its log.
    wexfill_config(conf, cache, nginx.base404, bbox, zoom, zoom, 32)
    fill_meta_db(opts.wexfill, conf, db, bbox, zoom, tiles)
    loop = build_loop(work, "lookup_loop")
    range_loop = build_loop(work, "range_loop")
    _, x0, x1, y0, y1 = next(make_tiles.tile_ranges(bbox, zoom, zoom))

    runs = []
    for rep in range(opts.reps):
        loop_args = [loop, db, str(zoom), str(x0), str(x1), str(y0), str(y1), str(TTL_DAYS)]
        for name, cmd in (("wexfill", wexfill_command(opts.wexfill, conf)),
                          ("range loop", [range_loop] + loop_args[1:]),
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
            m = measure(mapproxy_command(mp, seed, 2), out, opts.timeout, env=tool_env(), tree_rss=True)
            req, _, _ = nginx.count(nginx.log404, offset)
            valid = m["rc"] == 0 and req == 0 and not m["timed_out"]
            runs.append({"contender": "mapproxy-seed", "rep": rep, **m, "requests": req, "valid": valid,
                         "tiles": tiles})
            log(f"skip mapproxy-seed rep {rep}: {m['wall']:7.2f} s {tiles / m['wall']:10.0f} tiles/s "
                f"rss {m['rss_kb'] / 1024:6.1f} MB requests {req} {'ok' if valid else 'INVALID'} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    return {"tiles": tiles, "zoom": zoom, "bbox": list(bbox), "runs": runs}


def summarise(k):
    tiles = k["tiles"]
    table = {}
    for c in CONTENDERS:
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
    return table


def markdown(results, k, opts):
    sk = results["skip"]
    lines = [f"**Skip pass** — {sk['tiles']} tiles at zoom {sk['zoom']}, every one fresh in the database"
             + taken(results, NAME) + ":", "",
             "| contender | valid runs | wall s | tiles/s (min–max) | CPU µs/tile | peak RSS MB | wexfill ratio | "
             "others' CPU |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    w = k.get("wexfill", {})
    for c, r in k.items():
        ratio = "—" if c == "wexfill" or not r["tps"] or not w.get("tps") else f"{w['tps'] / r['tps']:.2f}×"
        lines.append(f"| {c} | {r['valid']}/{r['runs']} | {fmt(r['wall'], '.2f')} | "
                     f"{fmt(r['tps'], '.0f')}{fmt_range(r.get('tps_range'))} | "
                     f"{fmt(r['cpu_us'], '.2f')} | {fmt(r['rss_mb'], '.1f')} | {ratio} | "
                     f"{pct(r['foreign'], '.0f')}% |")
    lines.append("")
    return lines


def targets(k):
    rows = []
    w = k.get("wexfill", {}).get("tps")
    if w and k.get("lookup loop", {}).get("tps"):
        r = w / k["lookup loop"]["tps"]
        rows.append(("skip pass vs bare lookup loop", f"{r:.2f}×", "≥ 4×", r >= 4))
    if w and k.get("range loop", {}).get("tps"):
        r = w / k["range loop"]["tps"]
        rows.append(("skip pass vs bare range-query loop", f"{r:.2f}×", "≥ 0.5×", r >= 0.5))
    if w:
        rows.append(("skip pass, tiles/s", f"{w / 1e6:.2f} M", "≥ 3 M", w >= 3e6))
    return rows
