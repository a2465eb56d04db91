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
