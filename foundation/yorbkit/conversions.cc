#include "foundation/yorbkit/conversions.h"

#include <climits>
#include <cstdlib>

#include "pal/errors.h"
#include "pal/text.h"

namespace yorbkit {

namespace {

int Capacity(DWORD size) { return size > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

}  // namespace

BOOL WideToUtf8(char* out, DWORD* size, LPCWSTR text, int length) {
  if (size == nullptr || text == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A buffer of size 0 is too small, not a request for the count.
  if (out != nullptr && *size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, out,
                                    out != nullptr ? Capacity(*size) : 0, nullptr, nullptr);
  if (n == 0) return 0;
  *size = static_cast<DWORD>(n);
  return 1;
}

BOOL Utf8ToWide(WCHAR* out, DWORD* size, const char* text, int length) {
  if (size == nullptr || text == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (out != nullptr && *size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, length, out,
                                    out != nullptr ? Capacity(*size) : 0);
  if (n == 0) return 0;
  *size = static_cast<DWORD>(n);
  return 1;
}

BOOL MultiByteToWideAlloc(UINT codePage, WCHAR** out, DWORD* count, const char* text,
                          int length) {
  if (out != nullptr) *out = nullptr;
  if (length == 0) return 0;
  if (out == nullptr || count == nullptr || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int n = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  if (n == 0) return 0;
  auto* buffer = static_cast<WCHAR*>(std::malloc(static_cast<size_t>(n) * sizeof(WCHAR)));
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (MultiByteToWideChar(codePage, 0, text, length, buffer, n) != n) {
    std::free(buffer);
    return 0;
  }
  *out = buffer;
  *count = static_cast<DWORD>(n);
  return 1;
}

BOOL WideToMultiByteAlloc(UINT codePage, char** out, DWORD* count, LPCWSTR text, int length) {
  if (out != nullptr) *out = nullptr;
  if (length == 0) return 0;
  if (out == nullptr || count == nullptr || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int n = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n == 0) return 0;
  auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (WideCharToMultiByte(codePage, 0, text, length, buffer, n, nullptr, nullptr) != n) {
    std::free(buffer);
    return 0;
  }
  *out = buffer;
  *count = static_cast<DWORD>(n);
  return 1;
}

}  // namespace yorbkit
