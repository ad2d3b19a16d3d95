"""The report of a run: each section's figures summarised (medians), the
Markdown text with a table per section and the targets, and the README's
results block it replaces. Sections write their own parts with the helpers
here; this module puts them together in the order of the sections."""

import os
import statistics

from .common import BENCH_DIR


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def least(values):
    values = [v for v in values if v is not None]
    return min(values) if values else None


def taken(results, name):
    t = results.get(name, {}).get("taken")
    if not t:
        return ""
    commit = f"wexfill `{t['commit']}`, " if t.get("commit") else ""
    return f" _({commit}taken at {t['at']}, load {t['load_before']} → {t['load_after']})_"


def fmt_range(r):
    return "" if not r or r[0] == r[1] else f" ({r[0]:.0f}–{r[1]:.0f})"


def fmt(v, format_spec):
    return "n/a" if v is None else format(v, format_spec)


def pct(share, format_spec=".1f"):
    """A share (0 to 1) in per cent."""
    return fmt(None if share is None else 100 * share, format_spec)


def summarise(results, sections):
    """{section name: its summary} for each section in `results` that has
    figures to summarise."""
    s = {}
    for section in sections:
        if section.NAME in results and hasattr(section, "summarise"):
            summary = section.summarise(results[section.NAME])
            if summary is not None:
                s[section.NAME] = summary
    return s


def markdown(results, summary, opts, sections):
    m = results["machine"]
    lines = [f"Run {results['started']} ({'quick' if opts.quick else 'full'} mode, {opts.reps} runs per figure, "
             f"medians).",
             f"Machine: {m['nproc']} cores, {m['cpu']}, {m['mem_gb']:.1f} GB memory; work dir on {m['work_fs']}; "
             f"load (1/5/15 min) at start {m['load_start']}, at end {results.get('load_end', '?')}."]
    for name, when in results.get("merged", {}).items():
        lines.append(f"The {name} section is carried over from the run of {when}.")
    lines.append("")
    targets = []
    for section in sections:
        if summary.get(section.NAME):
            lines += section.markdown(results, summary[section.NAME], opts)
            if hasattr(section, "targets"):
                targets += section.targets(summary[section.NAME])
    lines += targets_table(targets)
    return "\n".join(lines)


def targets_table(targets):
    """The targets table from (what, measured, goal, met) rows; met is True,
    False, or None where the figure is missing."""
    if not targets:
        return []
    rows = [f"| {name} | {value} | {goal} | {'met' if ok else ('not met' if ok is not None else 'n/a')} |"
            for name, value, goal, ok in targets]
    return ["**Targets**", "", "| target | measured | goal | |", "|---|---:|---:|---|"] + rows + [""]


def write_readme(text):
    readme = os.path.join(BENCH_DIR, "README.md")
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    with open(readme) as f:
        doc = f.read()
    if begin not in doc or end not in doc:
        doc += f"\n{begin}\n{end}\n"
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme, "w") as f:
        f.write(f"{head}{begin}\n{text}\n{end}{tail}")
