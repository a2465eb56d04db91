#include "foundation/yorbkit/conversions.h"

#include <climits>
#include <cstdlib>

#include "pal/errors.h"
#include "pal/text.h"

namespace yorbkit {

namespace {

int Capacity(DWORD size) { return size > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

// The frame of the caller-buffer conversions; convert(capacity) converts into the caller's
// buffer (0: count only) and returns the count, 0 with the last error on failure.
template <class Convert>
BOOL IntoBuffer(bool haveOut, DWORD* size, const void* text, int length, Convert convert) {
  if (size == nullptr || text == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A buffer of size 0 is too small, not a request for the count.
  if (haveOut && *size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const int n = convert(haveOut ? Capacity(*size) : 0);
  if (n == 0) return 0;
  *size = static_cast<DWORD>(n);
  return 1;
}

// The frame of the allocating conversions: convert(buffer, capacity) as above, first to count
// (null, 0), then into a new block of that many units.
template <class Unit, class Convert>
BOOL IntoNewBlock(Unit** out, DWORD* count, const void* text, int length, Convert convert) {
  if (out != nullptr) *out = nullptr;
  if (length == 0) return 0;
  if (out == nullptr || count == nullptr || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int n = convert(nullptr, 0);
  if (n == 0) return 0;
  auto* buffer = static_cast<Unit*>(std::malloc(static_cast<size_t>(n) * sizeof(Unit)));
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (convert(buffer, n) != n) {
    std::free(buffer);
    return 0;
  }
  *out = buffer;
  *count = static_cast<DWORD>(n);
  return 1;
}

}  // namespace

BOOL WideToUtf8(char* out, DWORD* size, LPCWSTR text, int length) {
  return IntoBuffer(out != nullptr, size, text, length, [&](int capacity) {
    return WideCharToMultiByte(CP_UTF8, 0, text, length, out, capacity, nullptr, nullptr);
  });
}

BOOL Utf8ToWide(WCHAR* out, DWORD* size, const char* text, int length) {
  return IntoBuffer(out != nullptr, size, text, length, [&](int capacity) {
    return MultiByteToWideChar(CP_UTF8, 0, text, length, out, capacity);
  });
}

BOOL MultiByteToWideAlloc(UINT codePage, WCHAR** out, DWORD* count, const char* text,
                          int length) {
  return IntoNewBlock(out, count, text, length, [&](WCHAR* buffer, int capacity) {
    return MultiByteToWideChar(codePage, 0, text, length, buffer, capacity);
  });
}

BOOL WideToMultiByteAlloc(UINT codePage, char** out, DWORD* count, LPCWSTR text, int length) {
  return IntoNewBlock(out, count, text, length, [&](char* buffer, int capacity) {
    return WideCharToMultiByte(codePage, 0, text, length, buffer, capacity, nullptr, nullptr);
  });
}

}  // namespace yorbkit
