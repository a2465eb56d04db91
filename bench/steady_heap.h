// The benchmark clients build and drop a message of up to a few MiB for every URB. With glibc's
// defaults the heap's top is given back to the system (brk) as soon as more than 128 KiB lie
// free there, and the next message faults the same pages in again: on a loaded machine that
// cost 2-5 ms per 64 KiB message in the client, which the figures then charged to the path it
// drove (64 KiB writes looked 30 times slower than reads). Call once, first thing in main.
#pragma once

#include <malloc.h>

inline void KeepBenchmarkHeap() {
  // Nothing is trimmed, and blocks up to the largest allowed threshold come from the heap
  // (reused) instead of a mapping of their own each time.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}
