#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing and refreshes the package lists at most once.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache make
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libsqlite3-dev sqlite3 libexpat1-dev libminiupnpc-dev zlib1g-dev
  usb.ids iproute2 procps stress-ng gdb
  qt6-base-dev qt6-svg-dev fonts-dejavu-core libcurl4-openssl-dev
  libusb-1.0-0-dev libudev-dev umockdev libumockdev-dev libsystemd-dev libavahi-client-dev dbus
  dpkg-dev file binutils  # make deb: dpkg-shlibdeps, CPack's file types; the install test's readelf
)
# --kernel: what `make test-kernel` needs besides (QEMU, a static busybox for the guest, depmod
# and cpio to make its initramfs, setpriv to start the service with the unit's capabilities).
if [ "${1:-}" = "--kernel" ]; then
  PACKAGES+=(qemu-system-x86 busybox-static kmod cpio binutils util-linux)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
