#!/usr/bin/env bash
# Runs every benchmark program of a release build; each prints its figures beside a raw baseline.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
found=0
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || echo "bench: no benchmarks built yet"
