// Sanitizer defaults compiled into every executable of a sanitized build, so that a test run
// straight from ctest or by hand behaves as under `make test`.
extern "C" {
const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=0";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __lsan_default_suppressions() {
  // Outside libraries' one-time allocations that are not ours to free (libdbus: the
  // accessibility bus connection Qt opens on a real display keeps its own).
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}
}
