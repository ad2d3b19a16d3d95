#!/usr/bin/python3
"""Benchmark harness for wexfill; bench/run.sh is the usual way in.

Sections (all on 127.0.0.1, bounded in count and time):
"""

import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tiles  # noqa: E402
from wexbench import contenders, measure, report  # noqa: E402
from wexbench.common import CENTRE, REPO, load, log  # noqa: E402
from wexbench.nginx import Nginx  # noqa: E402
from wexbench.sections import SECTIONS, Context  # noqa: E402


def description():
    """This docstring with a line per section, from the sections' HELP."""
    lines = []
    for section in SECTIONS:
        first, *rest = section.HELP.splitlines()
        lines.append(f"  {section.NAME:<9} {first}")
        lines += [" " * 12 + line for line in rest]
    return __doc__ + "\n".join(lines) + "\n"


def parse_options():
    ap = argparse.ArgumentParser(description=description(), formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wexfill", default=os.path.join(REPO, "build", "bench", "wexfill"))
    ap.add_argument("--work", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sections", default=",".join(s.NAME for s in SECTIONS if s.DEFAULT))
    ap.add_argument("--contenders", default=",".join(contenders.NAMES))
    ap.add_argument("--parallelism", default="8,32")
    ap.add_argument("--storage", default="disk,tmpfs",
                    help="where the download runs write: disk (the --disk directory), tmpfs, or both")
    ap.add_argument("--disk", default="/var/tmp/wexfill-bench-disk",
                    help="a directory on a disk file system for the download runs (not tmpfs)")
    ap.add_argument("--mapproxy-extra-p", default="2", help="further P values for mapproxy-seed only")
    ap.add_argument("--reps", type=int)
    for section in SECTIONS:
        if hasattr(section, "add_options"):
            section.add_options(ap)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--quiet-wait", type=float,
                    help="before each run, wait up to this many seconds for the machine to be quiet "
                         "(default 240, quick mode 0)")
    ap.add_argument("--keep", action="store_true", help="keep each run's output")
    ap.add_argument("--no-readme", action="store_true")
    ap.add_argument("--commit", help="the commit the wexfill binary was built from (run.sh passes it)")
    ap.add_argument("--render", action="store_true", help="only rewrite the table from the last results.json")
    ap.add_argument("--merge", action="store_true",
                    help="keep the sections of the previous results.json that this run does not repeat")
    opts = ap.parse_args()
    opts.sections = [s for s in opts.sections.split(",") if s]
    opts.contenders = [c for c in opts.contenders.split(",") if c]
    # A misspelt name would otherwise run nothing and still write a table.
    for option, kind, names, known in (("--sections", "section", opts.sections, [s.NAME for s in SECTIONS]),
                                       ("--contenders", "contender", opts.contenders, contenders.NAMES)):
        unknown = [repr(n) for n in names if n not in known]
        if unknown:
            ap.error(f"{option}: unknown {kind} {', '.join(unknown)} (known: {', '.join(known)})")
    if "wexfill" not in opts.contenders:
        opts.contenders.insert(0, "wexfill")
    opts.parallelism = [int(p) for p in opts.parallelism.split(",")]
    opts.storage = [x for x in opts.storage.split(",") if x]
    opts.disk = os.path.abspath(opts.disk)
    opts.wexfill = os.path.abspath(opts.wexfill)  # runs start in their own directories
    opts.mapproxy_extra_p = [int(p) for p in opts.mapproxy_extra_p.split(",") if p]
    # The sizes of each mode: the download's block at its top zoom, and the
    # skip and memory sections' block at zoom 16.
    if opts.quick:
        opts.reps = opts.reps or 1
        opts.block, opts.max_zoom = 36, 12
        opts.skip_block, opts.mapproxy_skip_reps, opts.memory_reps, opts.dry_runs = 200, 1, 1, 50
        opts.coverage_skip_zoom = min(opts.coverage_skip_zoom, 11)
    else:
        opts.reps = opts.reps or 3
        opts.block, opts.max_zoom = 122, 14
        opts.skip_block, opts.mapproxy_skip_reps, opts.memory_reps, opts.dry_runs = 1000, 3, 1, 200
    opts.skip_zoom = 16
    measure.QUIET["max_wait"] = opts.quiet_wait if opts.quiet_wait is not None else (0 if opts.quick else 240)
    return opts


def render(opts, work):
    """Writes the table again from the last results.json."""
    with open(os.path.join(work, "results.json")) as f:
        results = json.load(f)
    opts.quick = results.get("quick", opts.quick)
    opts.reps = results.get("reps", opts.reps)
    text = report.markdown(results, report.summarise(results, SECTIONS), opts, SECTIONS)
    print(text)
    if not opts.no_readme:
        report.write_readme(text)


def wexfill_commit(opts):
    if opts.commit:
        return opts.commit
    try:
        return subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h"],
                              capture_output=True, text=True).stdout.strip()
    except OSError:
        return None


def merge_previous(results, opts, work):
    """Keeps the sections of the previous run that were not run again."""
    try:
        with open(os.path.join(work, "results.json")) as f:
            previous = json.load(f)
        if previous.get("quick") == opts.quick:
            for section in SECTIONS:
                name = section.NAME
                if name not in opts.sections and name in previous:
                    results[name] = previous[name]
                    results.setdefault("merged", {})[name] = previous.get("started")
    except (OSError, ValueError):
        pass


def main():
    # Stopped from outside: unwind, so the tool being measured and nginx stop too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    opts = parse_options()
    work = os.path.abspath(opts.work)
    os.makedirs(work, exist_ok=True)
    if opts.render:
        render(opts, work)
        return
    results = {"reps": opts.reps, "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "machine": measure.machine(work), "quick": opts.quick}
    commit = wexfill_commit(opts)
    if commit is not None:
        results["wexfill_commit"] = commit
    log(f"work dir {work}, load {load()}")

    bbox = make_tiles.centred_block(*CENTRE, opts.max_zoom, opts.block, opts.block)
    region = make_tiles.generate(os.path.join(work, "tiles"), bbox, 5, opts.max_zoom)
    chosen = [s for s in SECTIONS if s.NAME in opts.sections]
    limits = [limit for s in chosen if hasattr(s, "limits") for limit in s.limits(opts)]
    nginx = Nginx(work, os.path.join(work, "tiles", "tiles"), limits)
    nginx.start()
    ctx = Context(opts=opts, work=work, region=region, nginx=nginx, commit=results.get("wexfill_commit", "?"))
    try:
        for section in chosen:
            at, before = time.strftime("%H:%M"), load()
            results[section.NAME] = section.run(ctx)
            results[section.NAME]["taken"] = {"at": at, "load_before": before, "load_after": load(),
                                              "commit": results.get("wexfill_commit", "?")}
    finally:
        nginx.stop()
    if opts.merge:
        merge_previous(results, opts, work)
    results["load_end"] = load()
    summary = report.summarise(results, SECTIONS)
    results["summary"] = summary
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = report.markdown(results, summary, opts, SECTIONS)
    print("\n" + text)
    if not opts.no_readme:
        report.write_readme(text)
        log("results written to bench/README.md")
    log(f"raw results in {work}/results.json")


if __name__ == "__main__":
    main()
