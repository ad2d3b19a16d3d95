"""Lists: `wexfill --list` of a block of 1,000,000 tiles at zoom 16 and of
one four times larger, written to a file, and `wexfill --dry-run --expire`
of a 5,000,000-line expiry list (1,000,000 distinct tiles of the block, each
listed twice, and 3,000,000 tiles outside it), with wall time and peak RSS.
The dry run reads and sorts out the whole list, then stops before the first
request."""

import os
import random
import re

import make_tiles
from ..common import CENTRE, log, rmtree
from ..contenders import wexfill_command, wexfill_config
from ..measure import measure, tool_env
from ..report import med, taken

NAME = "lists"
HELP = """--list of 1,000,000 and 4,000,000 tiles; --expire of a
5,000,000-line list (dry run)"""
DEFAULT = True

ZOOM = 16
TILE_LINE = re.compile(rb"^\d+/\d+/\d+$", re.M)
EXPIRE_LINE = re.compile(r"Expire  : (\d+) tiles listed in \"[^\"]*\", (\d+) of them in the region, (\d+) distinct")


def write_expiry_list(path, bbox):
    """5,000,000 lines in a shuffled order: each tile of the block twice, and
    3,000,000 tiles of zoom levels 14 to 16 outside it."""
    (_, x0, x1, y0, y1), = make_tiles.tile_ranges(bbox, ZOOM, ZOOM)
    inside = [f"{ZOOM}/{x}/{y}\n" for x in range(x0, x1 + 1) for y in range(y0, y1 + 1)]
    rng = random.Random(19)
    outside = []
    while len(outside) < 3_000_000:
        z = rng.choice((14, 15, 16))
        x = rng.randrange(x0, x1 + 1) >> (ZOOM - z)
        y = rng.randrange(y0, y1 + 1) >> (ZOOM - z)
        if z == ZOOM:
            x += 2 * (x1 - x0 + 1)  # east of the block
        outside.append(f"{z}/{x}/{y}\n")
    lines = inside + inside + outside
    rng.shuffle(lines)
    with open(path, "w") as f:
        f.writelines(lines)
    return len(lines), len(inside)


def run(ctx):
    opts, work = ctx.opts, ctx.work
    base = os.path.join(work, "lists")
    rmtree(base)
    os.makedirs(base)
    runs = []
    for label, side in (("list", 1000), ("list 4x", 2000)):
        bbox = make_tiles.centred_block(*CENTRE, ZOOM, side, side)
        tiles = make_tiles.count_tiles(bbox, ZOOM, ZOOM)
        conf = os.path.join(base, f"{label.replace(' ', '_')}.toml")
        wexfill_config(conf, os.path.join(base, "cache"), "http://127.0.0.1:9", bbox, ZOOM, ZOOM, 32)
        for rep in range(opts.reps):
            out = os.path.join(base, f"{label.replace(' ', '_')}.out")
            m = measure(wexfill_command(opts.wexfill, conf, "--list"), out, opts.timeout, env=tool_env())
            with open(out, "rb") as f:
                listed = len(TILE_LINE.findall(f.read()))
            valid = m["rc"] == 0 and listed == tiles
            runs.append({"label": label, "rep": rep, "tiles": tiles, "listed": listed, **m, "valid": valid})
            log(f"lists {label:<8} {tiles:>8} tiles: {m['wall']:6.2f} s rss {m['rss_kb'] / 1024:6.1f} MB "
                f"{'ok' if valid else f'INVALID: {listed} lines'} load {m['load']}")
            os.remove(out)

    bbox = make_tiles.centred_block(*CENTRE, ZOOM, 1000, 1000)
    conf = os.path.join(base, "expire.toml")
    wexfill_config(conf, os.path.join(base, "cache"), "http://127.0.0.1:9", bbox, ZOOM, ZOOM, 32)
    expiry = os.path.join(base, "expire.list")
    lines, distinct = write_expiry_list(expiry, bbox)
    for rep in range(opts.reps):
        out = os.path.join(base, "expire.out")
        m = measure(wexfill_command(opts.wexfill, conf, "--dry-run", "--expire", expiry), out, opts.timeout,
                    env=tool_env())
        with open(out) as f:
            found = EXPIRE_LINE.search(f.read())
        counts = tuple(int(g) for g in found.groups()) if found else None
        valid = m["rc"] == 0 and counts == (lines, 2 * distinct, distinct)
        runs.append({"label": "expire", "rep": rep, "tiles": distinct, "lines": lines,
                     "bytes": os.path.getsize(expiry), **m, "valid": valid})
        log(f"lists expire {lines} lines, {distinct} distinct in the region: {m['wall']:6.2f} s "
            f"rss {m['rss_kb'] / 1024:6.1f} MB {'ok' if valid else f'INVALID: {counts}'} load {m['load']}")
    rmtree(base)
    return {"runs": runs}


def summarise(lists):
    """None unless every measurement has a valid run."""
    by_label = {label: [r for r in lists["runs"] if r["label"] == label and r["valid"]]
                for label in ("list", "list 4x", "expire")}
    if not all(by_label.values()):
        return None
    return {label: {"tiles": rs[0]["tiles"], "lines": rs[0].get("lines"), "bytes": rs[0].get("bytes"),
                    "wall": med([r["wall"] for r in rs]), "rss_mb": med([r["rss_kb"] for r in rs]) / 1024,
                    "runs": len(rs)}
            for label, rs in by_label.items()}


def markdown(results, s, opts):
    lst, big, exp = s["list"], s["list 4x"], s["expire"]
    return [f"**Lists**{taken(results, NAME)}: `--list` of {lst['tiles']:,} tiles (zoom {ZOOM}) to a file "
            f"{lst['wall']:.2f} s, peak RSS {lst['rss_mb']:.1f} MB; of {big['tiles']:,} tiles {big['wall']:.2f} s, "
            f"{big['rss_mb']:.1f} MB. `--dry-run --expire` of a {exp['lines']:,}-line list "
            f"({exp['bytes'] / 1e6:.0f} MB; {exp['tiles']:,} distinct tiles of the region, each listed twice, and "
            f"3,000,000 tiles outside it) {exp['wall']:.2f} s, peak RSS {exp['rss_mb']:.1f} MB. "
            f"Medians of {lst['runs']} runs.", ""]


def targets(s):
    lst, big, exp = s["list"], s["list 4x"], s["expire"]
    return [(f"--list, {big['tiles']:,} vs {lst['tiles']:,} tiles: peak RSS",
             f"{big['rss_mb'] - lst['rss_mb']:+.2f} MB", "< 1 MB apart", abs(big["rss_mb"] - lst["rss_mb"]) < 1),
            (f"--expire, {exp['lines']:,}-line list read", f"{exp['wall']:.2f} s", "< 5 s", exp["wall"] < 5)]
