// Fields of a URB container or a completion record at a byte offset of its buffer: records
// sit unaligned in byte vectors, so a field is copied out and in, never read through a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pal/byte_order.h"

namespace drivers {

template <class T>
T Get(const std::vector<uint8_t>& b, size_t offset) {
  return pal::LoadUnaligned<T>(b.data() + offset);
}
template <class T>
void Set(std::vector<uint8_t>* b, size_t offset, const T& v) {
  pal::StoreUnaligned(b->data() + offset, v);
}

}  // namespace drivers
