// Sanitizer defaults compiled into every executable of a sanitized build, so that a test run
// straight from ctest or by hand behaves as under `make test` (or `make tsan`).
extern "C" {
#if defined(KELVARD_TSAN)
const char* __tsan_default_options() {
  // die_after_fork=0: tests fork a child that switches uid and opens a pipe (threads after a
  // fork of a threaded process are what TSan cannot follow; the child does not share memory).
  return "second_deadlock_stack=1:history_size=4:halt_on_error=0:exitcode=66:die_after_fork=0";
}
// Each entry names a report ThreadSanitizer cannot see through, with the reason it is not a
// fault; everything else it reports is one.
const char* __tsan_default_suppressions() {
  return
      // OpenSSL's and SQLite's own locking is built from primitives TSan does not model in
      // these (uninstrumented) libraries.
      "called_from_lib:libcrypto.so\n"
      "called_from_lib:libssl.so\n"
      "called_from_lib:libsqlite3.so\n"
      // The USB host tests' fake sysfs, udev and usbfs: umockdev runs its own threads in
      // uninstrumented umockdev, GLib and GIO code, so their locking is invisible to TSan.
      // (Not its preload library: what TSan saw there was a real race on shared buffers, which
      // the tests' wrapper, drivers/host/tests/umockdev-run.sh, keeps out of reach.)
      "race:libumockdev.so\n"
      "race:libglib-2.0.so\n"
      "race:libgio-2.0.so\n"
      // libudev (systemd's code) fills one process-wide hash-table key with getrandom from
      // whichever thread makes a table first (libusb's event thread, our monitor and scans,
      // umockdev's udev events): random bytes either way. Its directory reads also reuse
      // descriptor numbers umockdev's worker closed in code TSan does not see.
      "race:libudev.so.1\n"
      // GCC 12's std::atomic<std::shared_ptr> (the handle table's slots) guards its pointer
      // with a lock bit, and load() lets go of it with a relaxed store: on the hardware the
      // lock's read-modify-write still orders a later exchange after the load, but TSan sees
      // no release and reports the exchange's write against the load's read.
      "race:std::_Sp_atomic\n"
      // A pal thread is joined by the next CreateThread or at exit; one that ends after the
      // exit-time join (its handle closed, as Windows allows) is ended by the exit itself.
      "thread:CreateThread\n";
}
#else
const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=0";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __lsan_default_suppressions() {
  // Outside libraries' one-time allocations that are not ours to free (libdbus: the
  // accessibility bus connection Qt opens on a real display keeps its own).
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif
}
