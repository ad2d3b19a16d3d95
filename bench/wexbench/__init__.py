"""The parts of the benchmark harness (bench/harness.py is the way in).

  common      paths, the block centre, the log line, small file helpers
  measure     running and timing one command; the machine around it
  nginx       the private nginx that serves the tile tree, and its log
  contenders  configurations and command lines of wexfill, curl, aria2c and
              mapproxy-seed; checking what a run wrote
  sections/   one module per section (what it runs and how it reports)
  report      the summary, the Markdown table, the targets, the README
"""
