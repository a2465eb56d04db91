// A handle a test owns: closed when the holder goes (null and INVALID_HANDLE_VALUE are left
// alone), so that an early ASSERT leaks nothing.
#pragma once

#include "pal/handle.h"

namespace kvtest {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace kvtest
