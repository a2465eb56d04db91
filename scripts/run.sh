#!/usr/bin/env bash
# Starts the service in the foreground with all state under ./.run and a simulated USB world.
set -euo pipefail
build=${1:-build/debug}
root="$(pwd)/.run"
mkdir -p "$root"
if [ ! -x "$build/service/kelvard" ]; then
  echo "run: the service program is not built yet (no $build/service/kelvard); the libraries and tests are."
  exit 0
fi
export KELVARD_ROOT="$root"
export KELVARD_BEACON_ADDR="${KELVARD_BEACON_ADDR:-127.0.0.1:33001}"
exec "$build/service/kelvard" "$@"
