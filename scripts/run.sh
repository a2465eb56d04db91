#!/usr/bin/env bash
# Starts the service in the foreground with all state under ./.run and a simulated USB world
# (the default world, or the world file named by KELVARD_USBSIM_WORLD). Ctrl-C or SIGTERM
# stops it cleanly (settings backed up into .run/var/lib/kelvard/kelvard.xml).
# KELVARD_DEVICE_BACKEND=system shares this machine's own USB devices instead; that needs root
# (sudo KELVARD_DEVICE_BACKEND=system scripts/run.sh build/debug).
set -euo pipefail
build=${1:-build/debug}
[ $# -gt 0 ] && shift
root="$(pwd)/.run"
mkdir -p "$root"
if [ ! -x "$build/service/kelvard" ]; then
  echo "run: the service program is not built yet (no $build/service/kelvard); the libraries and tests are."
  exit 0
fi
export KELVARD_ROOT="$root"
export KELVARD_BEACON_ADDR="${KELVARD_BEACON_ADDR:-127.0.0.1:33001}"
export KELVARD_DEVICE_BACKEND="${KELVARD_DEVICE_BACKEND:-simulated}"
if [ "$KELVARD_DEVICE_BACKEND" = system ] && [ "$(id -u)" != 0 ]; then
  echo "run: the system USB backend needs root (it detaches kernel drivers and opens /dev/bus/usb)" >&2
fi
# The API library where an installation puts it (the common program files folder), so that
# kelvardcli finds it under this root.
if [ -f "$build/apilib/libkelvard.so" ]; then
  install -d -m 0755 "$root/usr/lib/kelvard"
  install -m 0755 "$build/apilib/libkelvard.so" "$root/usr/lib/kelvard/libkelvard.so"
fi
cat >&2 <<HINT
kelvard runs in the foreground: state under $root, log in
  "$root/var/log/Verdanto/Quillory (Server)/kelvard.txt"; Ctrl-C stops it.
From another shell, plug and unplug simulated devices and control the service:
  KELVARD_ROOT=$root $build/bin/kelvard-usbsim list
  KELVARD_ROOT=$root $build/bin/kelvard-usbsim device mydev model=storage serial=MY0001 at=0:4
  KELVARD_ROOT=$root $build/bin/kelvard-usbsim unplug mydev
  KELVARD_ROOT=$root $build/cli/kelvardcli list
HINT
exec "$build/service/kelvard" "$@"
