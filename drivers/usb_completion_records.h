// The sharing driver's hand-over of completed URB containers (IOCTL_ZQUSB_GET_COMPLETE_URB),
// the same for every backend: the input is the caller's 32-bit gap; each record is the gap
// (left as the caller's buffer had it) followed by one whole container, as many as fit; when
// not even the first fits, ERROR_MORE_DATA and nothing is taken. The completion event stays set
// while records wait. The caller holds its own lock around the call. A backend that keeps a
// pool of data buffers passes it, and every record handed over gives its data buffer back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "pal/errors.h"
#include "pal/sync.h"
#include "pal/types.h"

namespace drivers {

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

// Data buffers a device object reuses for its transfers' data stages. A fresh buffer of a
// megabyte costs a page fault per page each time the heap hands it back to the kernel and
// takes it again; a pooled one is warm. A buffer is in the pool only while nothing else owns
// it: Give takes it over by move, Take hands it out by move. Bounded in count and bytes;
// small buffers are left to the heap. Not thread-safe: the backend's lock guards it, as it
// guards the records.
class UsbDataBufferPool {
 public:
  static constexpr size_t kMinPooled = 4096;
  static constexpr size_t kMaxBuffers = 32;
  static constexpr size_t kMaxBytes = 32u << 20;

  // An empty buffer with room for `size` bytes, the smallest the pool has (and none more than
  // four times as large: a small transfer would hold it long) and of those the one given
  // back last, whose memory is likeliest still in the cache; an empty buffer without storage
  // when there is none (the caller's assign allocates).
  std::vector<uint8_t> Take(size_t size) {
    if (size < kMinPooled) return {};
    size_t best = free_.size();
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity() >= size && free_[i].capacity() / 4 <= size &&
          (best == free_.size() || free_[i].capacity() < free_[best].capacity())) {
        best = i;
      }
    }
    if (best == free_.size()) {
      ++misses_;
      return {};
    }
    std::vector<uint8_t> b = std::move(free_[best]);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= b.capacity();
    return b;
  }
  // Keeps the buffer's storage for a later Take, unless it is small or the pool is full.
  void Give(std::vector<uint8_t>&& buffer) {
    std::vector<uint8_t> b = std::move(buffer);
    buffer.clear();
    if (b.capacity() < kMinPooled || free_.size() >= kMaxBuffers ||
        bytes_ + b.capacity() > kMaxBytes) {
      return;
    }
    b.clear();
    bytes_ += b.capacity();
    free_.push_back(std::move(b));
  }
  size_t buffers() const { return free_.size(); }
  size_t bytes() const { return bytes_; }
  // Takes of a poolable size that found no buffer: each is a fresh allocation by the caller.
  size_t misses() const { return misses_; }

 private:
  std::vector<std::vector<uint8_t>> free_;
  size_t bytes_ = 0;
  size_t misses_ = 0;
};

inline void RecycleCompletedUrb(UsbDataBufferPool* pool, std::vector<uint8_t>& c) {
  pool->Give(std::move(c));
}
inline void RecycleCompletedUrb(UsbDataBufferPool* pool, UsbCompletedRecord& c) {
  pool->Give(std::move(c.data));
}

template <class Record>
inline DWORD HandOverCompletedUrbs(std::deque<Record>* completed, HANDLE event, const void* in,
                                   DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                                   UsbDataBufferPool* recycle = nullptr) {
  if (!in || inLength != 4) return ERROR_INVALID_PARAMETER;
  DWORD gap;
  std::memcpy(&gap, in, 4);
  uint64_t used = 0;
  bool first = true;
  while (!completed->empty()) {
    Record& c = completed->front();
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
    if (recycle) RecycleCompletedUrb(recycle, c);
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

}  // namespace drivers
