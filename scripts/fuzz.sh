#!/usr/bin/env bash
# Builds the fuzz targets with clang (libraries instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer, any report fatal) and runs each for FUZZ_SECONDS (default 60).
# New inputs that reach code the corpus does not yet reach are merged into the target's corpus
# folder in the tree, which the ordinary build replays under ctest (edges only, not hit counts,
# so that the folders stay small and the replay quick). A target's CMakeLists may give the
# longest input the fuzzer makes (MAX_LEN) and a dictionary (DICT); the summary gives each
# target's executions per second of its run and per second of processor time it had (the
# fairer figure on a busy machine, where a run gets only part of a core, and the one the
# targets' goal of 1,000 is meant in). FUZZ_TARGETS="a b" runs only those
# targets; FUZZ_JOBS sets the build's parallelism (default: every core); FUZZ_PARALLEL runs
# that many targets at once (default 1).
# A crash leaves its input as build/fuzz/findings/<target>/crash-*; the script then exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-1}
scripts/install-deps.sh

CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DKELVARD_FUZZ=ON -DKELVARD_SANITIZE=ON \
  -DKELVARD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
summary="$build/fuzz-summary.txt"
: > "$summary"
# One target: its run, then the merge of what it found into its corpus folder.
run_target() {
  local name=$1 program=$2 corpus=$3 maxlen=$4 dict=$5
  local options=()
  # The target's own input bound and dictionary, when its CMakeLists gives them.
  if [ "$maxlen" != - ]; then options+=("-max_len=$maxlen"); fi
  if [ "$dict" != - ]; then options+=("-dict=$dict"); fi
  mkdir -p "$corpus" "$work/$name/new" "$build/findings/$name"
  echo "fuzz: $name for ${seconds}s"
  local log="$build/findings/$name/run.log" rc before after execs cov ft verdict cpu percpu
  local times="$work/$name/times"
  # Each target gets its own KELVARD_ROOT, as the tests do.
  export KELVARD_ROOT="$work/$name/root"
  mkdir -p "$KELVARD_ROOT"
  set +e
  # The run's processor time (user and system, in seconds) goes to $times.
  # (Only the fuzzer's output goes to the log: bash writes its report to the timed subshell's
  # own error output, which a redirection of the subshell would take with it.)
  local logpath=$log
  [[ $log == /* ]] || logpath=$root/$log
  { TIMEFORMAT='%U %S'; time (cd "$build/findings/$name" && "$program" -max_total_time="$seconds" \
     -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 "${options[@]}" "$work/$name/new" \
     "$corpus" >"$logpath" 2>&1); } 2>"$times"
  rc=$?
  set -e
  before=$(find "$corpus" -type f | wc -l)
  # Keep only the new inputs that add coverage to what the corpus already reaches.
  if [ -n "$(ls -A "$work/$name/new")" ]; then
    "$program" -merge=1 -use_counters=0 -timeout=25 "$corpus" "$work/$name/new" >"$work/$name/merge.log" 2>&1 || true
  fi
  after=$(find "$corpus" -type f | wc -l)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  cpu=$(awk 'NF == 2 { printf "%.1f", $1 + $2 }' "$times" | tail -1)
  percpu=$(awk -v n="${execs:-0}" -v c="${cpu:-0}" 'BEGIN { if (c > 0) printf "%d", n / c }')
  verdict=ok
  if [ $rc -ne 0 ]; then verdict="FAILED (exit $rc, see $build/findings/$name)"; fi
  printf '%-20s execs=%-10s exec/s=%-7s cpu-s=%-6s exec/cpu-s=%-7s cov=%-6s ft=%-6s corpus %s -> %s  %s\n' \
    "$name" "${execs:-?}" "${rate:-?}" "${cpu:-?}" "${percpu:-?}" "${cov:-?}" "${ft:-?}" "$before" \
    "$after" "$verdict" | tee -a "$summary"
  return $rc
}

failed=0
running=0
while IFS=$'\t' read -r name program corpus maxlen dict; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" "$program" "$corpus" "$maxlen" "$dict" &
  running=$((running + 1))
done < "$build/fuzz_targets.tsv"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
sort -o "$summary" "$summary"
echo "fuzz: summary in $summary"
exit $failed
