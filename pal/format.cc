// The printf-style engine behind pal::Format, for char16_t and char formats.
//
// Conversions keep their Windows meaning. Every argument arrives with its type, so the
// engine never reads what was not passed:
//  - an integer conversion takes the integer at the conversion's width (h 16, hh 8, none and
//    l 32, ll/I64/j/L 64, I/z/t pointer width; I32 32 bits), sign- or zero-extending from the
//    argument's own type first, as the Windows x64 calling convention leaves it;
//  - a floating conversion given an integer converts its value; an integer conversion given a
//    double takes its integer part (saturated);
//  - a string given where the other width is expected is converted (UTF-8 <-> UTF-16, with
//    U+FFFD for ill-formed input); a string given to a numeric conversion is printed as a
//    string, and a number given to %s is printed in its natural form;
//  - a conversion without an argument, an unknown conversion and %n are copied as written.
// Output is cut at the buffer (never inside a surrogate pair or a UTF-8 sequence) and the
// result says so.
#include "pal/format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pal/text.h"

namespace pal {
namespace {

// Where the output goes: a caller buffer (cut, always terminated) or a growing string.
template <class Char>
class Sink {
 public:
  Sink(Char* out, size_t capacity)
      : out_(out), limit_(capacity ? capacity - 1 : 0), full_(capacity == 0) {}
  explicit Sink(std::basic_string<Char>* str) : str_(str) {}

  bool full() const { return full_; }
  size_t length() const { return str_ ? str_->size() : length_; }

  // Writes n units that belong together (one character); nothing once the output is full.
  void Put(const Char* p, size_t n) {
    if (full_) return;
    if (str_) {
      str_->append(p, n);
      return;
    }
    if (length_ + n > limit_) {
      full_ = true;
      return;
    }
    std::copy(p, p + n, out_ + length_);
    length_ += n;
  }
  void PutUnit(Char c) { Put(&c, 1); }
  void Fill(Char c, size_t n) {
    if (str_) {
      if (!full_) str_->append(n, c);
      return;
    }
    for (size_t i = 0; i < n && !full_; ++i) Put(&c, 1);
  }

