// Little-endian field access for wire and driver records. Every record the system reads or
// writes (network messages, API packets, URB containers, settings blobs) is little-endian and
// may sit at any alignment inside a byte buffer, so fields are read and written byte by byte
// (or by memcpy of a trivially copyable record) rather than through a cast pointer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pal {

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) {
  return GetLe32(p) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A whole record (or a field of any width) of a little-endian host, copied out of or into an
// unaligned place. Only the build's targets are little-endian, which the assertion keeps true.
static_assert(std::endian::native == std::endian::little, "records are laid out little-endian");
template <class T>
  requires std::is_trivially_copyable_v<T>
T LoadUnaligned(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
  requires std::is_trivially_copyable_v<T>
void StoreUnaligned(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace pal
