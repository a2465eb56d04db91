// UTF-8 from peers and files: the size query matches the conversion, the strict form fails
// exactly when the lenient one replaced something, and the result is well-formed UTF-16 that
// round-trips through UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pal/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto* src = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  const int needed = MultiByteToWideChar(CP_UTF8, 0, src, len, nullptr, 0);
  if (needed <= 0 || needed > len) std::abort();
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, src, len, wide.data(), needed) != needed) std::abort();
  if (PalUtf8ToUtf16(std::string_view(src, size)) != wide) std::abort();

  const std::string utf8 = PalUtf16ToUtf8(wide);
  const int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, len, nullptr, 0);
  if ((strict != 0) != (utf8 == std::string(src, size))) std::abort();
  // The result holds no lone surrogate, so it converts strictly and round-trips.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), needed, nullptr, 0,
                          nullptr, nullptr) != static_cast<int>(utf8.size())) {
    std::abort();
  }
  if (PalUtf8ToUtf16(utf8) != wide) std::abort();
  // Folding keeps the length.
  if (PalCaseFold(wide).size() != wide.size()) std::abort();
  return 0;
}
