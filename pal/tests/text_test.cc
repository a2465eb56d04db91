// UTF-8 <-> UTF-16 conversions with Windows behaviour, the copy helpers and case folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "pal/errors.h"
#include "pal/text.h"

namespace {

// Runs the Win32-style conversion calls and the Pal helpers over literal inputs with known
// outputs, so both must give the same text for the same data. ToWide and ToUtf8 wrap the
// size-then-fill pair of calls, and the table tests and the round trip go through them. Failure
// paths are checked by return value plus last error, which is why tests that read the error set it
// first. The copy and case-fold tests stand apart from the conversions, though the fold table is
// written in UTF-8 and converted by PalU16. The process locale is changed by one test, which puts
// it back.
constexpr char16_t R = 0xFFFD;

// Asks for the size with a null buffer, then converts into a string of exactly that size. The
// length is passed explicitly, so embedded zeros are converted too. A return of 0 becomes
// "<fail>", which is also what empty input would give, since a zero length is an error.
std::u16string ToWide(const std::string& bytes, DWORD flags = 0, UINT cp = CP_UTF8) {
  const int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
  if (n == 0) return u"<fail>";
  // The filler shows up in the caller's comparison if the second call leaves a unit unwritten.
  std::u16string out(static_cast<size_t>(n), u'#');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()),
                                out.data(), n),
            n);
  return out;
}

// Mirror of ToWide with the code page fixed. The last two arguments must stay null, because
// CP_UTF8 rejects a default character and a used flag.
std::string ToUtf8(const std::u16string& units, DWORD flags = 0) {
  const int n = WideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n == 0) return "<fail>";
  std::string out(static_cast<size_t>(n), '#');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, units.data(), static_cast<int>(units.size()),
                                out.data(), n, nullptr, nullptr),
            n);
  return out;
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::u16string expect;  // without MB_ERR_INVALID_CHARS
  // Selects the strict-mode outcome: the full size if true, otherwise 0 with
  // ERROR_NO_UNICODE_TRANSLATION.
  bool wellFormed;
};

// Each maximal prefix of a valid sequence, and each byte that cannot start one, becomes one
// U+FFFD.
TEST(TextUtf8ToUtf16, Table) {
  // E2 82 is a valid start of a three-byte sequence, so it yields one R. E0 must be followed by
  // A0..BF, so in E0 80 AF the lead stands alone and the two continuations cannot start anything:
  // three R. Literals such as "\x80" "b" are split because a hex escape would otherwise swallow
  // the following b.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc", true},
      {"two bytes", "\xC3\x84", u"Ä", true},
      {"three bytes", "\xE2\x82\xAC", u"€", true},
      {"four bytes make a pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"stray continuation", "a\x80" "b", {u'a', R, u'b'}, false},
      {"invalid byte", "\xFF", {R}, false},
      {"overlong two bytes", "\xC0\xAF", {R, R}, false},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}, false},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
      {"truncated three", "\xE2\x82", {R}, false},
      {"truncated then ascii", "\xE2\x82" "A", {R, u'A'}, false},
      {"truncated four", "\xF0\x9F\x98", {R}, false},
      {"lead then lead", "\xC3\xC3\x84", {R, u'Ä'}, false},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(ToWide(c.bytes), c.expect) << c.name;
    EXPECT_EQ(PalUtf8ToUtf16(c.bytes), c.expect) << c.name;
    // Clears the error of the previous row, so that a stale value cannot satisfy the check below.
    SetLastError(0);
    // With no buffer this is only a size query, yet malformed input must already be rejected here.
    const int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                           static_cast<int>(c.bytes.size()), nullptr, 0);
    if (c.wellFormed) {
      EXPECT_EQ(strict, static_cast<int>(c.expect.size())) << c.name;
    } else {
      EXPECT_EQ(strict, 0) << c.name;
      EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
    }
  }
}

struct Utf16Case {
  const char* name;
  std::u16string units;
  std::string expect;
  bool wellFormed;
};

