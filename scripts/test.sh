#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite
# (with the map page's tests in headless Chromium, label "browser") and the
# Slurm job array test (scripts/slurm_test.sh, as root):
# once as released, then the Debian package built from that build through
# lintian, then the suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, and a fuzz smoke run. Any failure, lintian
# warning or sanitizer report fails the run.
#   WEXFILL_QUICK_TEST=1 scripts/test.sh    # the plain suite only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# A real Slurm job array seeding with --part auto, merged (root only).
if [ "$(id -u)" -eq 0 ]; then
  scripts/slurm_test.sh build
else
  echo "== Slurm array test skipped: it needs root"
fi

if [ "${WEXFILL_QUICK_TEST:-}" = 1 ]; then exit 0; fi

echo "== Debian package"
rm -f build/wexfill_*.deb
(cd build && cpack -G DEB >/dev/null)
lintian --fail-on error,warning build/wexfill_*.deb

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
for preset in asan tsan; do
  echo "== tests under the $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j"$jobs" --target wexmap_tests wexmap_reliability_tests wexmap_map_tests wexfill
  ctest --test-dir "build/$preset" --output-on-failure -j"$jobs"
done

echo "== fuzz smoke run"
scripts/fuzz.sh "${WEXFILL_FUZZ_SECONDS:-20}"
