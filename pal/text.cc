// UTF-8 <-> UTF-16 conversions with Windows behaviour, text helpers and case folding.
//
// Ill-formed UTF-8 is replaced the way Unicode recommends ("maximal subpart"): each
// maximal prefix of a valid sequence, or each single byte that cannot start one, becomes one
// U+FFFD. A lone surrogate in UTF-16 becomes U+FFFD. With the *_ERR_INVALID_CHARS flags
// the conversion fails instead.
#include "pal/text.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "pal/errors.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u < 0xE000; }

// Decodes the UTF-8 sequence at s[i]; stores the code point (U+FFFD when ill-formed), sets
// *bad for an ill-formed subsequence and returns the number of bytes consumed (>= 1).
size_t DecodeUtf8(const unsigned char* s, size_t n, size_t i, char32_t* cp, bool* bad) {
  const unsigned char c = s[i];
  *bad = false;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;          // no overlong forms
    else if (c == 0xED) hi = 0x9F;     // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;          // no overlong forms
    else if (c == 0xF4) hi = 0x8F;     // nothing above U+10FFFF
  } else {
    *cp = kReplacement;
    *bad = true;
    return 1;
  }
  size_t used = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + used >= n) break;
    const unsigned char t = s[i + used];
    const unsigned char tlo = k == 0 ? lo : 0x80;
    const unsigned char thi = k == 0 ? hi : 0xBF;
    if (t < tlo || t > thi) break;
    value = (value << 6) | (t & 0x3F);
    ++used;
  }
  if (used != need + 1) {
    *cp = kReplacement;
    *bad = true;
    return used;
  }
  *cp = value;
  return used;
}

// Decodes the UTF-16 unit(s) at s[i]; a lone surrogate gives U+FFFD and *bad.
size_t DecodeUtf16(const char16_t* s, size_t n, size_t i, char32_t* cp, bool* bad) {
  const char32_t u = s[i];
  *bad = false;
  if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
    *cp = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    return 2;
  }
  if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
    *cp = kReplacement;
    *bad = true;
    return 1;
  }
  *cp = u;
  return 1;
}

size_t EncodeUtf16(char32_t cp, char16_t* out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  }
  out[0] = static_cast<char16_t>(cp);
  return 1;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool IsEightBitCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP;
}

// The arguments both Win32 conversions check first (ERROR_INVALID_PARAMETER when wrong).
bool ValidConversion(UINT codePage, const void* src, int srcLength, const void* dst,
                     int dstLength) {
  return (IsEightBitCodePage(codePage) || codePage == CP_UTF8) && src != nullptr &&
         srcLength != 0 && srcLength >= -1 && dstLength >= 0 && (dst != nullptr || dstLength == 0);
}

// The output of a Win32 conversion: counts every unit and writes what fits (a capacity of 0
// only counts); after the first unit that does not fit nothing more is written.
template <class Unit>
class Output {
 public:
  Output(Unit* dst, int capacity) : dst_(dst), capacity_(static_cast<size_t>(capacity)) {}
  // False when the count no longer fits the int a conversion returns.
  bool Put(const Unit* units, size_t k) {
    if (capacity_ != 0) {
      if (needed_ + k <= capacity_ && !overflow_) std::copy(units, units + k, dst_ + needed_);
      else overflow_ = true;
    }
    needed_ += k;
    return needed_ <= static_cast<size_t>(INT_MAX);
  }
  bool overflow() const { return overflow_; }
  int count() const { return static_cast<int>(needed_); }

