// UTF-16 text helpers and conversions with Windows behaviour: invalid input becomes U+FFFD,
// surrogate pairs convert exactly. WCHAR is char16_t; UTF-8 appears only at OS calls and
// where a format says UTF-8. No wchar_t anywhere.
#pragma once

#include <string>
#include <string_view>

#include "pal/types.h"

constexpr UINT CP_ACP = 0;      // the 8-bit code page: UTF-8 here
constexpr UINT CP_OEMCP = 1;    // likewise
constexpr UINT CP_THREAD_ACP = 3;  // likewise
constexpr UINT CP_UTF8 = 65001;
// MB_PRECOMPOSED and MB_USEGLYPHCHARS are accepted with the 8-bit code pages and change
// nothing (UTF-8 needs no composition); MB_COMPOSITE fails with ERROR_NOT_SUPPORTED.
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_COMPOSITE = 0x2;
constexpr DWORD MB_USEGLYPHCHARS = 0x4;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
// With the 8-bit code pages these WC_ flags are accepted and change nothing; CP_UTF8 takes
// only WC_ERR_INVALID_CHARS, as on Windows.
constexpr DWORD WC_DISCARDNS = 0x10;
constexpr DWORD WC_SEPCHARS = 0x20;
constexpr DWORD WC_DEFAULTCHAR = 0x40;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD WC_COMPOSITECHECK = 0x200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Win32 conversions: lengths in source units, -1 = zero-terminated (the zero is converted
// and counted). With a zero output size they return the size needed. 0 on failure with
// ERROR_INSUFFICIENT_BUFFER (the buffer holds what fit), ERROR_INVALID_PARAMETER,
// ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION (only with the *_ERR_INVALID_CHARS flags;
// without them each ill-formed UTF-8 subsequence and each lone surrogate becomes U+FFFD).
// Code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8, all UTF-8 here; with the 8-bit
// code pages WideCharToMultiByte takes a default character (its first byte replaces a lone
// surrogate) and reports its use; CP_UTF8 refuses both arguments, as on Windows.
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
// capacity > 0. Returns false when the text was cut (or capacity is 0). A cut never splits a
// surrogate pair or a UTF-8 sequence.
bool PalStrCopyW(LPWSTR dst, size_t capacity, std::u16string_view src);
bool PalStrCopyA(char* dst, size_t capacity, std::string_view src);

// Unicode case folding of UTF-16 text over the whole code space (surrogate pairs included),
// for names compared case-insensitively (registry keys and values, device ids). The folding
// is the simple one-to-one form from a built-in table (independent of any locale), so a name
// keeps its length: "STRASSE" and "straße" differ, "ẞ" and "ß" are equal, "Σ", "σ" and "ς"
// are equal. Lone surrogates stay as they are.
std::u16string PalCaseFold(std::u16string_view s);
char32_t PalCaseFoldCodePoint(char32_t c);
// <0, 0, >0 comparing the case-folded forms code point by code point (a supplementary
// character sorts after every BMP character; a lone surrogate compares as its unit value).
int PalCompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool PalEqualNoCase(std::u16string_view a, std::u16string_view b) {
  return PalCompareNoCase(a, b) == 0;
}
