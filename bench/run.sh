#!/usr/bin/env bash
# Runs the whole benchmark and writes the results table into bench/README.md.
#   bench/run.sh            full run (about 25-35 minutes on 2 cores)
#   bench/run.sh --quick    smoke run on small inputs, one run per figure
# Any other option goes to bench/harness.py (see --help there), e.g.
#   bench/run.sh --sections download --contenders curl
# BENCH_WORK picks the scratch directory (default: tmpfs when it has room).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
cd "$repo"

bash "$here/setup.sh"

cmake --preset bench >/dev/null
cmake --build build/bench -j2 --target wexfill >/dev/null

# Tiles, outputs and databases live on tmpfs when there is room (about 4 GB at
# most), so the disk's own noise stays out of the figures.
if [ -z "${BENCH_WORK:-}" ]; then
  shm_free_kb=$(df --output=avail /dev/shm 2>/dev/null | tail -1 || echo 0)
  if [ "${shm_free_kb:-0}" -gt $((6 * 1024 * 1024)) ]; then
    BENCH_WORK=/dev/shm/wexfill-bench
  else
    BENCH_WORK=/tmp/wexfill-bench
  fi
fi

echo "load: $(uptime)"
commit="$(git -C "$repo" log -1 --format=%h)"
git -C "$repo" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || commit="$commit+changes"
exec /usr/bin/python3 "$here/harness.py" --work "$BENCH_WORK" --wexfill "$repo/build/bench/wexfill" \
  --commit "$commit" "$@"
