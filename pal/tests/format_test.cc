// The formatting engine: a golden table run through both format widths, width-specific
// character handling, cutting at the buffer, and the type safety of the front end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "pal/format.h"
#include "pal/text.h"

namespace {

using pal::FormatArg;

struct GoldenCase {
  const char* format;  // the same conversion text is run as a char16_t and as a char format
  std::vector<FormatArg> args;
  const char* expect;  // UTF-8
};

std::string RunWide(const GoldenCase& c) {
  const std::u16string f = PalUtf8ToUtf16(c.format);
  return PalUtf16ToUtf8(pal::VFormatString(f.c_str(), c.args));
}
std::string RunNarrow(const GoldenCase& c) { return pal::VFormatString(c.format, c.args); }

const char kLong[] = "abcdefghijklmnopqrstuvwxyz";
const char16_t kLongW[] = u"abcdefghijklmnopqrstuvwxyz";
const std::string kStd = "std";
const std::u16string kU16 = u"u16";

// Because every argument carries its type, a conversion prints the same text whichever
// width the format has: %s and %S differ only in what they expect, not in what they print.
const std::vector<GoldenCase>& Golden() {
  static const std::vector<GoldenCase> cases = {
      // Strings of both widths through %s, %S, %hs, %ls, %ws.
      {"[%s]", {u"wide"}, "[wide]"},
      {"[%s]", {"narrow"}, "[narrow]"},
      {"[%S]", {u"wide"}, "[wide]"},
      {"[%S]", {"narrow"}, "[narrow]"},
      {"[%hs|%ls|%ws]", {"h", u"l", u"w"}, "[h|l|w]"},
      {"[%S]", {u"Ä€😀"}, "[Ä€😀]"},
      {"[%S]", {"Ä€😀"}, "[Ä€😀]"},
      {"[%s|%s]", {kStd, kU16}, "[std|u16]"},
      {"[%s|%S]", {std::string_view("view"), std::u16string_view(u"wide view")},
       "[view|wide view]"},
      {"[%-18.18S]", {kLong}, "[abcdefghijklmnopqr]"},
      {"[%-18.18S]", {kLongW}, "[abcdefghijklmnopqr]"},
      {"[%-18.18S]", {"abc"}, "[abc               ]"},
      {"[%18.3s]", {u"abcdef"}, "[               abc]"},
      {"[%.*s]", {3, "abcdef"}, "[abc]"},
      {"[%05s]", {"ab"}, "[000ab]"},  // Windows pads strings with '0' too
      {"[%s]", {static_cast<const char*>(nullptr)}, "[(null)]"},
      {"[%S]", {static_cast<const char16_t*>(nullptr)}, "[(null)]"},
      {"[%.3s]", {static_cast<const char*>(nullptr)}, "[(nu]"},
      {"[%8s]", {static_cast<const char*>(nullptr)}, "[  (null)]"},
      // A precision never splits a character of the source.
      {"[%.1s]", {u"😀x"}, "[]"},
      {"[%.2s]", {u"😀x"}, "[😀]"},
      {"[%.1s]", {"é"}, "[]"},
      {"[%.2s]", {"éa"}, "[é]"},
      // Signed integers, flags and widths.
      {"%d|%i", {42, -42}, "42|-42"},
      {"%+03d", {5}, "+05"},
      {"%+03d", {-5}, "-05"},
      {"%+d|% d|% d", {0, 7, -7}, "+0| 7|-7"},
      {"[%5d|%-5d|%05d]", {42, 42, -42}, "[   42|42   |-0042]"},
      {"[%5.3d|%-6.4d]", {7, -7}, "[  007|-0007 ]"},
      {"[%05.3d]", {7}, "[  007]"},  // a precision turns the '0' flag off
      {"[%.0d|%.0x]", {0, 0}, "[|]"},
      {"[%*d]", {5, 42}, "[   42]"},
      {"[%*d]", {-5, 42}, "[42   ]"},
      {"[%-*.*d]", {6, 3, 9}, "[009   ]"},
      {"[%.*d]", {-1, 9}, "[9]"},  // a negative precision counts as none
      // Unsigned, hex and octal.
      {"%u|%x|%X|%o", {300u, 255u, 255u, 8u}, "300|ff|FF|10"},
      {"%.2x", {5}, "05"},
      {"%.2x", {0x1234}, "1234"},
      {"%#x|%#X|%#x|%#o|%#o", {255, 255, 0, 8, 0}, "0xff|0XFF|0|010|0"},
      {"[%#08x]", {255}, "[0x0000ff]"},
      {"%I64u", {UINT64_MAX}, "18446744073709551615"},
      {"%I64d", {INT64_MIN}, "-9223372036854775808"},
      {"%lld|%llu", {-1LL, 1ULL << 63}, "-1|9223372036854775808"},
      {"%I32d|%zu|%Iu", {-1, SIZE_MAX, SIZE_MAX},
       "-1|18446744073709551615|18446744073709551615"},
      // Negative integers through unsigned conversions are cut to the conversion's width.
      {"%x|%X", {-1, -1}, "ffffffff|FFFFFFFF"},
      {"%hx|%hhx", {-1, -1}, "ffff|ff"},
      {"%llx|%I64X", {-1, -1}, "ffffffffffffffff|FFFFFFFFFFFFFFFF"},
      {"%x", {static_cast<int64_t>(-1)}, "ffffffff"},
      {"%x", {static_cast<int16_t>(-2)}, "fffffffe"},
      {"%u|%hu|%lu", {-1, -1, -1}, "4294967295|65535|4294967295"},
      {"%I64u", {-1}, "18446744073709551615"},
      {"%d", {0x100000001LL}, "1"},  // %d takes 32 bits, as on Windows
      {"%ld", {0x100000002LL}, "2"},  // long is 32 bits on Windows
      {"%hd|%hhd", {40000, 200}, "-25536|-56"},
      {"%d", {4294967295u}, "-1"},
      {"%lld", {4294967295u}, "4294967295"},  // unsigned values are not sign-extended
      {"%d|%d", {true, 'A'}, "1|65"},
      // Characters of the format's own width.
      {"[%c%c]", {'o', 'k'}, "[ok]"},
      {"[%3c|%-3c]", {'x', 'y'}, "[  x|y  ]"},
      // Pointers: all hex digits in upper case.
      {"%p", {reinterpret_cast<void*>(0x12FF7C)}, "000000000012FF7C"},
      {"%p", {nullptr}, "0000000000000000"},
      {"%p", {reinterpret_cast<const int*>(UINTPTR_MAX)}, "FFFFFFFFFFFFFFFF"},
      {"[%20p]", {reinterpret_cast<void*>(0xABC)}, "[    0000000000000ABC]"},
      {"[%-18p]", {reinterpret_cast<void*>(0xABC)}, "[0000000000000ABC  ]"},
      // Floating point.
      {"%f|%.2f|%.0f", {1.5, 3.14159, 2.5}, "1.500000|3.14|2"},
      {"%e|%E", {12345.678, 12345.678}, "1.234568e+04|1.234568E+04"},
      {"%g|%G|%g", {100000.0, 0.00001, 1e20}, "100000|1E-05|1e+20"},
      {"[%08.3f|%-8.1f|%+.1f]", {-3.14159, 2.5, 2.0}, "[-003.142|2.5     |+2.0]"},
      {"[%010.2e]", {1234.5}, "[001.23e+03]"},
      {"[%5f]", {static_cast<float>(0.5)}, "[0.500000]"},
      {"[%#.0f]", {3.0}, "[3.]"},
      {"%f", {7}, "7.000000"},  // an integer given to %f converts its value
      // Percent signs and literal text.
      {"100%% sure", {}, "100% sure"},
      {"%5%", {}, "%"},
      {"Ä€😀 %d", {1}, "Ä€😀 1"},
      // Mismatches never read garbage.
      {"[%d]", {"text"}, "[text]"},
      {"[%x]", {u"wide"}, "[wide]"},
      {"[%s]", {42}, "[42]"},
      {"[%s]", {-42LL}, "[-42]"},
      {"[%s]", {4000000000u}, "[4000000000]"},
      {"[%s]", {2.5}, "[2.5]"},
      {"[%s]", {reinterpret_cast<void*>(0x10)}, "[0000000000000010]"},
      {"[%s]", {nullptr}, "[(null)]"},
      {"[%d]", {9.99}, "[9]"},
      {"[%d %d]", {1}, "[1 %d]"},
      {"[%s %-5.2s]", {}, "[%s %-5.2s]"},
      {"[%*d]", {}, "[%*d]"},
      {"[%y|%n]", {1, 2}, "[%y|%n]"},
      {"end %", {1}, "end %"},
      {"end %-5", {1}, "end %-5"},
      {"[%d]", {1, 2, 3}, "[1]"},  // surplus arguments are ignored
  };
  return cases;
}

TEST(FormatGolden, WideFormats) {
  for (const GoldenCase& c : Golden()) {
    EXPECT_EQ(RunWide(c), c.expect) << "format " << c.format;
  }
}

TEST(FormatGolden, NarrowFormats) {
  for (const GoldenCase& c : Golden()) {
    EXPECT_EQ(RunNarrow(c), c.expect) << "format " << c.format;
  }
}

TEST(FormatGolden, BufferAndStringFormsAgree) {
  for (const GoldenCase& c : Golden()) {
    char16_t wide[256];
    const std::u16string f = PalUtf8ToUtf16(c.format);
    const pal::FormatResult r = pal::VFormat(wide, 256, f.c_str(), c.args);
    EXPECT_FALSE(r.truncated) << c.format;
    EXPECT_EQ(std::u16string(wide, r.length), pal::VFormatString(f.c_str(), c.args)) << c.format;
    EXPECT_EQ(wide[r.length], 0);
    char narrow[256];
    const pal::FormatResult n = pal::VFormat(narrow, 256, c.format, c.args);
    EXPECT_FALSE(n.truncated) << c.format;
    EXPECT_EQ(std::string(narrow, n.length), c.expect) << c.format;
  }
}

// %c is a character of the format's own width, %C one of the other width; h and l/w force
// narrow and wide. A narrow character is one byte, a wide one a UTF-16 unit.
TEST(FormatCharacters, WidthFollowsTheConversion) {
  EXPECT_EQ(pal::FormatString(u"%c", u'é'), u"é");
  EXPECT_EQ(pal::FormatString(u"%lc|%wc", u'€', u'€'), u"€|€");
  EXPECT_EQ(pal::FormatString(u"%C|%hc", 'a', 'b'), u"a|b");
  EXPECT_EQ(pal::FormatString(u"%C", 0xE9), u"\uFFFD");  // a lone byte >= 0x80 is no UTF-8
  EXPECT_EQ(pal::FormatString(u"%c", 0x1F600), u"\xF600");  // cut to one unit
  EXPECT_EQ(pal::FormatString("%C", u'€'), "€");            // UTF-8 in a narrow format
  EXPECT_EQ(pal::FormatString("%lc", 0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(pal::FormatString("%c", 0x141), "A");           // cut to one byte
  EXPECT_EQ(pal::FormatString("%c", 0xE9), std::string("\xE9"));  // the byte, as written
  char buf[8];
  const pal::FormatResult r = pal::Format(buf, 8, "a%cb", 0);
  EXPECT_EQ(r.length, 3u);  // %c of 0 writes a zero character, as Windows does
  EXPECT_EQ(std::string(buf, 3), std::string("a\0b", 3));
}

TEST(FormatStrings, IllFormedTextConvertsToReplacement) {
  EXPECT_EQ(pal::FormatString(u"[%S]", "a\xFF" "b"), u"[a\uFFFDb]");
  EXPECT_EQ(pal::FormatString("[%S]", u"a\xD800" u"b"), "[a\xEF\xBF\xBD" "b]");
  // Same width: copied as given.
  EXPECT_EQ(pal::FormatString("[%s]", "a\xFF"), "[a\xFF]");
}

TEST(FormatStrings, PrecisionReadsNoFurtherThanItAllows) {
  // Fixed-size fields without a terminator are printed with "%.*s"; AddressSanitizer
  // catches any read past the field.
  auto* field = new char[4]{'a', 'b', 'c', 'd'};
  EXPECT_EQ(pal::FormatString("[%.*s]", 4, field), "[abcd]");
  EXPECT_EQ(pal::FormatString(u"[%.*S]", 4, field), u"[abcd]");
  delete[] field;
  auto* wfield = new char16_t[3]{u'x', u'y', u'z'};
  EXPECT_EQ(pal::FormatString("[%.3S]", wfield), "[xyz]");
  delete[] wfield;
}

struct CutCase {
  const char* name;
  size_t capacity;
  const char16_t* format;
  const char16_t* arg;
  const char16_t* expect;
  bool truncated;
};

TEST(FormatCut, WideBuffer) {
  const CutCase cases[] = {
      {"fits exactly", 6, u"%s", u"hello", u"hello", false},
      {"one short", 5, u"%s", u"hello", u"hell", true},
      {"only the terminator", 1, u"%s", u"hello", u"", true},
      {"empty output", 1, u"%s", u"", u"", false},
      {"pair not split", 3, u"a%s", u"\U0001F600", u"a", true},
      {"pair fits", 4, u"a%s", u"\U0001F600", u"a\U0001F600", false},
      {"literal pair not split", 3, u"a\U0001F600", u"", u"a", true},
      {"padding cut", 4, u"%10s", u"x", u"   ", true},
  };
  for (const CutCase& c : cases) {
    char16_t buf[32];
    std::fill(std::begin(buf), std::end(buf), u'#');
    const pal::FormatResult r = pal::Format(buf, c.capacity, c.format, c.arg);
    EXPECT_EQ(std::u16string(buf, r.length), c.expect) << c.name;
    EXPECT_EQ(buf[r.length], 0) << c.name;
    EXPECT_EQ(r.truncated, c.truncated) << c.name;
    EXPECT_EQ(buf[c.capacity], u'#') << c.name;  // nothing written past the buffer
  }
}

TEST(FormatCut, NarrowBufferKeepsWholeUtf8Sequences) {
  char buf[8];
  pal::FormatResult r = pal::Format(buf, 3, "%s", "a\xC3\xA9");  // "aé" needs 4
  EXPECT_EQ(std::string(buf), "a");
  EXPECT_TRUE(r.truncated);
  r = pal::Format(buf, 4, "%S", u"a€");  // "a" + 3 bytes needs 5
  EXPECT_EQ(std::string(buf), "a");
  EXPECT_TRUE(r.truncated);
  r = pal::Format(buf, 5, "%S", u"a€");
  EXPECT_EQ(std::string(buf), "a€");
  EXPECT_FALSE(r.truncated);
}

TEST(FormatCut, LogLineOf4096CharactersKeeps4095) {
  const std::string narrow(5000, 'n');
  const std::u16string wide(5000, u'w');
  std::vector<char16_t> buf(4096 + 1, u'#');
  pal::FormatResult r = pal::Format(buf.data(), 4096, u"%S", narrow.c_str());
  EXPECT_EQ(r.length, 4095u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(buf[4095], 0);
  EXPECT_EQ(buf[4096], u'#');
  EXPECT_EQ(std::u16string(buf.data(), 4095), std::u16string(4095, u'n'));
  r = pal::Format(buf.data(), 4096, u"%s", wide.c_str());
  EXPECT_EQ(r.length, 4095u);
  EXPECT_TRUE(r.truncated);
  // A long result in the string form is not cut.
  EXPECT_EQ(pal::FormatString(u"%s%S", wide, narrow).size(), 10000u);
  // Width alone can overflow the buffer.
  r = pal::Format(buf.data(), 4096, u"%5000d", 1);
  EXPECT_EQ(r.length, 4095u);
  EXPECT_TRUE(r.truncated);
}

TEST(FormatCut, NullOrEmptyBuffer) {
  EXPECT_TRUE(pal::VFormat(static_cast<char16_t*>(nullptr), 10, u"x", {}).truncated);
  char c = '#';
  EXPECT_TRUE(pal::VFormat(&c, 0, "x", {}).truncated);
  EXPECT_EQ(c, '#');
  char16_t w[4];
  EXPECT_EQ(pal::VFormat(w, 4, static_cast<const char16_t*>(nullptr), {}).length, 0u);
  EXPECT_EQ(w[0], 0);
}

// Types printf cannot take do not compile; wchar_t never enters.
static_assert(!std::is_constructible_v<FormatArg, const wchar_t*>);
static_assert(!std::is_constructible_v<FormatArg, wchar_t>);
static_assert(!std::is_constructible_v<FormatArg, std::vector<int>>);
static_assert(std::is_constructible_v<FormatArg, const char16_t*>);
static_assert(std::is_constructible_v<FormatArg, uint64_t>);

enum class Color : uint8_t { kRed = 3 };
TEST(FormatArgs, EnumsAndSizes) {
  EXPECT_EQ(pal::FormatString("%u", Color::kRed), "3");
  EXPECT_EQ(FormatArg(static_cast<int16_t>(-1)).size(), 2);
  EXPECT_EQ(FormatArg(-1LL).type(), FormatArg::Type::kSigned);
  EXPECT_EQ(FormatArg("abc").NarrowSize(), 3u);
  EXPECT_EQ(FormatArg("abc").NarrowSizeUpTo(2), 2u);
  EXPECT_EQ(FormatArg(u"abc").WideSize(), 3u);
}

}  // namespace
