#!/usr/bin/env bash
# Builds the concurrency-heavy suites with ThreadSanitizer (GCC, Debug, a tree of its own) and
# runs them: platform waits and threads, pipes and channels, the connection library, sessions
# and the network engine, the device and its optimizers, the USB engine, the system USB
# backend and the service end to end. A report fails the test that caused it (exit code 66).
# The suppressions, each with its reason, are in cmake/sanitizer_defaults.cc.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tsan}
# TSAN_JOBS bounds the build and the parallel tests (a shared machine); all cores by default.
jobs=${TSAN_JOBS:-$(nproc)}
scripts/install-deps.sh

# usbhost_tests runs the system USB backend against umockdev's fake sysfs and usbfs; its wrapper
# (drivers/host/tests/umockdev-run.sh) turns off libudev's sysfs check, whose answer from
# umockdev's preload is not thread-safe and, slowed down by TSan, lost uevents.
suites=(pal_tests pal_pipe_tests pal_registry_tests ipc_tests corvex_tests net_tests usb_tests drivers_tests usbhost_tests
        logger_tests service_tests e2e_tests cli_tests cli_e2e_tests)
# TSAN_SUITES="pal_tests ipc_tests" runs only those programs.
if [ -n "${TSAN_SUITES:-}" ]; then read -r -a suites <<< "$TSAN_SUITES"; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARD_TSAN=ON -DKELVARD_SANITIZE=OFF \
  -DKELVARD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target programs "${suites[@]}"

labels=$(IFS='|'; echo "${suites[*]}")
# The tests' environment comes from the build tree (cmake/Kelvard.cmake).
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900 -L "^($labels)\$"
