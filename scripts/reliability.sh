#!/usr/bin/env bash
# The longer fault-injection runs behind docs/RELIABILITY.md: the Reliability
# tests of the suite with many more repetitions, in a plain build and,
# optionally, under ASan+UBSan and TSan; then, optionally, a longer fuzz run.
#
#   scripts/reliability.sh                           # plain build: 200 kills, 20 hostile rounds
#   FLAVOURS="plain asan tsan" scripts/reliability.sh
#   KILL_RUNS=1000 HOSTILE_ROUNDS=100 scripts/reliability.sh
#   SEED=12345 scripts/reliability.sh                # repeat a run's randomness
#   FUZZ_SECONDS=600 scripts/reliability.sh          # also fuzz each target for 10 minutes
#
# Builds with the dev, asan and tsan presets, into build/rel (plain),
# build/rel/asan and build/rel/tsan, apart from the builds of the suite. The figures
# of each scenario are the "[reliability]" lines, collected in
# build/rel/reliability-<flavour>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
flavours=${FLAVOURS:-plain}
export WEXFILL_KILL_RUNS=${KILL_RUNS:-200}
export WEXFILL_HOSTILE_ROUNDS=${HOSTILE_ROUNDS:-20}
[ -n "${SEED:-}" ] && export WEXFILL_RELIABILITY_SEED=$SEED

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

status=0
for flavour in $flavours; do
  case $flavour in
    plain) dir=build/rel; preset=dev ;;
    asan) dir=build/rel/asan; preset=asan ;;
    tsan) dir=build/rel/tsan; preset=tsan ;;
    *) echo "unknown flavour $flavour (plain, asan, tsan)" >&2; exit 2 ;;
  esac
  echo "== $flavour: $WEXFILL_KILL_RUNS kills, $WEXFILL_HOSTILE_ROUNDS hostile rounds"
  cmake --preset "$preset" -B "$dir" >/dev/null
  cmake --build "$dir" -j"$jobs" --target wexmap_reliability_tests wexfill
  log="build/rel/reliability-$flavour.log"
  start=$(date +%s)
  if "$dir/wexmap_reliability_tests" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  grep -E '^\[reliability\]|^\[  (PASSED|FAILED|SKIPPED)|SUMMARY: .*Sanitizer|ThreadSanitizer' "$log" || true
  echo "   $flavour: $result in $(( $(date +%s) - start )) s, $(grep -c 'SUMMARY: .*Sanitizer' "$log" || true) sanitizer reports; log in $log"
done

if [ -n "${FUZZ_SECONDS:-}" ]; then
  scripts/fuzz.sh "$FUZZ_SECONDS" || status=1
fi
exit "$status"
