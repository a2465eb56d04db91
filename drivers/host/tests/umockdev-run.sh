#!/bin/sh
# Runs a test program under umockdev's preload library, which gives it a fake sysfs, udev and
# device nodes. AddressSanitizer must accept a library loaded ahead of its own runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# libudev checks with fstatfs that every device path lies on sysfs; the preload answers that
# for the fake tree by mapping the descriptor to its path through static buffers shared by all
# threads, so two threads asking at once can get a wrong answer ("failed to map fd to a path"):
# the device is then "not found" and, when the asker is the testbed, its uevent is never sent.
# Every path here lies in the fake tree, so the check proves nothing: it is turned off.
export SYSTEMD_DEVICE_VERIFY_SYSFS=0
exec umockdev-wrapper "$@"
