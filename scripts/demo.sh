#!/usr/bin/env bash
# Seeds a small real region (Berlin, zooms 0-13, 343 tiles) from a local demo
# upstream into demo/cache. Run it twice: the second run finds every tile in
# the cache and downloads nothing. Extra arguments go to wexfill (--dry-run).
# With --outline, only the tiles that meet a coarse outline of Berlin
# (tools/demo-berlin.geojson, public domain) are seeded. With --map, the
# seeded tiles are then shown on a map page on 127.0.0.1
# (build/tools/wexfill-map) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wait_for_address.sh

map=0
outline=""
seed_args=()
for arg in "$@"; do
  case $arg in
    --map) map=1 ;;
    --outline) outline="berlin.geojson" ;;
    *) seed_args+=("$arg") ;;
  esac
done
set -- ${seed_args[@]+"${seed_args[@]}"}
targets=(wexfill wexfill-demo-upstream)
[ "$map" = 1 ] && targets+=(wexfill-map)

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"

mkdir -p demo
# The demo upstream is local: keep any configured proxy out of the way.
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}"
upstream_log=demo/upstream.log
build/tools/wexfill-demo-upstream --port 0 >"$upstream_log" 2>&1 &
upstream_pid=$!
trap 'kill "$upstream_pid" 2>/dev/null || true; wait "$upstream_pid" 2>/dev/null || true' EXIT

# The upstream prints its address once it accepts connections.
address=$(wait_for_address "$upstream_pid" "$upstream_log" \
  '^Demo upstream listening on \(http://127\.0\.0\.1:[0-9]*\)$' "demo upstream")

# Rewritten on every run: the upstream's port changes, the cache stays.
cat >demo/config.toml <<EOF
# Written by scripts/demo.sh; see config.example.toml for every key.
bind_addr = "127.0.0.1:8080"
cache_dir = "demo/cache"
max_cache_size_gb = 1.0
tile_ttl_days = 30
user_agent = "wexfill-demo/0.1 (local demo upstream; see README.md)"
eviction_interval_secs = 3600

[layers.demo]
upstream_url = "$address/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 13
min_lat = 52.34
max_lat = 52.68
min_lon = 13.09
max_lon = 13.76
parallelism = 8
delay_ms = 0
EOF
if [ -n "$outline" ]; then
  cp tools/demo-berlin.geojson "demo/$outline"
  echo "coverage = \"$outline\"" >>demo/config.toml
fi

echo
echo "Demo upstream at $address; configuration in demo/config.toml"
echo "+ build/wexfill -c demo/config.toml -l demo${*:+ $*}"
echo
build/wexfill -c demo/config.toml -l demo "$@"
echo
echo "Tiles are in $(pwd)/demo/cache/demo/<z>/<x>/<y>.png, their rows in demo/cache/demo/meta.db."
echo "Run scripts/demo.sh again and every tile is found fresh in the cache and skipped."
[ "$map" = 1 ] || exit 0

# The map page reads the cache alone: the upstream is no longer needed.
kill "$upstream_pid" 2>/dev/null || true
wait "$upstream_pid" 2>/dev/null || true
echo
echo "+ build/tools/wexfill-map -c demo/config.toml -l demo"
build/tools/wexfill-map -c demo/config.toml -l demo
