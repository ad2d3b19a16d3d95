"""Profile (not in the default set): perf record (cpu-clock samples with
DWARF call graphs) of a P = 32 download and of the skip pass, and strace -c -f
of smaller runs for system calls per tile. Reports go to <work>/profile/."""

import os
import subprocess

import make_tiles
from ..common import CENTRE, log, rmtree
from ..contenders import LAYER, seed_line, wexfill_command, wexfill_config
from ..measure import tool_env
from .skip import fill_meta_db

NAME = "profile"
HELP = "perf and strace of wexfill's download and skip runs"
DEFAULT = False


def strace_summary(path, tiles):
    """Top syscalls of an `strace -c -f` report, per tile."""
    rows, total = [], 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                rows.append((parts[-1], calls))
            elif parts and parts[-1] == "total" and len(parts) >= 4:
                total = int(parts[3])
    rows.sort(key=lambda r: -r[1])
    return {"per_tile": total / tiles, "top": [(n, c / tiles) for n, c in rows[:12]]}


def perf_report(data, out_txt, extra=()):
    with open(out_txt, "w") as f:
        subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit", "0.7",
                        "--sort", "dso,symbol", "-g", "none", *extra], stdout=f, stderr=subprocess.DEVNULL)
    top = []
    with open(out_txt) as f:
        for line in f:
            line = line.rstrip()
            if line.strip() and not line.lstrip().startswith("#") and "%" in line:
                top.append(" ".join(line.replace(" -  ", " ").split()).rstrip(" -"))
    return top[:25]


def run(ctx):
    """The skip pass's profiles need the skip section's database and
    configuration (a run of that section before, in this work directory)."""
    opts, work, region, nginx = ctx.opts, ctx.work, ctx.region, ctx.nginx
    base = os.path.join(work, "profile")
    rmtree(base)
    os.makedirs(base)
    prof = {}
    bbox, zmin, zmax = tuple(region["bbox"]), region["min_zoom"], region["max_zoom"]
    small_zmax = zmax - 2
    small_tiles = make_tiles.count_tiles(bbox, zmin, small_zmax)
    env = tool_env()

    def download(cmd_prefix, tag, zoom_max=None):
        run_dir = os.path.join(base, tag)
        rmtree(run_dir)
        os.makedirs(run_dir)
        conf = os.path.join(run_dir, "wexfill.toml")
        wexfill_config(conf, os.path.join(run_dir, "cache"), nginx.base, bbox, zmin, zmax, 32)
        cmd = wexfill_command(opts.wexfill, conf, *(["--zoom-max", str(zoom_max)] if zoom_max else []))
        with open(os.path.join(run_dir, "stdout.txt"), "wb") as out:
            subprocess.run(cmd_prefix + cmd, stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        line = seed_line(os.path.join(run_dir, "stdout.txt"))
        rmtree(os.path.join(run_dir, "cache"))
        return line

    data = os.path.join(base, "download.perf.data")
    line = download(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-g", "--call-graph", "dwarf,32768",
                     "-o", data, "--"], "perf_download")
    prof["download_perf"] = {"line": line, "top": perf_report(data, os.path.join(base, "download.perf.txt"))}
    perf_report(data, os.path.join(base, "download.perf.children.txt"), ["--children"])
    log(f"profile: download perf done ({line})")

    st = os.path.join(base, "download.strace.txt")
    line = download(["strace", "-c", "-f", "-o", st], "strace_download", small_zmax)
    prof["download_strace"] = {"line": line, "tiles": small_tiles, **strace_summary(st, small_tiles)}
    log(f"profile: download strace done ({line})")

    skip_conf = os.path.join(work, "skip", "wexfill.toml")
    if os.path.exists(skip_conf):
        data = os.path.join(base, "skip.perf.data")
        with open(os.path.join(base, "skip.out"), "wb") as out:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "--call-graph",
                            "dwarf,16384", "-o", data, "--", *wexfill_command(opts.wexfill, skip_conf)],
                           stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        prof["skip_perf"] = {"line": seed_line(os.path.join(base, "skip.out")),
                             "top": perf_report(data, os.path.join(base, "skip.perf.txt"))}
        perf_report(data, os.path.join(base, "skip.perf.children.txt"), ["--children"])
        log("profile: skip perf done")
        # strace over a 100 x 100 block of the same rows
        small = make_tiles.centred_block(*CENTRE, opts.skip_zoom, 100, 100)
        small_dir = os.path.join(base, "skip_small")
        os.makedirs(small_dir)
        conf = os.path.join(small_dir, "wexfill.toml")
        wexfill_config(conf, os.path.join(small_dir, "cache"), nginx.base404, small, opts.skip_zoom,
                       opts.skip_zoom, 32)
        fill_meta_db(opts.wexfill, conf, os.path.join(small_dir, "cache", LAYER, "meta.db"), small, opts.skip_zoom,
                     10000)
        st = os.path.join(base, "skip.strace.txt")
        with open(os.path.join(base, "skip_small.out"), "wb") as out:
            subprocess.run(["strace", "-c", "-f", "-o", st, *wexfill_command(opts.wexfill, conf)],
                           stdout=out, stderr=subprocess.STDOUT, env=env, timeout=opts.timeout)
        prof["skip_strace"] = {"line": seed_line(os.path.join(base, "skip_small.out")), "tiles": 10000,
                               **strace_summary(st, 10000)}
        log("profile: skip strace done")
    for k, v in prof.items():
        print(f"\n== {k}: {v.get('line', '')}")
        if "per_tile" in v:
            print(f"syscalls per tile: {v['per_tile']:.1f}; " +
                  ", ".join(f"{n} {c:.2f}" for n, c in v["top"]))
        else:
            print("\n".join(v["top"]))
    log(f"profile reports in {base}")
    return prof
