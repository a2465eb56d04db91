// UTF-16 text helpers and conversions with Windows behaviour: invalid input becomes U+FFFD,
// surrogate pairs convert exactly. WCHAR is char16_t; UTF-8 appears only at OS calls and
// where a format says UTF-8. No wchar_t anywhere.
#pragma once

#include <string>
#include <string_view>

#include "pal/types.h"

constexpr UINT CP_ACP = 0;      // the 8-bit code page: UTF-8 here
constexpr UINT CP_OEMCP = 1;    // likewise
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Win32 conversions: lengths in source units, -1 = zero-terminated (the zero is converted
// and counted). With a zero output size they return the size needed. 0 on failure with
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_NO_UNICODE_TRANSLATION.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst,
                        int dstLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst,
                        int dstLength, LPCSTR defaultChar, BOOL* usedDefault);

std::u16string PalUtf8ToUtf16(std::string_view utf8);
std::string PalUtf16ToUtf8(std::u16string_view utf16);
// ASCII/UTF-8 literal to UTF-16, for tests and fixed texts.
inline std::u16string PalU16(std::string_view utf8) { return PalUtf8ToUtf16(utf8); }

// Length of a zero-terminated UTF-16 text (0 for null).
size_t PalStrLenW(LPCWSTR s);
// Copies with truncation into a buffer of `capacity` characters, always terminated when
// capacity > 0. Returns false when the text was cut.
bool PalStrCopyW(LPWSTR dst, size_t capacity, std::u16string_view src);
bool PalStrCopyA(char* dst, size_t capacity, std::string_view src);

// Full Unicode case folding of UTF-16 text (surrogate pairs included), for names compared
// case-insensitively (registry keys and values, device ids).
std::u16string PalCaseFold(std::u16string_view s);
// <0, 0, >0 comparing the case-folded forms.
int PalCompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool PalEqualNoCase(std::u16string_view a, std::u16string_view b) {
  return PalCompareNoCase(a, b) == 0;
}
