// Where the utility's texts go: standard output as UTF-8. Every text is formatted by the
// system's printf-style engine (Windows meaning of %s/%S), so a narrow and a wide argument
// print alike, and widths count characters.
#pragma once

#include <string>
#include <string_view>

#include "pal/format.h"
#include "pal/text.h"

// Writes UTF-8 bytes to the current sink (standard output unless a test replaced it).
void CliWrite(std::string_view utf8);
// Tests collect the output instead; null restores standard output.
using CliSinkFn = void (*)(std::string_view utf8, void* context);
void CliSetSink(CliSinkFn sink, void* context);

template <class... A>
void CliPrint(const char16_t* format, const A&... args) {
  CliWrite(PalUtf16ToUtf8(pal::FormatString(format, args...)));
}

// Texts that come from the service (device and rule names, serials, aliases, hosts) as they
// may be shown on a terminal: control characters (C0, DEL, C1) and what is not valid text (a
// lone surrogate, a byte that is not UTF-8) are written as escapes ("\x1b", "\ud800"), so a
// device cannot clear or rewrite the screen of whoever lists it. Other text, non-ASCII
// included, stays as it is.
std::u16string CliSafeText(std::u16string_view text);
// The same for an 8-bit field read as UTF-8.
std::u16string CliSafeText(std::string_view utf8);