// A surrogate without its partner becomes EF BF BD, the UTF-8 form of U+FFFD. The reversed pair
// holds two such units and so gives six bytes.
TEST(TextUtf16ToUtf8, Table) {
  const Utf16Case cases[] = {
      {"ascii", u"abc", "abc", true},
      {"bmp", u"Ä€", "\xC3\x84\xE2\x82\xAC", true},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"lone high", {u'a', 0xD83D, u'b'}, "a\xEF\xBF\xBD" "b", false},
      {"lone low", {0xDE00}, "\xEF\xBF\xBD", false},
      {"high at the end", {u'a', 0xD83D}, "a\xEF\xBF\xBD", false},
      {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const Utf16Case& c : cases) {
    EXPECT_EQ(ToUtf8(c.units), c.expect) << c.name;
    EXPECT_EQ(PalUtf16ToUtf8(c.units), c.expect) << c.name;
    SetLastError(0);
    const int strict = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.units.data(),
                                           static_cast<int>(c.units.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (c.wellFormed) {
      EXPECT_EQ(strict, static_cast<int>(c.expect.size())) << c.name;
    } else {
      EXPECT_EQ(strict, 0) << c.name;
      EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
    }
  }
}

TEST(TextConversion, EveryCodePointRoundTripsExactly) {
  std::u16string all;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are not encodable on their own, and a single one would make the strict conversion
    // of the whole string fail.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    if (cp >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits 0x200
      // give 0xDE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      all.push_back(static_cast<char16_t>(cp));
    }
  }
  // One call converts 2,160,640 units into 4,382,592 bytes, both well within int. The strict flags
  // make any rejected code point fail the call instead of turning into U+FFFD.
  const std::string utf8 = ToUtf8(all, WC_ERR_INVALID_CHARS);
  EXPECT_EQ(ToWide(utf8, MB_ERR_INVALID_CHARS), all);
  EXPECT_EQ(PalUtf8ToUtf16(PalUtf16ToUtf8(all)), all);
}

TEST(TextConversion, ZeroTerminatedSourceCountsTheZero) {
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  char16_t w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 4), 4);
  EXPECT_EQ(std::u16string(w), u"abc");
  // Three bytes for the euro sign plus the terminator. The buffer of exactly 4 below must
  // therefore be enough.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"€", -1, nullptr, 0, nullptr, nullptr), 4);
  char a[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"€", -1, a, 4, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(a), "€");
}

TEST(TextConversion, ShortBufferFailsWithInsufficientBuffer) {
  char16_t w[4] = {u'#', u'#', u'#', u'#'};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", 4, w, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The element past the stated size of 3 must stay untouched, even though the array has room for
  // it.
  EXPECT_EQ(w[3], u'#');
  // A pair is never split across the end of the buffer.
  std::fill(std::begin(w), std::end(w), u'#');
  SetLastError(0);
  // The input needs three units: one for the letter, two for the pair. With room for two, the high
  // half must not be left in w[1].
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, w, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(w[1], u'#');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, w, 3), 3);

  char a[4] = {'#', '#', '#', '#'};
  SetLastError(0);
  // Needs 1 + 3 bytes. With room for 3, no part of the euro sign may be written after the letter.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a€", 2, a, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(a[1], '#');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a€", 2, a, 4, nullptr, nullptr), 4);
}

