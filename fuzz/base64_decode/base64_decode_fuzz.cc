// Base64 text from a settings file or an API record: decoding never reads or writes out of
// bounds, and what it accepts encodes back to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/yorbkit/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* bytes = nullptr;
  size_t count = 0;
  if (yorbkit::Base64Decode(reinterpret_cast<const char*>(data), size, &bytes, &count) != 0) {
    if (bytes != nullptr) std::abort();
    return 0;
  }
  if (count > (size / 4) * 3) std::abort();
  if (count > 0) {
    char* text = nullptr;
    size_t length = 0;
    if (yorbkit::Base64Encode(bytes, count, &text, &length, size % 80) != 0) std::abort();
    uint8_t* again = nullptr;
    size_t againCount = 0;
    if (yorbkit::Base64Decode(text, length, &again, &againCount) != 0) std::abort();
    if (againCount != count || std::memcmp(again, bytes, count) != 0) std::abort();
    std::free(again);
    std::free(text);
  }
  std::free(bytes);
  return 0;
}
