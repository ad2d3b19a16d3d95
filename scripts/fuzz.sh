#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build/fuzz and
# runs each for the given number of seconds (default 20, the smoke run of
# scripts/test.sh). A crash, leak, sanitizer report or failed check fails the
# script; the input that caused it is left in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh                 # 20 s per target
#   scripts/fuzz.sh 3600            # an hour per target
#   scripts/fuzz.sh 600 config      # only the configuration loader
#
# Inputs found along the way are kept in build/fuzz/corpus/<target> and reused
# by the next run; fuzz/corpus/<target> holds the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(config upstream args coverage expire)
jobs=$(nproc)
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzz}" wexfill

# The fuzzers report through libFuzzer; leaks are part of what they look for.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The clang build of the program itself, instrumented the same way, must run
# clean: a dry run goes through the runtime, logging, configuration and
# database start-up.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed -e "s|^cache_dir = .*|cache_dir = \"$scratch/cache\"|" config.example.toml >"$scratch/config.toml"
"$build/wexfill" -c "$scratch/config.toml" -l osm --dry-run >"$scratch/out" 2>&1 ||
  { cat "$scratch/out" >&2; echo "clang build of wexfill failed its dry run" >&2; exit 1; }

mkdir -p "$build/artifacts"
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
           -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  log="$build/$target.log"
  echo "== fuzzing $target for ${seconds}s"
  if "$build/${target}_fuzz" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "   $target: ${runs:-?} executions, $(find "$corpus" -type f | wc -l) inputs in $corpus, no findings"
  else
    failed=1
    echo "   $target: FAILED, see $log" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|unexpected|runtime error' "$log" >&2 || tail -n 30 "$log" >&2
  fi
done
exit "$failed"
