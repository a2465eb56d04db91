// Small helpers of the data model's sources: bounded reads of record texts, trimming.
#pragma once

#include <cstring>
#include <string>

#include "gui/app/shell_model_view.h"
#include "pal/types.h"

namespace shellmodel {

constexpr DWORD kNone = 0xFFFFFFFFu;
constexpr ULONGLONG kNoLocation = ~0ULL;
constexpr WORD kAny = 0xFFFF;

// A wide field up to its first NUL, never beyond its size.
template <size_t N>
std::u16string Wide(const WCHAR (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

template <size_t N>
std::string Narrow(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}

// Writes a text into a wide field, cut to N - 1 characters and terminated.
template <size_t N>
void SetWide(WCHAR (&field)[N], const std::u16string& text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
  std::memset(field + n, 0, (N - n) * sizeof(WCHAR));
}

// 8-bit text as UTF-16, one unit per byte (serials are ASCII).
inline std::u16string Widen(const std::string& s) {
  std::u16string r;
  r.reserve(s.size());
  for (unsigned char c : s) r.push_back(c);
  return r;
}

inline bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
         c == 0x00A0 || c == 0x3000;
}

inline std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

inline ApiIdentBlock IdentOf(const ApiDeviceRecord& d) {
  ApiIdentBlock b;
  std::memcpy(&b, &d, sizeof(b));
  return b;
}
inline ApiIdentBlock IdentOf(const ApiRuleRecord& r) {
  ApiIdentBlock b;
  std::memcpy(&b, reinterpret_cast<const BYTE*>(&r) + offsetof(ApiRuleRecord, wVid), sizeof(b));
  return b;
}
inline void SetIdent(ApiRuleRecord* r, const ApiIdentBlock& b) {
  std::memcpy(reinterpret_cast<BYTE*>(r) + offsetof(ApiRuleRecord, wVid), &b, sizeof(b));
}

}  // namespace shellmodel
