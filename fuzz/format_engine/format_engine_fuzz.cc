// Any format text, against a fixed set of arguments of every kind and a small buffer: the
// engine never reads past the format or the arguments and never writes past the buffer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pal/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const char16_t w[] = u"w\U0001F600";
  const pal::FormatArg args[] = {
      pal::FormatArg(-5),       pal::FormatArg(7u),  pal::FormatArg(3.5),
      pal::FormatArg("n\xC3\xA9"), pal::FormatArg(w), pal::FormatArg(nullptr),
      pal::FormatArg(static_cast<const char*>(nullptr)), pal::FormatArg(int64_t{-1}),
      pal::FormatArg(40),
  };
  char nout[64];
  const pal::FormatResult n = pal::VFormat(nout, sizeof nout, narrow.c_str(), args);
  if (n.length >= sizeof nout || nout[n.length] != 0) std::abort();
  char16_t wout[64];
  const pal::FormatResult r = pal::VFormat(wout, 64, wide.c_str(), args);
  if (r.length >= 64 || wout[r.length] != 0) std::abort();
  // When it fit, the string form gives the same text (a huge width makes a huge string,
  // so only then).
  if (!n.truncated && pal::VFormatString(narrow.c_str(), args) != std::string(nout, n.length)) {
    std::abort();
  }
  return 0;
}
