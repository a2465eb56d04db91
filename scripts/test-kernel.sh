#!/usr/bin/env bash
# make test-kernel: the system USB backend against a real kernel. Boots Debian's own kernel
# (the package linux-image-amd64 points at, extracted here, never installed on this machine)
# under QEMU with an initramfs made from busybox-static, the kernel's dummy_hcd (two
# controllers), gadget (loopback, mass storage, HID), usb-storage and usbhid modules, udevd, and
# the service, utility and guest test program of the build tree with the libraries they load.
# Inside, configfs gadgets on dummy_hcd are real USB devices that the kernel's host stack
# enumerates and serves through usbfs (tests/kernel).
# Exits non-zero when a test fails or the machine does not report a result.
#
# KERNEL_TESTS_FILTER=Storage.* passes --gtest_filter to the guest program;
# KERNEL_TESTS_TIMEOUT bounds the run in seconds (default 2400).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
work=build/kernel
timeout_s=${KERNEL_TESTS_TIMEOUT:-2400}

scripts/install-deps.sh --kernel
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARD_SANITIZE=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kernel_guest_tests kelvard kelvardcli kelvard_api

mkdir -p "$work/debs"
chmod 755 "$work/debs"  # apt's download user writes here
# Downloads one package file into the cache folder unless a file of that version is there.
fetch() {
  local pkg=$1 version=$2
  local file
  file="$work/debs/${pkg}_$(echo "$version" | sed 's/:/%3a/')_amd64.deb"
  if [ ! -f "$file" ]; then
    (cd "$work/debs" && apt-get download -q "$pkg=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  fi
  [ -f "$file" ] || { echo "test-kernel: could not download $pkg $version" >&2; exit 1; }
  echo "$file"
}
candidate() { apt-cache policy "$1" | awk '/Candidate:/ {print $2}'; }

kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
if [ -z "$kpkg" ]; then
  apt-get update -qq
  kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
fi
kdeb=$(fetch "$kpkg" "$(candidate "$kpkg")")
# udevd must match the libsystemd-shared this machine has installed.
udeb=$(fetch udev "$(dpkg-query -W -f='${Version}' systemd)")

kroot="$work/kernel-root"
if [ ! -f "$kroot/.from" ] || [ "$(cat "$kroot/.from")" != "$kdeb $udeb" ]; then
  rm -rf "$kroot"
  mkdir -p "$kroot"
  dpkg-deb -x "$kdeb" "$kroot"
  dpkg-deb -x "$udeb" "$kroot"
  echo "$kdeb $udeb" >"$kroot/.from"
fi
kver=$(ls "$kroot/lib/modules" | head -n1)
[ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver"
vmlinuz="$kroot/boot/vmlinuz-$kver"

# ---- The initramfs --------------------------------------------------------------------------
ird="$work/initramfs"
rm -rf "$ird"
mkdir -p "$ird"/{bin,sbin,proc,sys,dev,tmp,run,etc,root,lib/systemd,"lib/modules/$kver",kv/build}
mkdir -p "$ird/usr/bin"
cp /bin/busybox "$ird/usr/bin/busybox"
/bin/busybox --install -s "$ird/bin"  # links to /usr/bin/busybox
install -m 755 tests/kernel/guest-init.sh "$ird/init"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$ird/etc/passwd"
printf 'root:x:0:\n' >"$ird/etc/group"
mkdir -p "$ird/usr/share/misc"
[ -f /usr/share/misc/usb.ids ] && cp /usr/share/misc/usb.ids "$ird/usr/share/misc/"

# The modules with everything they depend on, at their paths, and depmod's index.
mdir="$kroot/lib/modules/$kver"
declare -A wanted=()
for m in dummy_hcd libcomposite usb_f_ss_lb usb_f_mass_storage usb_f_hid usb-storage sd_mod configfs \
  usbhid hid-generic; do
  if ! line=$(grep -E "/$m\.ko(\.[a-z]+)?:" "$mdir/modules.dep"); then
    # Built into the kernel: nothing to copy.
    grep -q -E "/$m\.ko$" "$mdir/modules.builtin" 2>/dev/null && continue
    echo "test-kernel: no module $m" >&2
    exit 1
  fi
  for f in ${line%%:*} ${line#*:}; do wanted[$f]=1; done
done
for f in "${!wanted[@]}"; do
  mkdir -p "$ird/lib/modules/$kver/$(dirname "$f")"
  cp "$mdir/$f" "$ird/lib/modules/$kver/$f"
done
cp "$mdir"/modules.{dep,dep.bin,alias,alias.bin,symbols,symbols.bin,softdep,builtin,builtin.bin,order} \
  "$ird/lib/modules/$kver/" 2>/dev/null || true

# A program with the shared libraries ldd finds for it, at the same paths.
copy_with_libs() {
  local from=$1 to=$2
  mkdir -p "$(dirname "$to")"
  cp "$from" "$to"
  # Debug sections make the ASan build large; symbols stay for its reports.
  strip --strip-debug "$to" 2>/dev/null || true
  ldd "$from" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
    [ -e "$ird$lib" ] && continue
    mkdir -p "$ird$(dirname "$lib")"
    cp -L "$lib" "$ird$lib"
  done
}
# systemd-udevd is udevadm under another name (a link in the package).
copy_with_libs "$kroot/bin/udevadm" "$ird/lib/systemd/systemd-udevd"
for f in service/kelvard cli/kelvardcli apilib/libkelvard.so tests/kernel/kernel_guest_tests; do
  copy_with_libs "$build/$f" "$ird/kv/build/$f"
done
# The service runs with the installed unit's capability bounding set, read from the unit
# itself (CapabilityBoundingSet=, every such line), started under util-linux's setpriv in the
# form setpriv takes ("-all,+net_bind_service").
caps=$(sed -n 's/^CapabilityBoundingSet=//p' scripts/kelvard.service | tr '\n' ' ')
case "$caps" in
  *'~'*) echo "test-kernel: an inverted CapabilityBoundingSet= is not followed here" >&2; exit 1 ;;
esac
bounding=-all
for cap in $caps; do
  bounding="$bounding,+$(echo "${cap#CAP_}" | tr '[:upper:]' '[:lower:]')"
done
echo "$bounding" >"$ird/kv/service-bounding-set"
copy_with_libs "$(command -v setpriv)" "$ird/kv/bin/setpriv"
echo "test-kernel: the service runs with the capability bounding set $bounding"
# Arguments for the guest program (a filter), read by the init script.
if [ -n "${KERNEL_TESTS_FILTER:-}" ]; then
  echo "--gtest_filter=$KERNEL_TESTS_FILTER" >"$ird/kv/gtest-args"
fi
(cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.cpio.gz"

# ---- The run --------------------------------------------------------------------------------
log="$work/console.log"
echo "test-kernel: booting $kver under QEMU (software emulation; the log is $log)"
start=$SECONDS
set +e +o pipefail
timeout --kill-after=30 "$timeout_s" qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 2 -m 3072 \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1" \
  -nographic -no-reboot -nic none </dev/null | tee "$log" | grep --line-buffered -a -v -E 'SeaBIOS|Booting from ROM'
qemu_rc=${PIPESTATUS[0]}
set -e -o pipefail
echo "test-kernel: the machine ran $((SECONDS - start)) s"
result=$(grep -a -o 'kernel-tests: exit [0-9]*' "$log" | tail -n1 | awk '{print $3}')
if [ -z "$result" ] && { [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; }; then
  echo "test-kernel: the machine ran out of its ${timeout_s} s" >&2
  exit 124
fi
if [ -z "$result" ]; then
  echo "test-kernel: no result from the machine (it crashed or ran out of time)" >&2
  exit 1
fi
exit "$result"
