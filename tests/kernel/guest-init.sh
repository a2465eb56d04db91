#!/bin/sh
# The first process of the test machine (see scripts/test-kernel.sh): mounts what the tests
# need, loads the dummy host and device controllers, the gadget functions, usb-storage and
# usbhid, starts udevd (the service's hot-plug source, as on an installed system), runs the tests
# and powers off. The result line is what the host reads.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
ip link set lo up
# Two dummy controllers: two gadgets can be plugged at once, each with a host bus of its own.
modprobe dummy_hcd num=2 || echo "kernel-tests: modprobe dummy_hcd failed"
for m in libcomposite usb_f_ss_lb usb_f_mass_storage usb_f_hid usb-storage sd_mod usbhid hid-generic; do
  modprobe "$m" || echo "kernel-tests: modprobe $m failed"
done
mount -t configfs none /sys/kernel/config
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon --resolve-names=never 2>/dev/null ||
  echo "kernel-tests: udevd did not start"
cd /kv/build
# The guest has two slow virtual processors: the tests run one after another.
KELVARD_BINARY_DIR=/kv/build ASAN_OPTIONS=detect_leaks=1 \
  /kv/build/tests/kernel/kernel_guest_tests --gtest_color=no $(cat /kv/gtest-args 2>/dev/null)
rc=$?
echo "kernel-tests: exit $rc"
sync
poweroff -f
