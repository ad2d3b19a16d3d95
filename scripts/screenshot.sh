#!/usr/bin/env bash
# Regenerates docs/demo-map.png, the picture of the map page in README.md:
# seeds the demo under its outline into a fresh demo cache
# (scripts/demo.sh --outline), shows the cache with build/tools/wexfill-map,
# which draws the configured outline, and takes a screenshot in headless
# Chromium (build/tools/wexfill-page-capture) once the page reports every tile
# settled.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wait_for_address.sh

output=${1:-docs/demo-map.png}
rm -rf demo/cache/demo  # demo/ is scratch space: the picture shows the outline's tiles alone
scripts/demo.sh --outline >/dev/null
cmake --build build -j"$(nproc)" --target wexfill-map wexfill-page-capture >/dev/null

scratch=$(mktemp -d)
map_pid=""
cleanup() {
  [ -n "$map_pid" ] && { kill "$map_pid" 2>/dev/null || true; wait "$map_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT

build/tools/wexfill-map -c demo/config.toml -l demo >"$scratch/map.log" 2>&1 &
map_pid=$!
address=$(wait_for_address "$map_pid" "$scratch/map.log" \
  '^Map page at \(http://127\.0\.0\.1:[0-9]*/\) (Ctrl-C to stop)$' "the map page")

# Headless Chromium, once the page reports every tile settled.
state=$(build/tools/wexfill-page-capture --size 960x640 "$address" "$scratch/map.png")
case $state in
  *'state=ready'*'tiles-failed=0'*'outline=drawn'*) ;;
  *) echo "the page did not settle as expected: $state" >&2; exit 1 ;;
esac
mkdir -p "$(dirname "$output")"
cp "$scratch/map.png" "$output"
echo "$output: $(stat -c %s "$output") bytes; the page reported: $state"
