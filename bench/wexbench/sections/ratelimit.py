"""Rate limit: wexfill downloads the tile tree from nginx with `limit_req`
(what goes beyond the limit and its burst answered 429 at once), for each
limit, P and burst: tiles/s, the share of requests answered 429, failed tiles,
and every tile checked byte for byte. With --baseline an earlier build runs
the same configurations."""

import collections
import json
import os
import time

from ..common import log, rmtree
from ..contenders import LAYER, failed_tiles, meta_rows, read_manifest, seed_line, verify, wexfill_command, \
    wexfill_config
from ..measure import measure, tool_env
from ..nginx import Nginx
from ..report import fmt, med, pct, taken

NAME = "ratelimit"
HELP = """the download from an nginx that limits requests (limit_req,
excess answered 429 at once): tiles/s and the share of 429s"""
DEFAULT = True

# The runs: limit (requests/s), P, burst, top zoom (None: the whole tree).
# Under a few requests a second, zooms 5-11 (368 tiles) take a few minutes.
DEFAULT_RUNS = "500:32,500:8,100:32,100:8,10:16:10:11,10:4:10:11,5:16:5:11,5:4:5:11,2:16:2:11,2:4:2:11"


def parse_ratelimit_runs(text):
    """"500:32,5:16:5:11" -> [(500, 32, 50, None), (5, 16, 5, 11)]: the limit
    in requests/s, P, the burst (default Nginx.LIMIT_BURST) and the top zoom."""
    runs = []
    for item in text.split(","):
        if item:
            fields = [int(f) for f in item.split(":")]
            if not 2 <= len(fields) <= 4:
                raise ValueError(f"a rate-limited run is limit:P[:burst[:max_zoom]], not {item!r}")
            rate, p, burst, max_zoom = fields + [Nginx.LIMIT_BURST, None][len(fields) - 2:]
            runs.append((rate, p, burst, max_zoom))
    return runs


def add_options(ap):
    ap.add_argument("--ratelimit-runs", default=DEFAULT_RUNS, type=parse_ratelimit_runs,
                    help="the rate-limited runs as limit:P[:burst[:max_zoom]] (requests/s, parallelism, "
                         f"requests let through at once beyond the limit (default {Nginx.LIMIT_BURST}), top zoom "
                         "of the tiles fetched (default the whole tree))")
    ap.add_argument("--ratelimit-reps", type=int, default=1,
                    help="runs per rate-limited figure (the limit, not the machine, sets their pace)")
    ap.add_argument("--baseline", type=os.path.abspath,
                    help="an earlier wexfill binary to run the rate-limited section with as well")
    ap.add_argument("--baseline-commit", help="the commit the baseline binary was built from")
    ap.add_argument("--baseline-max-zoom", type=int,
                    help="the baseline downloads zooms up to this one only (it is slow under a limit)")


def limits(opts):
    return [(rate, burst) for rate, _, burst, _ in opts.ratelimit_runs]


def low(rate, burst):
    """A limit of a few requests a second with a burst of one second's worth,
    as small public tile servers set it."""
    return rate <= 10 and burst == rate


def subset(manifest, max_zoom):
    return {name: digest for name, digest in manifest.items() if int(name.split("/", 1)[0]) <= max_zoom}


def run(ctx):
    """With --baseline-max-zoom the baseline runs on fewer tiles, since it is
    slow under a limit."""
    opts, work, region, nginx = ctx.opts, ctx.work, ctx.region, ctx.nginx
    manifest = read_manifest(os.path.join(work, "tiles", "manifest.sha256"))
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    binaries = [("wexfill", opts.wexfill, ctx.commit, None)]
    if opts.baseline:
        binaries.append(("baseline", opts.baseline, opts.baseline_commit or "baseline", opts.baseline_max_zoom))
    runs = []
    for rate, p, burst, top in opts.ratelimit_runs:
        for rep in range(opts.ratelimit_reps):
            for label, binary, commit, binary_top in binaries:
                max_zoom = min(z for z in (zmax, top, binary_top) if z is not None)
                expected = subset(manifest, max_zoom)
                tiles = len(expected)
                run_dir = os.path.join(work, "ratelimit", label)
                rmtree(run_dir)
                os.makedirs(run_dir)
                conf = os.path.join(run_dir, "wexfill.toml")
                cache = os.path.join(run_dir, "cache")
                wexfill_config(conf, cache, nginx.base_limited(rate, burst), bbox, zmin, zmax, p)
                cmd = wexfill_command(binary, conf)
                if max_zoom != zmax:
                    cmd += ["--zoom-max", str(max_zoom)]
                # The limiter's bucket fills again between runs.
                time.sleep(max(1.0, (burst + 1) / rate + 0.5))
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
                runs.append({"binary": label, "commit": commit, "limit": rate, "P": p, "burst": burst, "rep": rep,
                             "tiles": tiles, **m, "requests": req, "connections": conns, "statuses": statuses,
                             "refused": refused, "verify": v, "line": line, "valid": valid})
                log(f"ratelimit {label:<8} {rate:>4} r/s P={p:<2} burst {burst:<3} rep {rep}: {tiles} tiles "
                    f"{m['wall']:7.2f} s {tiles / m['wall']:6.1f} tiles/s req {req} 429 {refused} "
                    f"({100 * refused / max(req, 1):.1f} %) "
                    f"{'ok' if valid else 'INVALID ' + json.dumps(v) + ' ' + line + ' rc=' + str(m['rc'])} "
                    f"others {100 * m['foreign_cpu']:.0f}% load {m['load']}")
                if not valid:
                    rmtree(run_dir + ".invalid")
                    os.rename(run_dir, run_dir + ".invalid")
                elif not opts.keep:
                    rmtree(run_dir)
    return {"runs": runs}


