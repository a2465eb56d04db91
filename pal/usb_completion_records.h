// The sharing driver's hand-over of completed URB containers (IOCTL_ZQUSB_GET_COMPLETE_URB),
// the same for every backend: the input is the caller's 32-bit gap; each record is the gap
// (left as the caller's buffer had it) followed by one whole container, as many as fit; when
// not even the first fits, ERROR_MORE_DATA and nothing is taken. The completion event stays set
// while records wait. The caller holds its own lock around the call.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "pal/errors.h"
#include "pal/sync.h"
#include "pal/types.h"

namespace pal {

// A completed container a backend keeps in two pieces: the header and URB (`head`, whose
// datasize counts both pieces) and the data after them, so IN data that arrived in a buffer of
// its own is never joined to its URB before the hand-over copies both out.
struct UsbCompletedRecord {
  std::vector<uint8_t> head;
  std::vector<uint8_t> data;
};

inline uint64_t CompletedUrbSize(const std::vector<uint8_t>& c) { return c.size(); }
inline void CopyCompletedUrb(uint8_t* out, const std::vector<uint8_t>& c) {
  if (!c.empty()) std::memcpy(out, c.data(), c.size());
}
inline uint64_t CompletedUrbSize(const UsbCompletedRecord& c) {
  return uint64_t(c.head.size()) + c.data.size();
}
inline void CopyCompletedUrb(uint8_t* out, const UsbCompletedRecord& c) {
  if (!c.head.empty()) std::memcpy(out, c.head.data(), c.head.size());
  if (!c.data.empty()) std::memcpy(out + c.head.size(), c.data.data(), c.data.size());
}

template <class Record>
inline DWORD HandOverCompletedUrbs(std::deque<Record>* completed, HANDLE event, const void* in,
                                   DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
  if (!in || inLength != 4) return ERROR_INVALID_PARAMETER;
  DWORD gap;
  std::memcpy(&gap, in, 4);
  uint64_t used = 0;
  bool first = true;
  while (!completed->empty()) {
    const Record& c = completed->front();
    const uint64_t need = uint64_t(gap) + CompletedUrbSize(c);
    if (!out || used + need > outLength) {
      if (first) {
        if (event) SetEvent(event);  // still waiting to be collected
        return ERROR_MORE_DATA;
      }
      break;
    }
    CopyCompletedUrb(static_cast<uint8_t*>(out) + used + gap, c);
    used += need;
    completed->pop_front();
    first = false;
  }
  if (event) {
    if (completed->empty()) ResetEvent(event);
    else SetEvent(event);
  }
  *returned = static_cast<DWORD>(used);
  return ERROR_SUCCESS;
}

}  // namespace pal
