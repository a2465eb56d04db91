// Scratch buffers with N inline bytes that move to a heap block for larger sizes.
//
//   yorbkit::fmalloc_buffer<0x200> buf;
//   auto* p = static_cast<BYTE*>(buf.Get(size));   // null: out of memory
//
// Get does not carry contents over: asking first for a small size and then for a larger one
// gives a different area. The heap block grows to exactly the size asked (no rounding) and
// is kept for later calls; the destructor frees it.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace yorbkit {

class IMallocBuffer {
 public:
  // At least `size` writable bytes, or null when the heap block cannot grow.
  virtual void* Get(size_t size) = 0;
  // The number of inline bytes N.
  virtual size_t InlineSize() const = 0;
  // The capacity of the heap block (0 when there is none).
  virtual size_t HeapSize() const = 0;
  virtual ~IMallocBuffer() = default;
};

template <size_t N>
class fmalloc_buffer : public IMallocBuffer {
 public:
  fmalloc_buffer() = default;
  fmalloc_buffer(const fmalloc_buffer&) = delete;
  fmalloc_buffer& operator=(const fmalloc_buffer&) = delete;
  ~fmalloc_buffer() override { std::free(m_pHeap); }

  void* Get(size_t size) override {
    if (size <= N) return m_inline;
    if (m_nHeap >= size) return m_pHeap;
    void* grown = std::realloc(m_pHeap, size);
    if (grown == nullptr) return nullptr;  // the old block stays
    m_pHeap = grown;
    m_nHeap = size;
    return m_pHeap;
  }
  size_t InlineSize() const override { return N; }
  size_t HeapSize() const override { return static_cast<size_t>(m_nHeap); }

 private:
  void* m_pHeap = nullptr;
  uint64_t m_nHeap = 0;
  alignas(8) unsigned char m_inline[N];
};

}  // namespace yorbkit
