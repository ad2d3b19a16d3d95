"""Memory: peak RSS of wexfill runs that queue every tile of a block against
the upstream that answers 404: a tiny block, and two large ones, the second
four times the first. Memory that grows with the tiles queued shows as the
difference of the two."""

import os

import make_tiles
from ..common import CENTRE, log, rmtree
from ..contenders import seed_line, wexfill_command, wexfill_config
from ..measure import measure, tool_env
from ..report import med, taken

NAME = "memory"
HELP = """peak RSS with ~1,000,000 tiles queued against an upstream that
answers 404 at once"""
DEFAULT = True

LABELS = ("tiny", "large", "4x large")


def run(ctx):
    opts, work, nginx = ctx.opts, ctx.work, ctx.nginx
    base = os.path.join(work, "memory")
    runs = []
    side = opts.skip_block
    for label, block in zip(LABELS, (10, side, 2 * side)):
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
            m = measure(wexfill_command(opts.wexfill, conf), out, max(opts.timeout, 1800), env=tool_env())
            req, conns, statuses = nginx.count(nginx.log404, offset)
            line = seed_line(out)
            valid = m["rc"] == 0 and line == f"Seed complete: {tiles} downloaded, 0 skipped, 0 failed"
            runs.append({"label": label, "rep": rep, "tiles": tiles, **m, "requests": req, "connections": conns,
                         "valid": valid, "line": line})
            log(f"memory {label:<8} {tiles:>8} tiles: {m['wall']:7.2f} s rss {m['rss_kb'] / 1024:6.1f} MB "
                f"req {req} conn {conns} {'ok' if valid else 'INVALID: ' + line} others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
    rmtree(base)
    return {"runs": runs}


def summarise(mem):
    """None unless every block has a valid run."""
    by_label = {label: [r for r in mem["runs"] if r["label"] == label and r["valid"]] for label in LABELS}
    if not all(by_label.values()):
        return None
    rss = {label: med([r["rss_kb"] for r in rs]) / 1024 for label, rs in by_label.items()}
    large, larger = by_label["large"][0]["tiles"], by_label["4x large"][0]["tiles"]
    return {"tiles": large, "tiles_4x": larger, "tiny_rss_mb": rss["tiny"],
            "peak_rss_mb": rss["large"], "peak_rss_4x_mb": rss["4x large"],
            "growth_mb": rss["4x large"] - rss["large"],
            "bytes_per_tile": (rss["4x large"] - rss["large"]) * 1024 * 1024 / (larger - large),
            "wall": med([r["wall"] for r in by_label["large"]]),
            "wall_4x": med([r["wall"] for r in by_label["4x large"]]),
            "requests": med([r["requests"] for r in by_label["large"]]),
            "connections": med([r["connections"] for r in by_label["large"]])}


def markdown(results, mem, opts):
    return [f"**Memory** — every tile queued against an upstream answering 404 (P=32): peak RSS "
            f"{mem['peak_rss_mb']:.1f} MB with {mem['tiles']} tiles ({mem['wall']:.1f} s), "
            f"{mem['peak_rss_4x_mb']:.1f} MB with {mem['tiles_4x']} tiles ({mem['wall_4x']:.1f} s): "
            f"{mem['growth_mb']:+.2f} MB, {mem['bytes_per_tile']:.2f} bytes per further tile; tiny run "
            f"(100 tiles) {mem['tiny_rss_mb']:.1f} MB; {mem['requests']:.0f} requests on "
            f"{mem['connections']:.0f} connections in the first."
            + taken(results, NAME), ""]


def targets(mem):
    worst = max(mem["peak_rss_mb"], mem["peak_rss_4x_mb"])
    return [(f"peak RSS, {mem['tiles_4x']} vs {mem['tiles']} tiles queued", f"{mem['growth_mb']:+.2f} MB",
             "< 1 MB apart", abs(mem["growth_mb"]) < 1),
            ("peak RSS of both", f"{worst:.1f} MB", "≤ 24 MB", worst <= 24)]