def burst_of(run):
    # Runs stored before the burst was a run's own had the one of Nginx.
    return run.get("burst", Nginx.LIMIT_BURST)


def summarise(rl):
    by = collections.defaultdict(list)
    for r in rl["runs"]:
        by[(r["binary"], r["limit"], r["P"], burst_of(r))].append(r)
    table = {}
    for (binary, limit, p, burst), rs in by.items():
        good = [r for r in rs if r["valid"]]
        # Figures of every run that ran to its summary, also one whose
        # tiles failed after three 429s: that is what it did under the limit.
        done = [r for r in rs if r["rc"] == 0 and not r["timed_out"] and failed_tiles(r["line"]) is not None]
        table[f"{binary}@{limit}@{p}@{burst}"] = {
            "binary": binary, "commit": rs[0]["commit"], "limit": limit, "P": p, "burst": burst,
            "tiles": rs[0]["tiles"], "valid": len(good), "runs": len(rs), "wall": med([r["wall"] for r in done]),
            "tps": med([(r["tiles"] - failed_tiles(r["line"])) / r["wall"] for r in done]),
            "failed": med([failed_tiles(r["line"]) for r in done]),
            "failed_max": max([failed_tiles(r["line"]) for r in done], default=None),
            "requests": med([r["requests"] for r in done]),
            "refused": med([r["refused"] for r in done]),
            "share": med([r["refused"] / r["requests"] for r in done if r["requests"]]),
            "share_max": max([r["refused"] / r["requests"] for r in done if r["requests"]], default=None),
            "foreign": med([r.get("foreign_cpu") for r in rs]),
            "invalid": [{"verify": r["verify"], "line": r["line"], "rc": r["rc"], "timed_out": r["timed_out"]}
                        for r in rs if not r["valid"]]}
    return table


def order(r):
    return r["binary"] != "wexfill", -r["limit"], -r["P"], -r["burst"]


def markdown(results, rl, opts):
    lines = ["**Rate-limited upstream** — the download's tiles from nginx with `limit_req` at the rate and "
             "burst shown, `nodelay`, excess answered 429 at once; `delay_ms` 0; every tile checked byte for "
             "byte; medians of the runs" + taken(results, NAME) + ":", "",
             "| wexfill | limit r/s | burst | P | tiles | valid runs | failed tiles | wall s | tiles/s | "
             "of the limit | requests | answered 429 | share 429 | others' CPU |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key in sorted(rl, key=lambda k: order(rl[k])):
        r = rl[key]
        of_limit = None if r["tps"] is None else r["tps"] / r["limit"]
        digits = ".1f" if r["limit"] < 100 else ".0f"
        lines.append(f"| `{r['commit']}` | {r['limit']} | {r['burst']} | {r['P']} | {r['tiles']} | "
                     f"{r['valid']}/{r['runs']} | {fmt(r['failed'], '.0f')} | {fmt(r['wall'], '.1f')} | "
                     f"{fmt(r['tps'], digits)} | {pct(of_limit, '.0f')} % | {fmt(r['requests'], '.0f')} | "
                     f"{fmt(r['refused'], '.0f')} | {pct(r['share'])} % | {pct(r['foreign'], '.0f')}% |")
    for key, r in rl.items():
        if r["invalid"]:
            lines.append(f"\n`{r['commit']}` {r['limit']} r/s burst {r['burst']} P={r['P']}: "
                         f"{len(r['invalid'])} run(s) did not count: " + "; ".join(json.dumps(i) for i in r["invalid"]))
    lines.append("")
    return lines


def targets(rl):
    rows = []
    for key, r in sorted(rl.items(), key=lambda kv: order(kv[1])):
        if r["binary"] != "wexfill":
            continue
        before = rl.get(f"baseline@{r['limit']}@{r['P']}@{r['burst']}")

        def was(text):
            return f" (`{before['commit']}`: {text})" if before else ""

        name = f"rate limit {r['limit']} r/s, burst {r['burst']}, P={r['P']}"
        at_low = low(r["limit"], r["burst"])
        goal = (0.9 if at_low else 0.8) * r["limit"]
        digits = ".1f" if r["limit"] < 100 else ".0f"
        checked = r["tps"] is not None
        if at_low:
            rows.append((f"{name}: failed tiles (worst run)",
                         f"{fmt(r['failed_max'], '.0f')}{was(fmt(before and before['failed_max'], '.0f'))}",
                         "0", (r["failed_max"] == 0) if checked else None))
            # Met only where every run stored every tile.
            checked = checked and r["valid"] == r["runs"]
        else:
            checked = checked and r["valid"] == r["runs"]
        rows.append((f"{name}: tiles/s", f"{fmt(r['tps'], digits)}{was(fmt(before and before['tps'], digits))}",
                     f"≥ {goal:{digits}}", (r["tps"] >= goal) if checked else None))
        share = r["share_max"] if at_low else r["share"]
        rows.append((f"{name}: requests answered 429{' (worst run)' if at_low else ''}",
                     f"{pct(share)} %{was(pct(before and (before['share_max'] if at_low else before['share'])) + ' %')}",
                     "≤ 5 %", (share <= 0.05) if checked else None))
    return rows
