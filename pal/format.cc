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

struct Spec {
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
      Spec spec;
      bool missing = false;
      for (;; ++f) {
        if (*f == '-') spec.left = true;
        else if (*f == '+') spec.plus = true;
        else if (*f == ' ') spec.space = true;
        else if (*f == '0') spec.zero = true;
        else if (*f == '#') spec.alt = true;
        else break;
      }
      if (*f == '*') {
        ++f;
        if (next < args.size()) {
          const long long w = StarValue(args[next++]);
          if (w < 0) {
            spec.left = true;
            spec.width = static_cast<size_t>(-w);
          } else {
            spec.width = static_cast<size_t>(w);
          }
        } else {
          missing = true;
        }
      } else {
        spec.width = static_cast<size_t>(Number(&f));
      }
      if (*f == '.') {
        ++f;
        if (*f == '*') {
          ++f;
          if (next < args.size()) {
            const long long p = StarValue(args[next++]);
            spec.precision = p < 0 ? -1 : p;
          } else {
            missing = true;
          }
        } else {
          spec.precision = Number(&f);
        }
      }
      ParseSize(&f, &spec);
      if (*f == 0) {  // the format ends inside a conversion: copy what there is
        CopyVerbatim(start, f);
        break;
      }
      spec.conv = static_cast<char>(*f < 0x80 ? *f : '?');
      const Char* end = ++f;
      if (spec.conv == '%') {
        sink_.PutUnit('%');
        continue;
      }
      if (!IsKnown(spec.conv) || missing || next >= args.size()) {
        CopyVerbatim(start, end);
        continue;
      }
      Convert(spec, args[next++]);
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

