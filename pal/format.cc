// Placeholder until the formatting engine lands: copies the format text unchanged.
#include "pal/format.h"

namespace pal {
template <class C>
static FormatResult CopyFormat(C* out, size_t cap, const C* f) {
  size_t n = 0;
  if (!cap) return {0, true};
  while (f && f[n] && n + 1 < cap) { out[n] = f[n]; ++n; }
  out[n] = 0;
  return {n, f && f[n] != 0};
}
FormatResult VFormat(char16_t* out, size_t cap, const char16_t* f, std::span<const FormatArg>) { return CopyFormat(out, cap, f); }
FormatResult VFormat(char* out, size_t cap, const char* f, std::span<const FormatArg>) { return CopyFormat(out, cap, f); }
std::u16string VFormatString(const char16_t* f, std::span<const FormatArg>) { return f ? f : u""; }
std::string VFormatString(const char* f, std::span<const FormatArg>) { return f ? f : ""; }
}  // namespace pal
