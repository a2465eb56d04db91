// A 32-bit counter and interlocked operations on a 32-bit location, every access
// sequentially consistent (a full barrier, as the Win32 interlocked functions give).
#pragma once

#include <atomic>
#include <cstdint>

namespace yorbkit {

class atomic_uint32 {
 public:
  atomic_uint32() = default;
  explicit atomic_uint32(uint32_t value) { Init(value); }
  atomic_uint32(const atomic_uint32&) = delete;
  atomic_uint32& operator=(const atomic_uint32&) = delete;

  // A plain store, for constructors: no other thread can see the object yet.
  void Init(uint32_t value) { m_value.store(value, std::memory_order_relaxed); }
  uint32_t Load() const { return m_value.load(std::memory_order_seq_cst); }
  void Store(uint32_t value) { m_value.store(value, std::memory_order_seq_cst); }
  // Both return the value before the change.
  uint32_t PostIncrement() { return m_value.fetch_add(1, std::memory_order_seq_cst); }
  uint32_t PostDecrement() { return m_value.fetch_sub(1, std::memory_order_seq_cst); }

 private:
  std::atomic<uint32_t> m_value{0};
};

// Stores value and returns the previous one.
inline uint32_t AtomicExchange32(volatile uint32_t* target, uint32_t value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Adds and returns the previous value; with 0 it is an atomic read.
inline uint32_t AtomicFetchAdd32(volatile uint32_t* target, uint32_t add) {
  return __atomic_fetch_add(target, add, __ATOMIC_SEQ_CST);
}

}  // namespace yorbkit