 private:
  Unit* const dst_;
  const size_t capacity_;
  size_t needed_ = 0;
  bool overflow_ = false;
};

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst,
                        int dstLength) {
  if (!ValidConversion(codePage, src, srcLength, dst, dstLength)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD allowed = codePage == CP_UTF8
                            ? MB_ERR_INVALID_CHARS
                            : (MB_PRECOMPOSED | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if (codePage != CP_UTF8 && (flags & MB_COMPOSITE)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLength);
  const auto* s = reinterpret_cast<const unsigned char*>(src);

  // One pass counts (and writes what fits).
  Output<char16_t> out(dst, dstLength);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    bool bad;
    i += DecodeUtf8(s, n, i, &cp, &bad);
    if (bad && strict) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    char16_t units[2];
    if (!out.Put(units, EncodeUtf16(cp, units))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  if (out.overflow()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return out.count();
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst,
                        int dstLength, LPCSTR defaultChar, BOOL* usedDefault) {
  if (!ValidConversion(codePage, src, srcLength, dst, dstLength)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (codePage == CP_UTF8) {
    if (defaultChar != nullptr || usedDefault != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (flags & ~WC_ERR_INVALID_CHARS) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  } else if (flags & ~(WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS |
                       WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const size_t n =
      srcLength == -1 ? std::char_traits<char16_t>::length(src) + 1 : static_cast<size_t>(srcLength);
  const bool haveDefault = defaultChar != nullptr && defaultChar[0] != '\0';

  Output<char> out(dst, dstLength);
  bool replaced = false;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    bool bad;
    i += DecodeUtf16(src, n, i, &cp, &bad);
    if (bad && strict) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    char bytes[4];
    size_t k;
    if (bad && haveDefault) {
      bytes[0] = defaultChar[0];
      k = 1;
    } else {
      k = EncodeUtf8(cp, bytes);
    }
    replaced = replaced || bad;
    if (!out.Put(bytes, k)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  if (out.overflow()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (usedDefault != nullptr) *usedDefault = replaced ? TRUE : FALSE;
  return out.count();
}

std::u16string PalUtf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    bool bad;
    i += DecodeUtf8(s, utf8.size(), i, &cp, &bad);
    char16_t units[2];
    out.append(units, EncodeUtf16(cp, units));
  }
  return out;
}

std::string PalUtf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    char32_t cp;
    bool bad;
    i += DecodeUtf16(utf16.data(), utf16.size(), i, &cp, &bad);
    char bytes[4];
    out.append(bytes, EncodeUtf8(cp, bytes));
  }
  return out;
}

size_t PalStrLenW(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

bool PalStrCopyW(LPWSTR dst, size_t capacity, std::u16string_view src) {
  if (dst == nullptr || capacity == 0) return false;
  if (src.size() < capacity) {
    std::copy(src.begin(), src.end(), dst);
    dst[src.size()] = 0;
    return true;
  }
  size_t n = capacity - 1;
  // Do not keep the first half of a pair whose second half is cut off.
  if (n > 0 && IsHighSurrogate(src[n - 1]) && IsLowSurrogate(src[n])) --n;
  std::copy(src.begin(), src.begin() + n, dst);
  dst[n] = 0;
  return false;
}

bool PalStrCopyA(char* dst, size_t capacity, std::string_view src) {
  if (dst == nullptr || capacity == 0) return false;
  if (src.size() < capacity) {
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = 0;
    return true;
  }
  size_t n = capacity - 1;
  // Do not keep the head of a UTF-8 sequence whose tail is cut off: find the lead byte of
  // the last kept sequence and drop it when its length reaches past the cut.
  size_t lead = n;
  while (lead > 0 && n - lead < 3 &&
         (static_cast<unsigned char>(src[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(src[lead - 1]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xC0 && (lead - 1) + len > n) n = lead - 1;
  }
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return false;
}

namespace {

struct CaseFoldPair {
  char32_t from;
  char32_t to;
};
#include "pal/text_casefold.inc"

}  // namespace

char32_t PalCaseFoldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const auto* end = kCaseFold + sizeof(kCaseFold) / sizeof(kCaseFold[0]);
  const auto* it = std::lower_bound(
      kCaseFold, end, c, [](const CaseFoldPair& p, char32_t v) { return p.from < v; });
  return (it != end && it->from == c) ? it->to : c;
}

namespace {

// The next code point of s at *i, folded; a lone surrogate stays its unit value.
char32_t NextFolded(std::u16string_view s, size_t* i) {
  const char32_t u = s[*i];
  if (IsHighSurrogate(u) && *i + 1 < s.size() && IsLowSurrogate(s[*i + 1])) {
    const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[*i + 1] - 0xDC00);
    *i += 2;
    return PalCaseFoldCodePoint(cp);
  }
  *i += 1;
  if (IsHighSurrogate(u) || IsLowSurrogate(u)) return u;
  return PalCaseFoldCodePoint(u);
}

}  // namespace

std::u16string PalCaseFold(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = NextFolded(s, &i);
    char16_t units[2];
    out.append(units, EncodeUtf16(cp, units));
  }
  return out;
}

int PalCompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = NextFolded(a, &i);
    const char32_t y = NextFolded(b, &j);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}