 private:
  Char* out_ = nullptr;
  size_t limit_ = 0;
  size_t length_ = 0;
  bool full_ = false;
  std::basic_string<Char>* str_ = nullptr;
};

// Length of the character that starts at p[0] (n units available): a surrogate pair or a UTF-8
// lead byte with its continuation bytes; 1 for anything else.
size_t PieceLength(const char16_t* p, size_t n) {
  if (n >= 2 && p[0] >= 0xD800 && p[0] < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) return 2;
  return 1;
}
size_t PieceLength(const char* p, size_t n) {
  const auto c = static_cast<unsigned char>(p[0]);
  const size_t want = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  size_t k = 1;
  while (k < want && k < n && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k;
  return k;
}

// A precision cut at n units: drops a character whose tail lies beyond the cut (the first
// half of a surrogate pair, the head of a UTF-8 sequence), reading nothing past n.
size_t TrimCut(const char16_t* p, size_t n) {
  return (n > 0 && p[n - 1] >= 0xD800 && p[n - 1] < 0xDC00) ? n - 1 : n;
}
size_t TrimCut(const char* p, size_t n) {
  size_t lead = n;
  while (lead > 0 && n - lead < 3 && (static_cast<unsigned char>(p[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return n;
  const auto c = static_cast<unsigned char>(p[lead - 1]);
  const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return (c >= 0xC0 && lead - 1 + want > n) ? lead - 1 : n;
}

enum class Size { kNone, kH, kHH, kL, kLL, kPtr, kI32, kW };

struct Conversion {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;
  size_t width = 0;
  long long precision = -1;  // -1: none
  Size size = Size::kNone;
  char conv = 0;
};

int IntegerBits(Size size) {
  switch (size) {
    case Size::kH: return 16;
    case Size::kHH: return 8;
    case Size::kLL: return 64;
    case Size::kPtr: return static_cast<int>(sizeof(void*) * 8);
    default: return 32;  // none, l (32-bit on Windows), I32, w
  }
}

// The argument as a 64-bit pattern: signed values sign-extended, doubles truncated toward
// zero (saturated), pointers and string data by address.
uint64_t Raw(const FormatArg& a) {
  switch (a.type()) {
    case FormatArg::Type::kSigned: return static_cast<uint64_t>(a.AsSigned());
    case FormatArg::Type::kUnsigned: return a.AsUnsigned();
    case FormatArg::Type::kDouble: {
      const double d = a.AsDouble();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return static_cast<uint64_t>(INT64_MAX);
      if (d <= -9223372036854775808.0) return static_cast<uint64_t>(INT64_MIN);
      return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    case FormatArg::Type::kPointer: return reinterpret_cast<uintptr_t>(a.AsPointer());
    case FormatArg::Type::kNarrow: return reinterpret_cast<uintptr_t>(a.NarrowData());
    case FormatArg::Type::kWide: return reinterpret_cast<uintptr_t>(a.WideData());
  }
  return 0;
}

bool IsString(const FormatArg& a) {
  return a.type() == FormatArg::Type::kNarrow || a.type() == FormatArg::Type::kWide;
}

template <class Char>
class Engine {
 public:
  explicit Engine(Sink<Char>& sink) : sink_(sink) {}

  void Run(const Char* f, std::span<const FormatArg> args) {
    if (f == nullptr) return;
    size_t next = 0;
    while (*f && !sink_.full()) {
      if (*f != '%') {
        size_t n = 0;
        while (f[n] && f[n] != '%' && n < 4) ++n;
        const size_t piece = PieceLength(f, n);
        sink_.Put(f, piece);
        f += piece;
        continue;
      }
      const Char* start = f++;
      Conversion conv;
      bool missing = false;
      for (;; ++f) {
        if (*f == '-') conv.left = true;
        else if (*f == '+') conv.plus = true;
        else if (*f == ' ') conv.space = true;
        else if (*f == '0') conv.zero = true;
        else if (*f == '#') conv.alt = true;
        else break;
      }
      if (*f == '*') {
        ++f;
        if (next < args.size()) {
          const long long w = StarValue(args[next++]);
          if (w < 0) {
            conv.left = true;
            conv.width = static_cast<size_t>(-w);
          } else {
            conv.width = static_cast<size_t>(w);
          }
        } else {
          missing = true;
        }
      } else {
        conv.width = static_cast<size_t>(Number(&f));
      }
      if (*f == '.') {
        ++f;
        if (*f == '*') {
          ++f;
          if (next < args.size()) {
            const long long p = StarValue(args[next++]);
            conv.precision = p < 0 ? -1 : p;
          } else {
            missing = true;
          }
        } else {
          conv.precision = Number(&f);
        }
      }
      ParseSize(&f, &conv);
      if (*f == 0) {  // the format ends inside a conversion: copy what there is
        CopyVerbatim(start, f);
        break;
      }
      conv.conv = static_cast<char>(*f < 0x80 ? *f : '?');
      const Char* end = ++f;
      if (conv.conv == '%') {
        sink_.PutUnit('%');
        continue;
      }
      if (!IsKnown(conv.conv) || missing || next >= args.size()) {
        CopyVerbatim(start, end);
        continue;
      }
      Convert(conv, args[next++]);
    }
  }

 private:
  static bool IsKnown(char c) {
    return std::strchr("diuxXocCsSpeEfFgGaA", c) != nullptr && c != 0;
  }

  // Width and precision given by "*" are int arguments.
  static long long StarValue(const FormatArg& a) {
    if (a.type() == FormatArg::Type::kDouble) return static_cast<long long>(Raw(a));
    if (IsString(a) || a.type() == FormatArg::Type::kPointer) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(Raw(a)));
  }

  static long long Number(const Char** f) {
    long long v = 0;
    while (**f >= '0' && **f <= '9') {
      v = std::min<long long>(v * 10 + (**f - '0'), INT_MAX);
      ++*f;
    }
    return v;
  }

  static void ParseSize(const Char** f, Conversion* conv) {
    const Char* p = *f;
    switch (*p) {
      case 'h':
        if (p[1] == 'h') { conv->size = Size::kHH; p += 2; }
        else { conv->size = Size::kH; p += 1; }
        break;
      case 'l':
        if (p[1] == 'l') { conv->size = Size::kLL; p += 2; }
        else { conv->size = Size::kL; p += 1; }
        break;
      case 'L': case 'q': case 'j':
        conv->size = Size::kLL; p += 1;
        break;
      case 'w':
        conv->size = Size::kW; p += 1;
        break;
      case 'z': case 't':
        conv->size = Size::kPtr; p += 1;
        break;
      case 'I':
        if (p[1] == '6' && p[2] == '4') { conv->size = Size::kLL; p += 3; }
        else if (p[1] == '3' && p[2] == '2') { conv->size = Size::kI32; p += 3; }
        else { conv->size = Size::kPtr; p += 1; }
        break;
      default:
        break;
    }
    *f = p;
  }

  void CopyVerbatim(const Char* from, const Char* to) {
    while (from < to) {
      const size_t piece = PieceLength(from, static_cast<size_t>(to - from));
      sink_.Put(from, piece);
      from += piece;
    }
  }

  void Convert(const Conversion& conv, const FormatArg& a) {
    switch (conv.conv) {
      case 's': case 'S':
        if (IsString(a)) return String(conv, a);
        return Natural(conv, a);
      case 'c': case 'C':
        if (IsString(a)) return String(conv, a);
        return Character(conv, a);
      case 'p':
        return Pointer(conv, Raw(a));
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (IsString(a)) return String(conv, a);
        return Floating(conv, a.type() == FormatArg::Type::kDouble
                                  ? a.AsDouble()
                                  : a.type() == FormatArg::Type::kSigned
                                        ? static_cast<double>(a.AsSigned())
                                        : static_cast<double>(Raw(a)));
      default:  // d i u x X o
        if (IsString(a)) return String(conv, a);
        return Integer(conv, Raw(a));
    }
  }

  // A number given to %s: signed and unsigned in decimal, doubles as %g, pointers as %p
  // (null as "(null)", as for a null string).
  void Natural(Conversion conv, const FormatArg& a) {
    switch (a.type()) {
      case FormatArg::Type::kSigned:
        conv.conv = 'd';
        conv.size = a.size() == 8 ? Size::kLL : Size::kNone;
        conv.precision = -1;
        return Integer(conv, Raw(a));
      case FormatArg::Type::kUnsigned:
        conv.conv = 'u';
        conv.size = a.size() == 8 ? Size::kLL : Size::kNone;
        conv.precision = -1;
        return Integer(conv, Raw(a));
      case FormatArg::Type::kDouble:
        conv.conv = 'g';
        conv.precision = -1;
        return Floating(conv, a.AsDouble());
      default:
        if (a.AsPointer() == nullptr) return Ascii(conv, "(null)", true);
        conv.precision = -1;
        return Pointer(conv, Raw(a));
    }
  }

  // Pads `length` units of content (written by emit) to the width.
  template <class Emit>
  void Padded(const Conversion& conv, size_t length, bool zeroPad, Emit emit) {
    const size_t pad = conv.width > length ? conv.width - length : 0;
    if (!conv.left) sink_.Fill(zeroPad ? '0' : ' ', pad);
    emit();
    if (conv.left) sink_.Fill(' ', pad);
  }

  // ASCII text (numbers, "(null)"), optionally cut by the precision.
  void Ascii(const Conversion& conv, const char* text, bool usePrecision) {
    size_t n = std::strlen(text);
    if (usePrecision && conv.precision >= 0) n = std::min<size_t>(n, conv.precision);
    Padded(conv, n, conv.zero && !conv.left, [&] {
      for (size_t i = 0; i < n; ++i) sink_.PutUnit(static_cast<Char>(text[i]));
    });
  }

  void String(const Conversion& conv, const FormatArg& a) {
    const size_t max = conv.precision >= 0 ? static_cast<size_t>(conv.precision) : SIZE_MAX;
    const bool zeroPad = conv.zero && !conv.left;  // Windows pads strings with '0' too
    if (a.type() == FormatArg::Type::kNarrow) {
      if (a.NarrowData() == nullptr) return Ascii(conv, "(null)", true);
      // The text is read no further than the precision: it need not be terminated then.
      size_t n = a.NarrowSizeUpTo(max);
      if (n == max) n = TrimCut(a.NarrowData(), n);
      Text(conv, zeroPad, a.NarrowData(), n);
    } else {
      if (a.WideData() == nullptr) return Ascii(conv, "(null)", true);
      size_t n = a.WideSizeUpTo(max);
      if (n == max) n = TrimCut(a.WideData(), n);
      Text(conv, zeroPad, a.WideData(), n);
    }
  }

  // Source text of either width into the output width.
  template <class Src>
  void Text(const Conversion& conv, bool zeroPad, const Src* p, size_t n) {
    if constexpr (std::is_same_v<Src, Char>) {
      Padded(conv, n, zeroPad, [&] { CopyVerbatim(p, p + n); });
    } else if constexpr (std::is_same_v<Char, char16_t>) {
      const std::u16string w = PalUtf8ToUtf16(std::string_view(p, n));
      Padded(conv, w.size(), zeroPad, [&] { CopyVerbatim(w.data(), w.data() + w.size()); });
    } else {
      const std::string u = PalUtf16ToUtf8(std::u16string_view(p, n));
      Padded(conv, u.size(), zeroPad, [&] { CopyVerbatim(u.data(), u.data() + u.size()); });
    }
  }

  void Character(const Conversion& conv, const FormatArg& a) {
    // %c is of the format's own width, %C of the other; h makes it narrow, l and w wide.
    bool wide = (conv.conv == 'c') == std::is_same_v<Char, char16_t>;
    if (conv.size == Size::kH || conv.size == Size::kHH) wide = false;
    if (conv.size == Size::kL || conv.size == Size::kW) wide = true;
    const uint64_t raw = Raw(a);
    const bool zeroPad = conv.zero && !conv.left;
    if (wide) {
      const char16_t unit = static_cast<char16_t>(raw & 0xFFFF);
      if constexpr (std::is_same_v<Char, char16_t>) {
        Padded(conv, 1, zeroPad, [&] { sink_.PutUnit(unit); });
      } else {
        Text(conv, zeroPad, &unit, 1);
      }
    } else {
      const char byte = static_cast<char>(raw & 0xFF);
      if constexpr (std::is_same_v<Char, char>) {
        Padded(conv, 1, zeroPad, [&] { sink_.PutUnit(byte); });
      } else {
        Text(conv, zeroPad, &byte, 1);
      }
    }
  }

  void Integer(const Conversion& conv, uint64_t raw) {
    const int bits = IntegerBits(conv.size);
    const bool isSigned = conv.conv == 'd' || conv.conv == 'i';
    uint64_t value = bits == 64 ? raw : raw & ((uint64_t{1} << bits) - 1);
    bool negative = false;
    if (isSigned && bits < 64 && (value >> (bits - 1)) & 1) {
      negative = true;
      value = (uint64_t{1} << bits) - value;
    } else if (isSigned && bits == 64 && static_cast<int64_t>(value) < 0) {
      negative = true;
      value = 0 - value;
    }
    const unsigned base = conv.conv == 'o' ? 8 : (conv.conv == 'x' || conv.conv == 'X') ? 16 : 10;
    const char* digitSet = conv.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    size_t nd = 0;
    for (uint64_t v = value; v != 0; v /= base) digits[nd++] = digitSet[v % base];
    if (conv.precision == 0 && value == 0) nd = 0;  // "%.0d" of 0 prints no digit
    else if (nd == 0) digits[nd++] = '0';
    std::reverse(digits, digits + nd);

    char prefix[3] = {0, 0, 0};
    size_t np = 0;
    if (isSigned) {
      if (negative) prefix[np++] = '-';
      else if (conv.plus) prefix[np++] = '+';
      else if (conv.space) prefix[np++] = ' ';
    }
    if (conv.alt && base == 16 && value != 0) {
      prefix[np++] = '0';
      prefix[np++] = conv.conv;
    }
    size_t zeros = 0;
    if (conv.precision >= 0 && static_cast<size_t>(conv.precision) > nd) {
      zeros = static_cast<size_t>(conv.precision) - nd;
    }
    if (conv.alt && base == 8 && zeros == 0 && (nd == 0 || digits[0] != '0')) zeros = 1;
    size_t length = np + zeros + nd;
    // The '0' flag pads between the sign or prefix and the digits; a precision turns it off.
    if (conv.zero && !conv.left && conv.precision < 0 && conv.width > length) {
      zeros += conv.width - length;
      length = conv.width;
    }
    Padded(conv, length, false, [&] {
      for (size_t i = 0; i < np; ++i) sink_.PutUnit(static_cast<Char>(prefix[i]));
      sink_.Fill('0', zeros);
      for (size_t i = 0; i < nd; ++i) sink_.PutUnit(static_cast<Char>(digits[i]));
    });
  }

  // Windows prints a pointer as all its hex digits in upper case ("%p" -> 000000000012FF7C).
  void Pointer(Conversion conv, uint64_t raw) {
    conv.conv = 'X';
    conv.size = Size::kPtr;
    conv.precision = static_cast<long long>(sizeof(void*) * 2);
    conv.plus = conv.space = false;
    conv.zero = false;
    Integer(conv, raw);
  }

  void Floating(const Conversion& conv, double d) {
    // The C library's narrow formatter does the digits; width and the '0' flag are applied
    // here, and the precision is held to 4096 digits, so no conv makes it allocate without
    // bound.
    char fmt[16];
    size_t k = 0;
    fmt[k++] = '%';
    if (conv.plus) fmt[k++] = '+';
    if (conv.space) fmt[k++] = ' ';
    if (conv.alt) fmt[k++] = '#';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = conv.conv;
    fmt[k] = 0;
    const int precision =
        conv.precision >= 0 ? static_cast<int>(std::min<long long>(conv.precision, 4096))
        : (conv.conv == 'a' || conv.conv == 'A') ? -1 : 6;
    char small[128];
    std::string big;
    const char* text = small;
    int n = std::snprintf(small, sizeof small, fmt, precision, d);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof small) {
      big.resize(static_cast<size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), fmt, precision, d);
      text = big.c_str();
    }
    size_t head = 0;  // sign and "0x" stay ahead of zero padding
    if (text[head] == '-' || text[head] == '+' || text[head] == ' ') ++head;
    if ((conv.conv == 'a' || conv.conv == 'A') && text[head] == '0' &&
        (text[head + 1] == 'x' || text[head + 1] == 'X')) {
      head += 2;
    }
    const size_t length = static_cast<size_t>(n);
    const bool zeroPad = conv.zero && !conv.left && std::isfinite(d);
    size_t zeros = 0;
    if (zeroPad && conv.width > length) zeros = conv.width - length;
    Padded(conv, length + zeros, false, [&] {
      for (size_t i = 0; i < head; ++i) sink_.PutUnit(static_cast<Char>(text[i]));
      sink_.Fill('0', zeros);
      for (size_t i = head; i < length; ++i) sink_.PutUnit(static_cast<Char>(text[i]));
    });
  }

  Sink<Char>& sink_;
};

template <class Char>
FormatResult FormatInto(Char* out, size_t capacity, const Char* format,
                        std::span<const FormatArg> args) {
  if (out == nullptr || capacity == 0) return {0, true};
  Sink<Char> sink(out, capacity);
  Engine<Char>(sink).Run(format, args);
  out[sink.length()] = 0;
  return {sink.length(), sink.full()};
}

template <class Char>
std::basic_string<Char> FormatToString(const Char* format, std::span<const FormatArg> args) {
  std::basic_string<Char> s;
  Sink<Char> sink(&s);
  Engine<Char>(sink).Run(format, args);
  return s;
}

}  // namespace

FormatResult VFormat(char16_t* out, size_t capacity, const char16_t* format,
                     std::span<const FormatArg> args) {
  return FormatInto(out, capacity, format, args);
}
FormatResult VFormat(char* out, size_t capacity, const char* format,
                     std::span<const FormatArg> args) {
  return FormatInto(out, capacity, format, args);
}
std::u16string VFormatString(const char16_t* format, std::span<const FormatArg> args) {
  return FormatToString(format, args);
}
std::string VFormatString(const char* format, std::span<const FormatArg> args) {
  return FormatToString(format, args);
}

}  // namespace pal
