// The sharing driver's pipe handles, the same for every backend: a kernel-looking value (bits
// above 16 set) that names the endpoint in its low byte; PipeHandle 0 is the default control
// pipe. A request may also name an endpoint by a bare PipeKey ((type << 8) | address).
#pragma once

#include "pal/types.h"

namespace drivers {

constexpr ULONGLONG kUsbPipeTag = 0xFFFFA00000000000ull;
constexpr ULONGLONG kUsbPipeTagMask = 0xFFFFF00000000000ull;

inline ULONGLONG MakeUsbPipeHandle(DWORD deviceTag, BYTE endpoint) {
  return kUsbPipeTag | (ULONGLONG(deviceTag & 0xFFFFFF) << 16) | endpoint;
}

// The endpoint a pipe handle names; false for anything that is neither form.
inline bool UsbEndpointFromPipeHandle(ULONGLONG handle, BYTE* endpoint) {
  if ((handle & kUsbPipeTagMask) == kUsbPipeTag || handle <= 0xFFFF) {
    *endpoint = static_cast<BYTE>(handle);
    return true;
  }
  return false;
}

}  // namespace drivers
