"""Dry run: hyperfine times `wexfill --dry-run` over the whole world, zoom 0
to 30, from exec to exit, next to floors built here: an empty C program, the
same linked with libcurl, and an empty C++ program linked like wexfill."""

import json
import os
import subprocess

from ..common import load, log, rmtree
from ..contenders import wexfill_command, wexfill_config
from ..measure import QUIET, tool_env, wait_quiet
from ..report import taken

NAME = "dryrun"
HELP = "start-up and planning of a whole-world dry run, zoom 0-30"
DEFAULT = True


def run(ctx):
    opts, work = ctx.opts, ctx.work
    base = os.path.join(work, "dryrun")
    rmtree(base)
    os.makedirs(base)
    conf = os.path.join(base, "world.toml")
    wexfill_config(conf, os.path.join(base, "cache"), "http://127.0.0.1:9", (-85.0511287798066, 85.0511287798066,
                                                                            -180.0, 180.0), 0, 30, 32)
    out_json = os.path.join(base, "hyperfine.json")
    cmd = wexfill_command(opts.wexfill, conf, "--dry-run")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)  # creates the layer directory once
    # Floors for comparison: an empty program, the same linked with libcurl
    # (whose dependencies the dynamic loader has to map and relocate), and an
    # empty C++ program linked like wexfill: the same shared libraries and
    # Debian's hardening link flags (with -z now every symbol is bound at start).
    empty = os.path.join(base, "empty.c")
    with open(empty, "w") as f:
        f.write("int main(void) { return 0; }\n")
    empty_cxx = os.path.join(base, "empty_iostream.cpp")
    with open(empty_cxx, "w") as f:
        f.write("#include <iostream>\nint main() { return 0; }\n")
    linked_like = ("empty C++ program with <iostream>, linked like wexfill "
                   "(shared libcurl, SQLite, spdlog, fmt, toml++ and libstdc++; PIE, -z relro -z now)")
    refs = {"empty C program": os.path.join(base, "empty"),
            "empty C program linked with libcurl": os.path.join(base, "empty_curl"),
            linked_like: os.path.join(base, "empty_linked_like")}
    subprocess.run(["gcc", "-O2", "-o", refs["empty C program"], empty], check=True)
    subprocess.run(["gcc", "-O2", "-o", refs["empty C program linked with libcurl"], empty,
                    "-Wl,--no-as-needed", "-lcurl"], check=True)
    subprocess.run(["g++", "-O2", "-fPIE", "-pie", "-o", refs[linked_like], empty_cxx, "-Wl,--no-as-needed",
                    "-lcurl", "-lsqlite3", "-lspdlog", "-lfmt", "-ltomlplusplus", "-Wl,-z,relro,-z,now"],
                   check=True)
    if QUIET["max_wait"] > 0:
        wait_quiet()
    subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", str(opts.dry_runs), "--export-json", out_json,
                    "--style", "basic", " ".join(cmd), *refs.values()],
                   check=True, stdout=subprocess.DEVNULL, env=tool_env())
    with open(out_json) as f:
        all_results = json.load(f)["results"]
    r = all_results[0]
    plan = subprocess.run(cmd, check=True, capture_output=True, text=True, env=tool_env()).stdout
    tiles_line = next((l for l in plan.splitlines() if l.startswith("Tiles")), "")
    result = {"mean": r["mean"], "median": r["median"], "min": r["min"], "max": r["max"],
              "stddev": r["stddev"], "runs": len(r["times"]), "load": load(), "tiles_line": tiles_line,
              "references": {name: {"median": x["median"], "min": x["min"]}
                             for name, x in zip(refs, all_results[1:])}}
    log(f"dry run: median {r['median'] * 1e3:.2f} ms min {r['min'] * 1e3:.2f} ms ({tiles_line}) load {load()}; "
        + ", ".join(f"{n} {x['median'] * 1e3:.2f} ms" for n, x in zip(refs, all_results[1:])))
    return result


def summarise(dr):
    return dr


def markdown(results, dr, opts):
    return [f"**Dry run**, whole world, zoom 0–30 (hyperfine, {dr['runs']} runs after warm-up)"
            f"{taken(results, NAME)}: median "
            f"{dr['median'] * 1e3:.2f} ms, min {dr['min'] * 1e3:.2f} ms, mean {dr['mean'] * 1e3:.2f} ms "
            f"± {dr['stddev'] * 1e3:.2f} ms; `{dr['tiles_line']}`."
            + "".join(f" For comparison, {name}: median {x['median'] * 1e3:.2f} ms."
                      for name, x in dr.get("references", {}).items()), ""]


def targets(dr):
    return [("world dry run z0–z30, whole process", f"{dr['median'] * 1e3:.2f} ms", "< 50 ms", dr["median"] < 0.05)]
