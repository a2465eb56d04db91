// Bounded reads and writes of the text fields of API records: a record from the library is
// read no further than its field, whether or not the text in it is terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "pal/types.h"

inline std::u16string CliReadWide(const void* field, size_t chars) {
  const BYTE* p = static_cast<const BYTE*>(field);
  std::u16string s;
  for (size_t i = 0; i < chars; ++i) {
    WCHAR c;
    std::memcpy(&c, p + 2 * i, 2);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

inline std::string CliReadNarrow(const void* field, size_t bytes) {
  const char* p = static_cast<const char*>(field);
  size_t n = 0;
  while (n < bytes && p[n] != 0) ++n;
  return std::string(p, n);
}

// Cut to chars - 1 and terminated.
inline void CliWriteWide(void* field, size_t chars, std::u16string_view text) {
  const size_t n = text.size() < chars - 1 ? text.size() : chars - 1;
  BYTE* p = static_cast<BYTE*>(field);
  std::memcpy(p, text.data(), n * 2);
  std::memset(p + 2 * n, 0, 2);
}

// The text field `f` of record `r`, read within the field.
#define CLI_WIDE(r, f) \
  CliReadWide(reinterpret_cast<const BYTE*>(&(r)) + offsetof(std::remove_cvref_t<decltype(r)>, f), \
              sizeof((r).f) / sizeof(WCHAR))
#define CLI_NARROW(r, f) \
  CliReadNarrow(reinterpret_cast<const BYTE*>(&(r)) + offsetof(std::remove_cvref_t<decltype(r)>, f), \
                sizeof((r).f))
#define CLI_SET_WIDE(r, f, text) \
  CliWriteWide(reinterpret_cast<BYTE*>(&(r)) + offsetof(std::remove_cvref_t<decltype(r)>, f), \
               sizeof((r).f) / sizeof(WCHAR), text)
