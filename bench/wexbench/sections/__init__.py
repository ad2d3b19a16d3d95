"""The sections of the benchmark, run and reported in the order of SECTIONS.

A section is a module of this package with
  NAME       its name in --sections and in results.json
  HELP       its lines in --help (harness.py indents them)
  DEFAULT    whether a run without --sections takes it
  run(ctx)   runs it and returns its results, stored as results[NAME]
and, where it needs them,
  add_options(parser)               its own options
  limits(opts)                      (rate, burst) pairs (r/s, requests) at
                                    which nginx is to serve the tile tree
                                    behind limit_req (its URL:
                                    ctx.nginx.base_limited(rate, burst))
  summarise(results[NAME])          its figures (medians), or None
  markdown(results, summary, opts)  its lines of the report, given its summary
  targets(summary)                  rows (what, measured, goal, met or None)

To add a section: write its module and add its name to the list below.
"""

import dataclasses
import importlib

SECTIONS = [importlib.import_module(f"{__name__}.{name}") for name in (
    "download", "skip", "huge", "coverage", "memory", "dryrun", "lists", "ratelimit", "refresh", "profile",
)]


@dataclasses.dataclass
class Context:
    """What a section runs with."""
    opts: object    # the parsed options, with the mode's sizes (skip_block, ...)
    work: str       # the scratch directory
    region: dict    # the download's tile tree, as make_tiles.generate returns it
    nginx: object   # the running nginx.Nginx
    commit: str     # the commit the wexfill binary was built from, "?" when unknown
