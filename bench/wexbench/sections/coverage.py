"""Coverage: wexfill with a country's outline from Natural Earth (npm package
world-atlas, fetched into the work directory at bench time and made valid
with bench/outline.cpp). A dry run over the whole world, zoom 0 to 16, with
the outline; and a skip pass under the outline against the skip pass of its
bounding box, per visited tile: each over a cache that holds its own tiles
fresh (a seed run again), and the outline's also over the box's cache."""

import json
import os
import re
import sqlite3
import subprocess
import time

from ..common import BENCH_DIR, log
from ..contenders import LAYER, seed_line, wexfill_command, wexfill_config
from ..measure import measure, tool_env
from ..report import fmt, least, med, taken

NAME = "coverage"
HELP = """a country's outline as the coverage: a dry run of the world, zoom
0-16, and a skip pass under the outline against its bounding box"""
DEFAULT = True

ATLAS = "world-atlas@2.0.2"
CLIENT = "topojson-client@3.1.0"


def add_options(parser):
    parser.add_argument("--coverage-dry-countries", default="Norway,Indonesia",
                        help="outlines for the dry run, zoom 0-16 (default %(default)s)")
    parser.add_argument("--coverage-skip-country", default="Indonesia",
                        help="outline for the skip pass (default %(default)s)")
    parser.add_argument("--coverage-skip-zoom", type=int, default=14,
                        help="zoom of the skip pass (default %(default)s; quick mode 11)")


def fetch_outline(base, country):
    """The country's outline, valid, as GeoJSON: npm packs fetched once."""
    npm = os.path.join(base, "npm")
    os.makedirs(npm, exist_ok=True)
    dirs = {}
    for package in (ATLAS, CLIENT):
        d = os.path.join(npm, package.split("@")[0])
        if not os.path.isdir(d):
            log(f"fetching {package} from the npm registry")
            tgz = subprocess.run(["npm", "pack", "--silent", package], cwd=npm, check=True, capture_output=True,
                                 text=True).stdout.strip().splitlines()[-1]
            os.makedirs(d)
            subprocess.run(["tar", "xzf", tgz, "-C", d, "--strip-components=1"], cwd=npm, check=True)
        dirs[package] = d
    slug = country.lower().replace(" ", "_")
    raw = os.path.join(base, f"{slug}-raw.geojson")
    out = os.path.join(base, f"{slug}.geojson")
    if not os.path.exists(out):
        subprocess.run(["node", os.path.join(BENCH_DIR, "outline_from_atlas.js"), dirs[ATLAS], dirs[CLIENT], country,
                        raw], check=True)
        tool = os.path.join(base, "outline")
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", tool, os.path.join(BENCH_DIR, "outline.cpp"), "-lgeos_c"],
                       check=True)
        log(subprocess.run([tool, raw, out], check=True, capture_output=True, text=True).stdout.strip())
    return out


def outline_bbox(path):
    """(min_lat, max_lat, min_lon, max_lon) of a GeoJSON geometry."""
    with open(path) as f:
        geometry = json.load(f)
    xs, ys = [], []

    def walk(c):
        if isinstance(c[0], (int, float)):
            xs.append(c[0])
            ys.append(c[1])
        else:
            for k in c:
                walk(k)
    walk(geometry["coordinates"])
    return (min(ys), max(ys), min(xs), max(xs))


def add_coverage(conf, outline):
    with open(conf, "a") as f:
        f.write(f'coverage = "{outline}"\n')


WALK_LOG = "wexmap=info,wexmap::seeder=debug"


def walk_seconds(out):
    """The walk's own duration, from the seeder's debug line."""
    with open(out, errors="replace") as f:
        for l in f:
            m = re.search(r"Walk: \d+ tiles in ([0-9.]+) s", l)
            if m:
                return float(m.group(1))
    return None


def tiles_of(out):
    with open(out, errors="replace") as f:
        return next((int(l.split(":")[1]) for l in f if l.startswith("Tiles")), None)


