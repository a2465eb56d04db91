#!/bin/sh
# Runs a test program under umockdev's preload library, which gives it a fake sysfs, udev and
# device nodes. AddressSanitizer must accept a library loaded ahead of its own runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
