"""Download: wexfill, curl --parallel, aria2c and mapproxy-seed fetch the
same tile tree from nginx at each P, into a fresh directory on a disk and on
tmpfs, in rounds so that machine noise spreads over all of them. Every run is
checked; system calls per tile are counted in runs of their own."""

import collections
import json
import os

from .. import contenders
from ..common import fs_type, log, rmtree
from ..contenders import read_manifest, verify
from ..measure import count_syscalls, measure, tool_env
from ..report import fmt, fmt_range, med, pct, taken

NAME = "download"
HELP = """wexfill, curl --parallel, aria2c and mapproxy-seed fetch the same
static tile tree from a local nginx, P = 8 and 32, interleaved"""
DEFAULT = True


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


def tree_bytes(work):
    total = 0
    for dirpath, _, files in os.walk(os.path.join(work, "tiles", "tiles")):
        for n in files:
            total += os.path.getsize(os.path.join(dirpath, n))
    return total


def run(ctx):
    opts, work, region, nginx = ctx.opts, ctx.work, ctx.region, ctx.nginx
    tiles = region["tiles"]
    manifest = read_manifest(os.path.join(work, "tiles", "manifest.sha256"))
    entrants = contenders.download_contenders(opts, region, os.path.join(work, "tiles", "tiles.txt"), nginx)
    dirs = storage_dirs(opts, work)
    schedule = [(storage, p, rep, prepare, c) for storage in dirs for p in opts.parallelism
                for rep in range(opts.reps) for prepare, c in entrants]
    # mapproxy-seed forks one process per worker, so on a small machine its
    # best P may lie below those the others are measured at.
    schedule += [(storage, p, rep, prepare, c) for storage in dirs for p in opts.mapproxy_extra_p
                 if p not in opts.parallelism for rep in range(opts.reps) for prepare, c in entrants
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
            v["rows"] = contenders.meta_rows(os.path.join(out_root, "meta.db"))
            v["ok"] = v["ok"] and v["rows"] == tiles
        valid = v["ok"] and m["rc"] == 0 and not m["timed_out"]
        runs.append({"contender": c.name, "P": p, "storage": storage, "rep": rep, **m, "requests": req,
                     "connections": conns, "statuses": statuses, "verify": v, "valid": valid, "tiles": tiles})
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
        for prepare, c in entrants:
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
    return {"tiles": tiles, "bbox": region["bbox"], "min_zoom": region["min_zoom"],
            "max_zoom": region["max_zoom"], "bytes": tree_bytes(work), "runs": runs,
            "storages": {k: {"dir": v, "fs": fs_type(v)} for k, v in dirs.items()},
            "syscalls": syscalls}


def summarise(d):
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
    return table


def mapproxy_bytes_note(results):
    runs = [r for r in results["download"]["runs"] if r["contender"] == "mapproxy-seed"]
    if not runs:
        return "not run"
    differ = {r["verify"]["bytes_differ"] for r in runs}
    return "identical" if differ == {0} else f"{max(differ)} tiles differ"


def markdown(results, d, opts):
    dl = results["download"]
    where = ", ".join(f"{k} = {v['dir']} ({v['fs']})" for k, v in dl.get("storages", {}).items())
    lines = [f"**Download** — {dl['tiles']} tiles, {dl['bytes'] / dl['tiles'] / 1024:.1f} KB average, zooms "
             f"{dl['min_zoom']}–{dl['max_zoom']}, from nginx on 127.0.0.1, written to {where or 'tmpfs'} "
             "(ratios: wexfill ÷ contender, median of per-round ratios; system calls counted in a run of "
             "their own)" + taken(results, NAME) + ":", "",
             "| storage | contender | P | valid runs | wall s | tiles/s (min–max) | CPU µs/tile | syscalls/tile | "
             "peak RSS MB | requests | TCP conns | wexfill tiles/s ratio | wexfill CPU ratio | others' CPU |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    main_p = set(opts.parallelism)
    storages = ["disk", "tmpfs"]
    for key in sorted(d, key=lambda k: (storages.index(d[k]["storage"]) if d[k]["storage"] in storages else 9,
                                        d[k]["P"] not in main_p, d[k]["P"],
                                        contenders.NAMES.index(d[k]["contender"]))):
        r = d[key]
        ratio = "—" if r["ratio_tps"] is None or r["contender"] == "wexfill" else f"{r['ratio_tps']:.2f}×"
        cpu = "—" if r["ratio_cpu"] is None or r["contender"] == "wexfill" else f"{r['ratio_cpu']:.2f}×"
        lines.append(f"| {r['storage']} | {r['contender']} | {r['P']} | {r['valid']}/{r['runs']} | "
                     f"{fmt(r['wall'], '.2f')} | "
                     f"{fmt(r['tps'], '.0f')}{fmt_range(r['tps_range'])} | {fmt(r['cpu_us'], '.0f')} | "
                     f"{'—' if r['syscalls'] is None else format(r['syscalls'], '.1f')} | "
                     f"{fmt(r['rss_mb'], '.1f')} | "
                     f"{fmt(r['requests'], '.0f')} | {fmt(r['connections'], '.0f')} | {ratio} | {cpu} | "
                     f"{pct(r['foreign'], '.0f')}% |")
    for key, r in d.items():
        if r["invalid"]:
            lines.append(f"\n{r['storage']} {r['contender']} P={r['P']}: {len(r['invalid'])} run(s) did not count: "
                         + "; ".join(json.dumps(i) for i in r["invalid"]))
    lines.append("\nmapproxy-seed is checked for the tile count and the presence of every tile only "
                 "(its store may re-encode); whether its bytes matched anyway: "
                 + mapproxy_bytes_note(results) + ".")
    lines.append("")
    return lines


def targets(d):
    rows = []
    for p, storage, tps_goal, cpu_goal in ((32, "disk", 1.2, 1.0), (8, "disk", 1.0, None),
                                           (32, "tmpfs", None, None)):
        c = d.get(f"curl@{p}@{storage}")
        if not c:
            continue
        if tps_goal is not None:
            rows.append((f"download P={p} on {storage}: tiles/s vs curl", f"{fmt(c['ratio_tps'], '.2f')}×",
                         f"≥ {tps_goal}×", None if c["ratio_tps"] is None else c["ratio_tps"] >= tps_goal))
        if cpu_goal is not None:
            rows.append((f"download P={p} on {storage}: CPU per tile vs curl", f"{fmt(c['ratio_cpu'], '.2f')}×",
                         f"≤ {cpu_goal}×", None if c["ratio_cpu"] is None else c["ratio_cpu"] <= cpu_goal))
    w = d.get("wexfill@32@disk") or d.get("wexfill@32@tmpfs")
    if w and w["syscalls"] is not None:
        rows.append((f"system calls per tile, P=32 on {w['storage']}", f"{w['syscalls']:.1f}", "≤ 15",
                     w["syscalls"] <= 15))
    return rows
