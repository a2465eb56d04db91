// The one printf-style formatting engine of the system, for char16_t and char formats, with
// the Windows meaning of the conversions: %s is a string of the format's own width, %S one of
// the other width, %hs always narrow, %ls/%ws always wide; flags "-+ 0#", width, precision,
// "*", the size prefixes h, hh, l, ll, I64, I32, I, z; conversions d i u x X o c C s S p
// e E f F g G a A %. %p prints all 16 hex digits in upper case, as Windows does; a null string
// prints "(null)".
//
// Arguments pass through a variadic-template front end that captures each argument with its
// real type (no C varargs), so a mismatch between a conversion and an argument can never
// read garbage: integers convert to the conversion's width as printf would, and a string
// given where the conversion wants the other width is converted. A string given to a numeric
// conversion prints as a string, a number given to %s in its natural form, and a conversion
// left without an argument is copied as written. Types that printf cannot take (wchar_t
// among them) do not compile.
//
// Output goes to a caller buffer of `capacity` characters, always zero-terminated; text that
// does not fit is cut (like _TRUNCATE) and the result says so.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace pal {

class FormatArg {
 public:
  enum class Type : uint8_t { kSigned, kUnsigned, kDouble, kPointer, kNarrow, kWide };

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool>)
  FormatArg(T v) : type_(Type::kSigned), size_(sizeof(T)) { i_ = v; }
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char16_t>)
  FormatArg(T v) : type_(Type::kUnsigned), size_(sizeof(T)) { u_ = v; }
  // Exactly bool: a pointer that printf cannot take must not slip in through bool.
  template <class B>
    requires std::is_same_v<B, bool>
  FormatArg(B v) : type_(Type::kSigned), size_(sizeof(int)) { i_ = v; }
  // wchar_t is 32 bits here and never part of a text of this system.
  FormatArg(wchar_t) = delete;
  FormatArg(const wchar_t*) = delete;
  FormatArg(wchar_t*) = delete;
  FormatArg(char v) : type_(Type::kSigned), size_(1) { i_ = static_cast<unsigned char>(v); }
  FormatArg(char16_t v) : type_(Type::kUnsigned), size_(2) { u_ = v; }
  FormatArg(double v) : type_(Type::kDouble), size_(8) { d_ = v; }
  FormatArg(float v) : type_(Type::kDouble), size_(8) { d_ = v; }
  template <class E>
    requires std::is_enum_v<E>
  FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}
  // Zero-terminated texts are measured only when needed, so "%.*s" over a buffer that is not
  // terminated reads no further than the precision.
  FormatArg(const char* s) : type_(Type::kNarrow), size_(0) { ns_ = {s, kUnmeasured}; }
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const char16_t* s) : type_(Type::kWide), size_(0) { ws_ = {s, kUnmeasured}; }
  FormatArg(char16_t* s) : FormatArg(static_cast<const char16_t*>(s)) {}
  FormatArg(const unsigned char* s) : FormatArg(reinterpret_cast<const char*>(s)) {}
  FormatArg(unsigned char* s) : FormatArg(reinterpret_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : type_(Type::kNarrow), size_(0) { ns_ = {s.data(), s.size()}; }
  FormatArg(std::string_view s) : type_(Type::kNarrow), size_(0) { ns_ = {s.data(), s.size()}; }
  FormatArg(const std::u16string& s) : type_(Type::kWide), size_(0) { ws_ = {s.data(), s.size()}; }
  FormatArg(std::u16string_view s) : type_(Type::kWide), size_(0) { ws_ = {s.data(), s.size()}; }
  FormatArg(std::nullptr_t) : type_(Type::kPointer), size_(sizeof(void*)) { p_ = nullptr; }
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> &&
             !std::is_same_v<std::remove_cv_t<T>, char16_t> &&
             !std::is_same_v<std::remove_cv_t<T>, unsigned char> &&
             !std::is_same_v<std::remove_cv_t<T>, wchar_t>)
  FormatArg(T* p) : type_(Type::kPointer), size_(sizeof(void*)) { p_ = p; }

  Type type() const { return type_; }
  // Byte width of the original integer (1, 2, 4, 8), so %x of a negative int prints 8 digits.
  uint8_t size() const { return size_; }
  int64_t AsSigned() const { return i_; }
  uint64_t AsUnsigned() const { return u_; }
  double AsDouble() const { return d_; }
  const void* AsPointer() const { return p_; }
  // Null string pointers are kept null here; the engine prints "(null)".
  const char* NarrowData() const { return ns_.p; }
  size_t NarrowSize() const { return NarrowSizeUpTo(kUnmeasured); }
  const char16_t* WideData() const { return ws_.p; }
  size_t WideSize() const { return WideSizeUpTo(kUnmeasured); }
  // The length, but at most `max`, reading no unit beyond the first `max`.
  size_t NarrowSizeUpTo(size_t max) const { return Measure(ns_.p, ns_.n, max); }
  size_t WideSizeUpTo(size_t max) const { return Measure(ws_.p, ws_.n, max); }

 private:
  static constexpr size_t kUnmeasured = ~size_t{0};
  template <class C>
  static size_t Measure(const C* p, size_t n, size_t max) {
    if (p == nullptr) return 0;
    if (n != kUnmeasured) return n < max ? n : max;
    size_t k = 0;
    while (k < max && p[k] != 0) ++k;
    return k;
  }

  Type type_;
  uint8_t size_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const void* p_;
    struct { const char* p; size_t n; } ns_;
    struct { const char16_t* p; size_t n; } ws_;
  };
};

struct FormatResult {
  size_t length;    // characters written, the terminator not counted
  bool truncated;   // the full text did not fit
};

FormatResult VFormat(char16_t* out, size_t capacity, const char16_t* format,
                     std::span<const FormatArg> args);
FormatResult VFormat(char* out, size_t capacity, const char* format,
                     std::span<const FormatArg> args);
std::u16string VFormatString(const char16_t* format, std::span<const FormatArg> args);
std::string VFormatString(const char* format, std::span<const FormatArg> args);

template <class Char, class... A>
FormatResult Format(Char* out, size_t capacity, const Char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormat(out, capacity, format, std::span<const FormatArg>());
  } else {
    const FormatArg a[] = {FormatArg(args)...};
    return VFormat(out, capacity, format, std::span<const FormatArg>(a, sizeof...(A)));
  }
}
template <class Char, class... A>
std::basic_string<Char> FormatString(const Char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormatString(format, std::span<const FormatArg>());
  } else {
    const FormatArg a[] = {FormatArg(args)...};
    return VFormatString(format, std::span<const FormatArg>(a, sizeof...(A)));
  }
}

}  // namespace pal
