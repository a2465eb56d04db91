// The two ends of a Win32 shim that reports through the thread's last error, shared by the
// shims over table handles (pal/file.cc, pal/sync.cc).
#pragma once

#include <memory>

#include "pal/errors.h"
#include "pal/handle.h"

namespace pal {

// The object behind a handle (of kind T), or null with ERROR_INVALID_HANDLE set.
template <class T = Object>
std::shared_ptr<T> LookupForCall(HANDLE h) {
  std::shared_ptr<T> o = LookupAs<T>(h);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

// TRUE for ERROR_SUCCESS; otherwise FALSE with the code set as the last error.
inline BOOL FinishCall(DWORD r) {
  if (r == ERROR_SUCCESS) return TRUE;
  SetLastError(r);
  return FALSE;
}

}  // namespace pal