def fill_cache(opts, conf, db, want):
    """Fresh rows for every tile the configuration's run visits (its --list),
    kept for a day."""
    stamp = db + ".region.json"
    if os.path.exists(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if have.get("region") == want and time.time() - have.get("filled_at", 0) < 86400:
            return
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    # The listing also makes the layer's database, before any row goes in.
    tiles = subprocess.run(wexfill_command(opts.wexfill, conf, "--list"), check=True, capture_output=True, text=True,
                           env=tool_env()).stdout.split()
    now = int(time.time())
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN")
    con.executemany("INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size) VALUES (?, ?, ?, ?, ?, ?)",
                    ((*map(int, tile.split("/")), now, now, 20480) for tile in tiles))
    con.execute("COMMIT")
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    with open(stamp, "w") as f:
        json.dump({"region": want, "filled_at": now}, f)


def run(ctx):
    opts, work, nginx = ctx.opts, ctx.work, ctx.nginx
    base = os.path.join(work, "coverage")
    os.makedirs(base, exist_ok=True)
    world = (-85.0511287798066, 85.0511287798066, -180.0, 179.9999)
    result = {"dry": [], "skip": []}

    for country in opts.coverage_dry_countries.split(","):
        outline = fetch_outline(base, country)
        conf = os.path.join(base, f"dry-{country}.toml")
        wexfill_config(conf, os.path.join(base, "drycache"), "http://127.0.0.1:9", world, 0, 16, 32)
        add_coverage(conf, outline)
        with open(outline) as f:
            points = f.read().count("],[") + 1
        for rep in range(opts.reps):
            out = os.path.join(base, f"dry-{country}.out")
            m = measure(wexfill_command(opts.wexfill, conf, "--dry-run"), out, opts.timeout, env=tool_env())
            tiles = tiles_of(out)
            result["dry"].append({"country": country, "rep": rep, **m, "tiles": tiles, "valid": m["rc"] == 0})
            log(f"coverage dry run {country}: {m['wall']:.3f} s, {tiles} tiles, rss {m['rss_kb'] / 1024:.1f} MB")

    country = opts.coverage_skip_country
    outline = fetch_outline(base, country)
    zoom = opts.coverage_skip_zoom
    bbox = outline_bbox(outline)
    # Each pass over a cache that a seed of its own region filled, and the
    # outline's also over the box's cache, where its rows lie among the sea's.
    caches = {"box": os.path.join(base, "skipcache"), "outline": os.path.join(base, "outlinecache")}
    passes = {"bounding box": ("box", False), "outline": ("outline", True),
              "outline, over the box's cache": ("box", True)}
    confs = {}
    for kind, (cache, covered) in passes.items():
        conf = os.path.join(base, f"skip-{kind.replace(' ', '_').replace(',', '').replace(chr(39), '')}.toml")
        wexfill_config(conf, caches[cache], nginx.base404, bbox, zoom, zoom, 32)
        if covered:
            add_coverage(conf, outline)
        confs[kind] = conf
    for cache, conf in (("box", confs["bounding box"]), ("outline", confs["outline"])):
        fill_cache(opts, conf, os.path.join(caches[cache], LAYER, "meta.db"), {"bbox": list(bbox), "zoom": zoom,
                   "outline": cache == "outline" and os.path.basename(outline)})
    for rep in range(opts.reps):
        for kind, conf in confs.items():
            dry_out = os.path.join(base, f"skip-{rep}-dry.out")
            dry = measure(wexfill_command(opts.wexfill, conf, "--dry-run"), dry_out, opts.timeout, env=tool_env())
            tiles = tiles_of(dry_out)
            out = os.path.join(base, f"skip-{rep}.out")
            offset = nginx.mark(nginx.log404)
            m = measure(wexfill_command(opts.wexfill, conf), out, opts.timeout, env={**tool_env(), "WEXMAP_LOG": WALK_LOG})
            req, _, _ = nginx.count(nginx.log404, offset)
            line = seed_line(out)
            walk = walk_seconds(out)
            valid = (m["rc"] == 0 and req == 0 and walk is not None
                     and line == f"Seed complete: 0 downloaded, {tiles} skipped, 0 failed")
            per_tile = (m["wall"] - dry["wall"]) / tiles if tiles else None
            walk_per_tile = walk / tiles if tiles and walk is not None else None
            result["skip"].append({"kind": kind, "rep": rep, **m, "dry_wall": dry["wall"], "tiles": tiles,
                                   "per_tile_us": per_tile * 1e6 if per_tile else None,
                                   "walk": walk, "walk_per_tile_us": walk_per_tile * 1e6 if walk_per_tile else None,
                                   "valid": valid, "line": line})
            log(f"coverage skip {kind}: {tiles} tiles in {m['wall']:.3f} s (dry run {dry['wall']:.3f} s, walk "
                f"{walk if walk is not None else 0:.3f} s), {walk_per_tile * 1e6 if walk_per_tile else 0:.3f} µs/tile "
                f"in the walk, rss {m['rss_kb'] / 1024:.1f} MB {'ok' if valid else 'INVALID: ' + line}")
    result.update({"skip_country": country, "skip_zoom": zoom, "bbox": list(bbox)})
    return result


def summarise(k):
    dry = {}
    for r in k["dry"]:
        dry.setdefault(r["country"], []).append(r)
    skip = {}
    for r in k["skip"]:
        skip.setdefault(r["kind"], []).append(r)
    good = lambda rs: [r for r in rs if r["valid"]]
    summary = {"dry": {c: {"wall": med([r["wall"] for r in good(rs)]), "tiles": rs[0]["tiles"],
                           "rss_mb": med([r["rss_kb"] / 1024 for r in good(rs)]), "valid": len(good(rs)),
                           "runs": len(rs)} for c, rs in dry.items()},
               "skip": {kind: {"wall": med([r["wall"] for r in good(rs)]),
                               "dry_wall": med([r["dry_wall"] for r in good(rs)]),
                               "tiles": rs[0]["tiles"], "per_tile_us": med([r["per_tile_us"] for r in good(rs)]),
                               "walk": med([r.get("walk") for r in good(rs)]),
                               "walk_per_tile_us": med([r.get("walk_per_tile_us") for r in good(rs)]),
                               "walk_least_per_tile_us": least([r.get("walk_per_tile_us") for r in good(rs)]),
                               "rss_mb": med([r["rss_kb"] / 1024 for r in good(rs)]), "valid": len(good(rs)),
                               "runs": len(rs)} for kind, rs in skip.items()},
               "skip_country": k["skip_country"], "skip_zoom": k["skip_zoom"]}
    # The least walk of each pass: this machine switches between two speeds
    # about 1.7x apart within seconds, so the passes of one round can run at
    # different speeds, and a median mixes the two.
    box = summary["skip"].get("bounding box", {}).get("walk_least_per_tile_us")
    for r in summary["skip"].values():
        r["ratio"] = r["walk_least_per_tile_us"] / box if box and r["walk_least_per_tile_us"] else None
    return summary


def markdown(results, s, opts):
    lines = ["**Coverage** — Natural Earth 1:10m outlines (npm `world-atlas`, made valid), whole process"
             + taken(results, NAME) + ":", "",
             "| run | valid runs | tiles | wall s | peak RSS MB | walk s | per visited tile, the least walk | "
             "the median walk | pass − dry run |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c, r in s["dry"].items():
        lines.append(f"| dry run, world box, zoom 0–16, {c} | {r['valid']}/{r['runs']} | {r['tiles']} | "
                     f"{fmt(r['wall'], '.3f')} | {fmt(r['rss_mb'], '.1f')} | — | — | — | — |")
    for kind, r in s["skip"].items():
        ratio = f" ({r['ratio']:.2f}×)" if r.get("ratio") else ""
        lines.append(f"| skip pass, zoom {s['skip_zoom']}, {s['skip_country']}'s {kind} | {r['valid']}/{r['runs']} | "
                     f"{r['tiles']} | {fmt(r['wall'], '.3f')} (dry run {fmt(r['dry_wall'], '.3f')}) | "
                     f"{fmt(r['rss_mb'], '.1f')} | {fmt(r.get('walk'), '.4f')} | "
                     f"{fmt(r.get('walk_least_per_tile_us'), '.3f')} µs{ratio} | "
                     f"{fmt(r.get('walk_per_tile_us'), '.3f')} µs | {fmt(r['per_tile_us'], '.3f')} µs |")
    lines.append("")
    lines.append("Per visited tile, the walk: its own duration, which the seeder logs at debug level (`WEXMAP_LOG="
                 + WALK_LOG + "`), ÷ tiles, the least and the median over the rounds; in brackets, the least against "
                 "the bounding box's least (this machine switches between two speeds about 1.7× apart within "
                 "seconds, so a round's passes may run at different speeds and medians mix the two). Pass − dry run: "
                 "(wall of the pass − wall of its dry run, which reads the outline and plans) ÷ tiles, median, the "
                 "same figure from outside the process, where two processes' noise adds up. Each pass runs over a "
                 "cache that holds its own tiles fresh, as a seed run again finds it; the outline's pass also runs "
                 "over the box's cache, "
                 "where its rows lie among rows it does not visit and it reads more pages per tile.")
    lines.append("")
    return lines


def targets(s):
    rows = []
    for c, r in s["dry"].items():
        if r["wall"] is not None:
            rows.append((f"coverage dry run, world, zoom 0–16, {c}", f"{r['wall']:.3f} s", "< 1 s", r["wall"] < 1))
    outline = s["skip"].get("outline")
    if outline and outline.get("ratio"):
        ratio = outline["ratio"]
        rows.append(("skip pass under a coverage vs its bounding box, per visited tile", f"{ratio:.2f}×", "≤ 1.2×",
                     ratio <= 1.2))
    return rows
