"""Refresh: wexfill seeds the download's tile tree from nginx (its default
ETag and Last-Modified), then refreshes it with every row stale and nothing
changed. Every tile should answer 304 and no file be rewritten. Also the
bytes per tile that the kept validators take in meta.db."""

import os
import sqlite3

from ..common import log, rmtree
from ..contenders import LAYER, TTL_DAYS, seed_line, wexfill_command, wexfill_config
from ..measure import measure, tool_env
from ..report import med, taken

NAME = "refresh"
HELP = """wexfill --refresh of a seeded region against nginx's defaults: every
tile 304, no file rewritten; the bytes per tile of the kept validators"""
DEFAULT = True

P = 8


def copies(layer_dir):
    """(inode, mtime in ns, size) of every tile file, by its path."""
    out = {}
    for dirpath, _, files in os.walk(layer_dir):
        for n in files:
            if n.endswith(".png"):
                st = os.stat(os.path.join(dirpath, n))
                out[os.path.join(dirpath, n)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def validator_bytes(db):
    """Bytes of the validators' table with its key index (dbstat), its rows,
    and the bytes of the tiles table with its index, for comparison."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        def pages(table):
            return con.execute("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ? OR name = ?",
                               (table, f"sqlite_autoindex_{table}_1")).fetchone()[0]
        rows = con.execute("SELECT count(*) FROM tile_validators").fetchone()[0]
        return pages("tile_validators"), rows, pages("tiles")
    finally:
        con.close()


def run(ctx):
    opts, work, region, nginx = ctx.opts, ctx.work, ctx.region, ctx.nginx
    tiles = region["tiles"]
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    base = os.path.join(work, "refresh")
    runs = []
    for rep in range(opts.reps):
        rmtree(base)
        os.makedirs(base)
        conf = os.path.join(base, "wexfill.toml")
        cache = os.path.join(base, "cache")
        wexfill_config(conf, cache, nginx.base, bbox, zmin, zmax, P)
        layer = os.path.join(cache, LAYER)
        seeded = measure(wexfill_command(opts.wexfill, conf), os.path.join(base, "seed.out"), opts.timeout,
                         env=tool_env())
        seed_ok = seeded["rc"] == 0 and seed_line(os.path.join(base, "seed.out")) == \
            f"Seed complete: {tiles} downloaded, 0 skipped, 0 failed"
        db = os.path.join(layer, "meta.db")
        # The seed's rows are in the log until a checkpoint: a read-only
        # connection sees them all the same.
        kept_bytes, kept_rows, tiles_bytes = validator_bytes(db)
        before = copies(layer)
        # Every row stale: the same configuration with a time-to-live of 0.
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace(f"tile_ttl_days = {TTL_DAYS}", "tile_ttl_days = 0"))
        offset = nginx.mark(nginx.log)
        out = os.path.join(base, "refresh.out")
        m = measure(wexfill_command(opts.wexfill, conf, "--refresh"), out, opts.timeout, env=tool_env())
        req, conns, statuses = nginx.count(nginx.log, offset)
        after = copies(layer)
        rewritten = sum(1 for path, copy in before.items() if after.get(path) != copy)
        line = seed_line(out)
        valid = (seed_ok and m["rc"] == 0 and line == f"Seed complete: {tiles} downloaded, 0 skipped, 0 failed"
                 and len(before) == tiles)
        runs.append({"rep": rep, "tiles": tiles, **m, "requests": req, "connections": conns, "statuses": statuses,
                     "not_modified": statuses.get("304", 0), "rewritten": rewritten, "valid": valid,
                     "validator_bytes": kept_bytes, "validator_rows": kept_rows, "tiles_bytes": tiles_bytes,
                     "seed_wall": seeded["wall"]})
        log(f"refresh rep {rep}: {tiles} tiles, {m['wall']:6.2f} s ({tiles / m['wall']:7.0f} tiles/s), "
            f"statuses {statuses}, {rewritten} files rewritten; validators {kept_bytes / max(kept_rows, 1):.1f} "
            f"bytes per tile ({kept_rows} rows), tiles table {tiles_bytes / tiles:.1f} bytes per tile "
            f"{'ok' if valid else 'INVALID: ' + line} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    rmtree(base)
    return {"runs": runs}


def summarise(r):
    good = [x for x in r["runs"] if x["valid"]]
    if not good:
        return None
    tiles = good[0]["tiles"]
    return {"tiles": tiles,
            "wall": med([x["wall"] for x in good]),
            "tps": med([tiles / x["wall"] for x in good]),
            "not_modified": min(x["not_modified"] for x in good),
            "requests": max(x["requests"] for x in good),
            "rewritten": max(x["rewritten"] for x in good),
            "bytes_per_tile": med([x["validator_bytes"] / x["validator_rows"] for x in good]),
            "tiles_bytes_per_tile": med([x["tiles_bytes"] / tiles for x in good])}


def markdown(results, s, opts):
    return [f"**Refresh** — {s['tiles']} tiles seeded from nginx (P={P}), then `--refresh` with every row "
            f"stale: {s['not_modified']} of {s['requests']} requests answered 304, {s['rewritten']} files "
            f"rewritten, {s['wall']:.2f} s ({s['tps']:.0f} tiles/s). The kept ETag and Last-Modified take "
            f"{s['bytes_per_tile']:.1f} bytes per tile in meta.db (the `tiles` table: "
            f"{s['tiles_bytes_per_tile']:.1f})." + taken(results, NAME), ""]


def targets(s):
    return [(f"refresh of {s['tiles']} unchanged tiles from nginx", f"{s['not_modified']} × 304, "
             f"{s['rewritten']} rewritten", "every tile 304, none rewritten",
             s["not_modified"] == s["tiles"] == s["requests"] and s["rewritten"] == 0)]
