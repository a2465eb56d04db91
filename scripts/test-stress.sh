#!/usr/bin/env bash
# The suite on a machine with no core to spare and a slow disk: a CPU hog keeps every core busy
# and a writer loops on synced writes (so every fsync of the tests, such as the records the
# service writes, waits its turn at the disk) while ctest runs twice as many tests at once as
# there are cores, and every test runs until it fails, at most STRESS_REPEAT times (default 3).
# A test that passes alone and fails here waits on time instead of on an event, or assumes
# which thread runs first.
# Usage: scripts/test-stress.sh [build dir] [more ctest arguments, e.g. -R Proxy]
# STRESS_JOBS and STRESS_HOGS override the job count (2 x cores) and the hog count (cores);
# STRESS_SYNC_WRITERS the number of synced writers (1; 0: none).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
shift || true
cores=$(nproc)
jobs=${STRESS_JOBS:-$((2 * cores))}
hogs=${STRESS_HOGS:-$cores}
repeat=${STRESS_REPEAT:-3}
writers=${STRESS_SYNC_WRITERS:-1}
scripts/install-deps.sh

# The hogs and the tests end with this script, also when it is stopped; stress-ng's own
# time-out ends it should the script be killed outright, and each writer stops once this
# script is gone. The writers' files sit where the tests keep theirs (the temporary folder).
hog=
writing=
tests=
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvard-stress.XXXXXX")
cleanup() {
  for p in $tests $hog $writing; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
stress-ng --cpu "$hogs" --cpu-load 100 --timeout 4h --quiet &
hog=$!
self=$$
for ((w = 0; w < writers; ++w)); do
  # 128 MiB in 64 KiB synced writes, again and again.
  while kill -0 "$self" 2>/dev/null; do
    dd if=/dev/zero of="$scratch/sync$w" bs=64k count=2000 oflag=dsync status=none || break
  done &
  writing="$writing $!"
done
echo "test-stress: $hogs CPU hogs, $writers synced writers, ctest -j $jobs --repeat until-fail:$repeat"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat "until-fail:$repeat" "$@" &
tests=$!
rc=0
wait "$tests" || rc=$?
tests=
exit $rc
