#include "foundation/buffers/buffers_error.h"

#include <stdexcept>

// Placeholder until the utility library's exception type lands.
void ThrowBuffersError(DWORD, const char16_t*, int, const char16_t*) {
  throw std::runtime_error("buffers");
}
