#!/usr/bin/env bash
# The suite on a machine with no core to spare: a CPU hog keeps every core busy while ctest
# runs twice as many tests at once as there are cores, and every test runs until it fails, at
# most STRESS_REPEAT times (default 3). A test that passes alone and fails here waits on time
# instead of on an event, or assumes which thread runs first.
# Usage: scripts/test-stress.sh [build dir] [more ctest arguments, e.g. -R Proxy]
# STRESS_JOBS and STRESS_HOGS override the job count (2 x cores) and the hog count (cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
shift || true
cores=$(nproc)
jobs=${STRESS_JOBS:-$((2 * cores))}
hogs=${STRESS_HOGS:-$cores}
repeat=${STRESS_REPEAT:-3}
scripts/install-deps.sh

# The hog and the tests end with this script, also when it is stopped; the hog's own
# time-out ends it should the script be killed outright.
hog=
tests=
cleanup() {
  for p in $tests $hog; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' INT TERM
stress-ng --cpu "$hogs" --cpu-load 100 --timeout 4h --quiet &
hog=$!
echo "test-stress: $hogs CPU hogs, ctest -j $jobs --repeat until-fail:$repeat"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat "until-fail:$repeat" "$@" &
tests=$!
rc=0
wait "$tests" || rc=$?
tests=
exit $rc