// Each call fails, returns 0 and sets the error.
TEST(TextConversion, BadArgumentsAndFlags) {
  char16_t w[8];
  char a[8];
  BOOL used = FALSE;
  // Returns the result together with the error it left, read straight after the call. Both lambdas
  // run while the table below is being built, so the loop only compares stored pairs.
  const auto mb = [&](UINT cp, DWORD flags, LPCSTR src, int len, LPWSTR dst, int cap) {
    SetLastError(0);
    const int r = MultiByteToWideChar(cp, flags, src, len, dst, cap);
    return std::make_pair(r, GetLastError());
  };
  const auto wc = [&](UINT cp, DWORD flags, LPCWSTR src, int len, LPSTR dst, int cap,
                      LPCSTR def, BOOL* usedDefault) {
    SetLastError(0);
    const int r = WideCharToMultiByte(cp, flags, src, len, dst, cap, def, usedDefault);
    return std::make_pair(r, GetLastError());
  };
  struct Case {
    const char* name;
    std::pair<int, DWORD> got;
    DWORD error;
  };
  const Case cases[] = {
      {"null source", mb(CP_UTF8, 0, nullptr, 3, w, 8), ERROR_INVALID_PARAMETER},
      {"zero length", mb(CP_UTF8, 0, "abc", 0, w, 8), ERROR_INVALID_PARAMETER},
      {"negative length", mb(CP_UTF8, 0, "abc", -2, w, 8), ERROR_INVALID_PARAMETER},
      {"null buffer with a size", mb(CP_UTF8, 0, "abc", 3, nullptr, 8), ERROR_INVALID_PARAMETER},
      {"negative size", mb(CP_UTF8, 0, "abc", 3, w, -1), ERROR_INVALID_PARAMETER},
      {"unknown code page", mb(1252, 0, "abc", 3, w, 8), ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no MB_PRECOMPOSED", mb(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 8),
       ERROR_INVALID_FLAGS},
      {"MB_COMPOSITE", mb(CP_ACP, MB_COMPOSITE, "abc", 3, w, 8), ERROR_NOT_SUPPORTED},
      {"wide null source", wc(CP_UTF8, 0, nullptr, 3, a, 8, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
      {"wide zero length", wc(CP_UTF8, 0, u"abc", 0, a, 8, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no default char", wc(CP_UTF8, 0, u"abc", 3, a, 8, "?", nullptr),
       ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no used flag", wc(CP_UTF8, 0, u"abc", 3, a, 8, nullptr, &used),
       ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no WC_NO_BEST_FIT_CHARS",
       wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"abc", 3, a, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, 0) << c.name;
    EXPECT_EQ(c.got.second, c.error) << c.name;
  }
}

TEST(TextConversion, EightBitCodePagesAreUtf8) {
  // CP_ACP accepts MB_PRECOMPOSED, which CP_UTF8 refuses with ERROR_INVALID_FLAGS.
  EXPECT_EQ(ToWide("\xC3\x84", MB_PRECOMPOSED, CP_ACP), u"Ä");
  EXPECT_EQ(ToWide("\xC3\x84", 0, CP_OEMCP), u"Ä");
  // The default character replaces a lone surrogate and its use is reported.
  char a[8] = {};
  BOOL used = FALSE;
  const char16_t bad[] = {u'x', 0xD800, u'y'};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, bad, 3, a, 8, "?", &used), 3);
  EXPECT_EQ(std::string(a, 3), "x?y");
  EXPECT_TRUE(used);
  // The flag is still TRUE from the call before, so this also proves that a conversion without
  // replacement writes FALSE.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"Ä", 1, a, 8, "?", &used), 2);
  EXPECT_FALSE(used);
}

TEST(TextConversion, SuccessLeavesTheLastErrorAlone) {
  SetLastError(1234);
  char16_t w[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, w, 8), 2);
  char a[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", 2, a, 8, nullptr, nullptr), 2);
  // One read covers both calls: had either cleared or set the error, 1234 would be gone.
  EXPECT_EQ(GetLastError(), 1234u);
}

// Sizes include the terminator, and the result is true only if the whole source fitted. A cut copy
// is still terminated when the size is at least 1.
TEST(TextCopy, CutsOnCharacterBoundaries) {
  char16_t w[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_TRUE(PalStrCopyW(w, 4, u"abc"));
  EXPECT_EQ(std::u16string(w), u"abc");
  EXPECT_FALSE(PalStrCopyW(w, 3, u"abc"));
  EXPECT_EQ(std::u16string(w), u"ab");
  EXPECT_FALSE(PalStrCopyW(w, 3, u"a\U0001F600"));  // the pair does not fit: keep "a"
  EXPECT_EQ(std::u16string(w), u"a");
  EXPECT_FALSE(PalStrCopyW(w, 0, u"a"));
  // Size 1 has room for the terminator alone, so the copy fails but leaves an empty string.
  EXPECT_FALSE(PalStrCopyW(w, 1, u"a"));
  EXPECT_EQ(w[0], 0);

  char a[5];
  // Size 3 leaves two bytes for text: the letter fits, the three-byte sequence after it does not.
  EXPECT_FALSE(PalStrCopyA(a, 3, "a\xE2\x82\xAC"));  // "a€": keep "a"
  EXPECT_EQ(std::string(a), "a");
  EXPECT_FALSE(PalStrCopyA(a, 5, "\xF0\x9F\x98\x80z"));  // the 4-byte sequence fits
  EXPECT_EQ(std::string(a), "\xF0\x9F\x98\x80");
  // Only three bytes remain beside the terminator, so the four-byte sequence is dropped whole and
  // nothing is left.
  EXPECT_FALSE(PalStrCopyA(a, 4, "\xF0\x9F\x98\x80z"));
  EXPECT_EQ(std::string(a), "");
  EXPECT_TRUE(PalStrCopyA(a, 5, "abcd"));
  EXPECT_EQ(PalStrLenW(u"abc"), 3u);
  EXPECT_EQ(PalStrLenW(nullptr), 0u);
}

struct FoldCase {
  const char* a;  // UTF-8
  const char* b;
  bool equal;
};

TEST(TextCaseFold, Table) {
  const FoldCase cases[] = {
      {"ABC", "abc", true},
      {"Software\\Verdanto", "SOFTWARE\\verdanto", true},
      {"Ä", "ä", true},
      {"ÖL", "öl", true},
      {"ÀÉÎÕÜ", "àéîõü", true},
      {"Ä", "A", false},
      // ß folds one-to-one: equal to capital sharp s, never to "ss", so names keep length.
      {"ß", "ẞ", true},
      {"straße", "STRAẞE", true},
      {"straße", "strasse", false},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"Σ", "ς", true},
      {"σ", "ς", true},
      {"ДЕВАЙС", "девайс", true},
      // Supplementary plane: Deseret capital and small long I.
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},
      {"x\xF0\x90\x90\x80y", "X\xF0\x90\x90\xA8Y", true},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\x81", false},
      {"ǅ", "ǆ", true},
      {"K", "k", true},  // KELVIN SIGN
      {"", "", true},
      {"a", "", false},
  };
  for (const FoldCase& c : cases) {
    const std::u16string a = PalU16(c.a), b = PalU16(c.b);
    EXPECT_EQ(PalEqualNoCase(a, b), c.equal) << c.a << " vs " << c.b;
    // Comparing folded strings must agree with PalEqualNoCase, so that either can be used to match
    // names.
    EXPECT_EQ(PalCaseFold(a) == PalCaseFold(b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the exact value, not just the sign; equal strings give 0
    // both ways.
    EXPECT_EQ(PalCompareNoCase(a, b), -PalCompareNoCase(b, a)) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(PalCaseFold(u"ÄÖÜ Straße ẞ"), u"äöü straße ß");
}

TEST(TextCaseFold, OrderIsConsistent) {
  // Unfolded, u'a' (0x61) would sort after u'B' (0x42), so this holds only if case is folded
  // before ordering.
  EXPECT_LT(PalCompareNoCase(u"a", u"B"), 0);
  EXPECT_GT(PalCompareNoCase(u"b", u"A"), 0);
  EXPECT_LT(PalCompareNoCase(u"abc", u"ABCD"), 0);
  // The pair starts with 0xD83D, which is below 0xFFFF, so a unit-by-unit comparison would give
  // the opposite order.
  EXPECT_GT(PalCompareNoCase(u"\U0001F600", u"\uFFFF"), 0);  // by code point, not unit
  // An unpaired surrogate must pass through folding unchanged and compare equal to itself.
  const char16_t lone[] = {u'a', 0xD800};
  EXPECT_EQ(PalCompareNoCase(std::u16string_view(lone, 2), std::u16string_view(lone, 2)), 0);
  EXPECT_EQ(PalCaseFold(std::u16string_view(lone, 2)), std::u16string(lone, 2));
}

// Folding a folded code point must change nothing, or equal names could fold differently. Neither
// may folding cross 0x10000, since that would change the number of UTF-16 units. ASSERT stops at
// the first bad code point instead of reporting up to a million.
TEST(TextCaseFold, StableOverTheWholeCodeSpace) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    const char32_t f = PalCaseFoldCodePoint(c);
    ASSERT_EQ(PalCaseFoldCodePoint(f), f) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(c >= 0x10000, f >= 0x10000) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TextCaseFold, IndependentOfTheProcessLocale) {
  // Copied into a string because the buffer setlocale returns may be overwritten by the next call
  // to it.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  EXPECT_TRUE(PalEqualNoCase(u"ÄΣ", u"äς"));
  // The check above is an EXPECT, so a failure still reaches this line and later tests get their
  // locale back.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
