"""Rate limit: wexfill downloads the tile tree from nginx with `limit_req`
(burst 50, what goes beyond answered 429 at once), for each limit and P:
tiles/s, the share of requests answered 429, and every tile checked byte for
byte. With --baseline an earlier build runs the same configurations."""

import collections
import json
import os
import time

from ..common import log, rmtree
from ..contenders import LAYER, failed_tiles, meta_rows, read_manifest, seed_line, verify, wexfill_command, \
    wexfill_config
from ..measure import measure, tool_env
from ..report import fmt, med, pct, taken

NAME = "ratelimit"
HELP = """the download from an nginx that limits requests (limit_req,
excess answered 429 at once): tiles/s and the share of 429s"""
DEFAULT = True

def parse_ratelimit_runs(text):
    """"500:32,500:8" -> [(500, 32), (500, 8)]: the limit in requests/s and P."""
    runs = []
    for item in text.split(","):
        if item:
            rate, p = item.split(":")
            runs.append((int(rate), int(p)))
    return runs


def add_options(ap):
    ap.add_argument("--ratelimit-runs", default="500:32,500:8,100:32", type=parse_ratelimit_runs,
                    help="the rate-limited runs as limit:P pairs (requests/s and parallelism)")
    ap.add_argument("--ratelimit-reps", type=int, default=1,
                    help="runs per rate-limited figure (the limit, not the machine, sets their pace)")
    ap.add_argument("--baseline", type=os.path.abspath,
                    help="an earlier wexfill binary to run the rate-limited section with as well")
    ap.add_argument("--baseline-commit", help="the commit the baseline binary was built from")
    ap.add_argument("--baseline-max-zoom", type=int,
                    help="the baseline downloads zooms up to this one only (it is slow under a limit)")


def limits(opts):
    return [rate for rate, _ in opts.ratelimit_runs]


def subset(manifest, max_zoom):
    return {name: digest for name, digest in manifest.items() if int(name.split("/", 1)[0]) <= max_zoom}


def run(ctx):
    """With --baseline-max-zoom the baseline runs on fewer tiles, since it is
    slow under a limit."""
    opts, work, region, nginx = ctx.opts, ctx.work, ctx.region, ctx.nginx
    manifest = read_manifest(os.path.join(work, "tiles", "manifest.sha256"))
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    binaries = [("wexfill", opts.wexfill, ctx.commit, zmax)]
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
                cmd = wexfill_command(binary, conf)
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
                runs.append({"binary": label, "commit": commit, "limit": rate, "P": p, "rep": rep, "tiles": tiles,
                             **m, "requests": req, "connections": conns, "statuses": statuses, "refused": refused,
                             "verify": v, "line": line, "valid": valid})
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
    return {"runs": runs, "burst": nginx.LIMIT_BURST}


def summarise(rl):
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
    return table


def markdown(results, rl, opts):
    lines = [f"**Rate-limited upstream** — the download's tiles from nginx with `limit_req` at the rate "
             f"shown, burst {results['ratelimit']['burst']}, `nodelay`, excess answered 429 at once; "
             "`delay_ms` 0; every tile checked byte for byte" + taken(results, NAME) + ":", "",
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
    return lines


def targets(rl):
    rows = []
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
        rows.append((f"{name}: tiles/s", f"{fmt(r['tps'], '.0f')}{was(fmt(before and before['tps'], '.0f'))}",
                     f"≥ {goal:.0f}", (r["tps"] >= goal) if checked else None))
        rows.append((f"{name}: requests answered 429",
                     f"{pct(r['share'])} %{was(pct(before and before['share']) + ' %')}",
                     "≤ 5 %", (r["share"] <= 0.05) if checked else None))
    return rows