  static void ParseSize(const Char** f, Spec* spec) {
    const Char* p = *f;
    switch (*p) {
      case 'h':
        if (p[1] == 'h') { spec->size = Size::kHH; p += 2; }
        else { spec->size = Size::kH; p += 1; }
        break;
      case 'l':
        if (p[1] == 'l') { spec->size = Size::kLL; p += 2; }
        else { spec->size = Size::kL; p += 1; }
        break;
      case 'L': case 'q': case 'j':
        spec->size = Size::kLL; p += 1;
        break;
      case 'w':
        spec->size = Size::kW; p += 1;
        break;
      case 'z': case 't':
        spec->size = Size::kPtr; p += 1;
        break;
      case 'I':
        if (p[1] == '6' && p[2] == '4') { spec->size = Size::kLL; p += 3; }
        else if (p[1] == '3' && p[2] == '2') { spec->size = Size::kI32; p += 3; }
        else { spec->size = Size::kPtr; p += 1; }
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

  void Convert(const Spec& spec, const FormatArg& a) {
    switch (spec.conv) {
      case 's': case 'S':
        if (IsString(a)) return String(spec, a);
        return Natural(spec, a);
      case 'c': case 'C':
        if (IsString(a)) return String(spec, a);
        return Character(spec, a);
      case 'p':
        return Pointer(spec, Raw(a));
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (IsString(a)) return String(spec, a);
        return Floating(spec, a.type() == FormatArg::Type::kDouble
                                  ? a.AsDouble()
                                  : a.type() == FormatArg::Type::kSigned
                                        ? static_cast<double>(a.AsSigned())
                                        : static_cast<double>(Raw(a)));
      default:  // d i u x X o
        if (IsString(a)) return String(spec, a);
        return Integer(spec, Raw(a));
    }
  }

  // A number given to %s: signed and unsigned in decimal, doubles as %g, pointers as %p
  // (null as "(null)", as for a null string).
  void Natural(Spec spec, const FormatArg& a) {
    switch (a.type()) {
      case FormatArg::Type::kSigned:
        spec.conv = 'd';
        spec.size = a.size() == 8 ? Size::kLL : Size::kNone;
        spec.precision = -1;
        return Integer(spec, Raw(a));
      case FormatArg::Type::kUnsigned:
        spec.conv = 'u';
        spec.size = a.size() == 8 ? Size::kLL : Size::kNone;
        spec.precision = -1;
        return Integer(spec, Raw(a));
      case FormatArg::Type::kDouble:
        spec.conv = 'g';
        spec.precision = -1;
        return Floating(spec, a.AsDouble());
      default:
        if (a.AsPointer() == nullptr) return Ascii(spec, "(null)", true);
        spec.precision = -1;
        return Pointer(spec, Raw(a));
    }
  }

  // Pads `length` units of content (written by emit) to the width.
  template <class Emit>
  void Padded(const Spec& spec, size_t length, bool zeroPad, Emit emit) {
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left) sink_.Fill(zeroPad ? '0' : ' ', pad);
    emit();
    if (spec.left) sink_.Fill(' ', pad);
  }

  // ASCII text (numbers, "(null)"), optionally cut by the precision.
  void Ascii(const Spec& spec, const char* text, bool usePrecision) {
    size_t n = std::strlen(text);
    if (usePrecision && spec.precision >= 0) n = std::min<size_t>(n, spec.precision);
    Padded(spec, n, spec.zero && !spec.left, [&] {
      for (size_t i = 0; i < n; ++i) sink_.PutUnit(static_cast<Char>(text[i]));
    });
  }

  void String(const Spec& spec, const FormatArg& a) {
    const size_t max = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
    const bool zeroPad = spec.zero && !spec.left;  // Windows pads strings with '0' too
    if (a.type() == FormatArg::Type::kNarrow) {
      if (a.NarrowData() == nullptr) return Ascii(spec, "(null)", true);
      // The text is read no further than the precision: it need not be terminated then.
      size_t n = a.NarrowSizeUpTo(max);
      if (n == max) n = TrimCut(a.NarrowData(), n);
      Text(spec, zeroPad, a.NarrowData(), n);
    } else {
      if (a.WideData() == nullptr) return Ascii(spec, "(null)", true);
      size_t n = a.WideSizeUpTo(max);
      if (n == max) n = TrimCut(a.WideData(), n);
      Text(spec, zeroPad, a.WideData(), n);
    }
  }

  // Source text of either width into the output width.
  template <class Src>
  void Text(const Spec& spec, bool zeroPad, const Src* p, size_t n) {
    if constexpr (std::is_same_v<Src, Char>) {
      Padded(spec, n, zeroPad, [&] { CopyVerbatim(p, p + n); });
    } else if constexpr (std::is_same_v<Char, char16_t>) {
      const std::u16string w = PalUtf8ToUtf16(std::string_view(p, n));
      Padded(spec, w.size(), zeroPad, [&] { CopyVerbatim(w.data(), w.data() + w.size()); });
    } else {
      const std::string u = PalUtf16ToUtf8(std::u16string_view(p, n));
      Padded(spec, u.size(), zeroPad, [&] { CopyVerbatim(u.data(), u.data() + u.size()); });
    }
  }

  void Character(const Spec& spec, const FormatArg& a) {
    // %c is of the format's own width, %C of the other; h makes it narrow, l and w wide.
    bool wide = (spec.conv == 'c') == std::is_same_v<Char, char16_t>;
    if (spec.size == Size::kH || spec.size == Size::kHH) wide = false;
    if (spec.size == Size::kL || spec.size == Size::kW) wide = true;
    const uint64_t raw = Raw(a);
    const bool zeroPad = spec.zero && !spec.left;
    if (wide) {
      const char16_t unit = static_cast<char16_t>(raw & 0xFFFF);
      if constexpr (std::is_same_v<Char, char16_t>) {
        Padded(spec, 1, zeroPad, [&] { sink_.PutUnit(unit); });
      } else {
        Text(spec, zeroPad, &unit, 1);
      }
    } else {
      const char byte = static_cast<char>(raw & 0xFF);
      if constexpr (std::is_same_v<Char, char>) {
        Padded(spec, 1, zeroPad, [&] { sink_.PutUnit(byte); });
      } else {
        Text(spec, zeroPad, &byte, 1);
      }
    }
  }

  void Integer(const Spec& spec, uint64_t raw) {
    const int bits = IntegerBits(spec.size);
    const bool isSigned = spec.conv == 'd' || spec.conv == 'i';
    uint64_t value = bits == 64 ? raw : raw & ((uint64_t{1} << bits) - 1);
    bool negative = false;
    if (isSigned && bits < 64 && (value >> (bits - 1)) & 1) {
      negative = true;
      value = (uint64_t{1} << bits) - value;
    } else if (isSigned && bits == 64 && static_cast<int64_t>(value) < 0) {
      negative = true;
      value = 0 - value;
    }
    const unsigned base = spec.conv == 'o' ? 8 : (spec.conv == 'x' || spec.conv == 'X') ? 16 : 10;
    const char* digitSet = spec.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    size_t nd = 0;
    for (uint64_t v = value; v != 0; v /= base) digits[nd++] = digitSet[v % base];
    if (spec.precision == 0 && value == 0) nd = 0;  // "%.0d" of 0 prints no digit
    else if (nd == 0) digits[nd++] = '0';
    std::reverse(digits, digits + nd);

    char prefix[3] = {0, 0, 0};
    size_t np = 0;
    if (isSigned) {
      if (negative) prefix[np++] = '-';
      else if (spec.plus) prefix[np++] = '+';
      else if (spec.space) prefix[np++] = ' ';
    }
    if (spec.alt && base == 16 && value != 0) {
      prefix[np++] = '0';
      prefix[np++] = spec.conv;
    }
    size_t zeros = 0;
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) > nd) {
      zeros = static_cast<size_t>(spec.precision) - nd;
    }
    if (spec.alt && base == 8 && zeros == 0 && (nd == 0 || digits[0] != '0')) zeros = 1;
    size_t length = np + zeros + nd;
    // The '0' flag pads between the sign or prefix and the digits; a precision turns it off.
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > length) {
      zeros += spec.width - length;
      length = spec.width;
    }
    Padded(spec, length, false, [&] {
      for (size_t i = 0; i < np; ++i) sink_.PutUnit(static_cast<Char>(prefix[i]));
      sink_.Fill('0', zeros);
      for (size_t i = 0; i < nd; ++i) sink_.PutUnit(static_cast<Char>(digits[i]));
    });
  }

  // Windows prints a pointer as all its hex digits in upper case ("%p" -> 000000000012FF7C).
  void Pointer(Spec spec, uint64_t raw) {
    spec.conv = 'X';
    spec.size = Size::kPtr;
    spec.precision = static_cast<long long>(sizeof(void*) * 2);
    spec.plus = spec.space = false;
    spec.zero = false;
    Integer(spec, raw);
  }

  void Floating(const Spec& spec, double d) {
    // The C library's narrow formatter does the digits; width and the '0' flag are applied
    // here, and the precision is held to 4096 digits, so no spec makes it allocate without
    // bound.
    char fmt[16];
    size_t k = 0;
    fmt[k++] = '%';
    if (spec.plus) fmt[k++] = '+';
    if (spec.space) fmt[k++] = ' ';
    if (spec.alt) fmt[k++] = '#';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = spec.conv;
    fmt[k] = 0;
    const int precision =
        spec.precision >= 0 ? static_cast<int>(std::min<long long>(spec.precision, 4096))
        : (spec.conv == 'a' || spec.conv == 'A') ? -1 : 6;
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
    if ((spec.conv == 'a' || spec.conv == 'A') && text[head] == '0' &&
        (text[head + 1] == 'x' || text[head + 1] == 'X')) {
      head += 2;
    }
    const size_t length = static_cast<size_t>(n);
    const bool zeroPad = spec.zero && !spec.left && std::isfinite(d);
    size_t zeros = 0;
    if (zeroPad && spec.width > length) zeros = spec.width - length;
    Padded(spec, length + zeros, false, [&] {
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
