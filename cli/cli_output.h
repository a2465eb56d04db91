// Where the utility's texts go: normal output to standard output, errors to standard error,
// both as UTF-8. Every text is formatted by the system's printf-style engine (Windows meaning
// of %s/%S), so a narrow and a wide argument print alike, and widths count characters.
#pragma once

#include <string>
#include <string_view>

#include "pal/format.h"
#include "pal/text.h"

enum class CliStream { kOut, kErr };

// Writes UTF-8 bytes to standard output (CliWrite) or standard error (CliWriteErr), or to the
// sink a test put in their place. Standard output is flushed before an error is written, so
// the two keep their order on a terminal.
void CliWrite(std::string_view utf8);
void CliWriteErr(std::string_view utf8);
// Flushes standard output and tells whether all that was written to it arrived: 0, or the
// error (errno) of the first write or flush that failed, such as ENOSPC on a full disk.
int CliFlushOut();
// Tests collect the output instead; null restores the standard streams.
using CliSinkFn = void (*)(CliStream stream, std::string_view utf8, void* context);
void CliSetSink(CliSinkFn sink, void* context);

// The mark that ends a cut text: "…" where the locale's character set is UTF-8 (the first
// of LC_ALL, LC_CTYPE and LANG that is set names it), "..." elsewhere, so a terminal that
// cannot show the one character gets three dots. A test may decide it (-1 asks again).
std::u16string_view CliCutMark();
void CliSetUtf8Locale(int utf8);

template <class... A>
void CliPrint(const char16_t* format, const A&... args) {
  CliWrite(PalUtf16ToUtf8(pal::FormatString(format, args...)));
}
template <class... A>
void CliPrintErr(const char16_t* format, const A&... args) {
  CliWriteErr(PalUtf16ToUtf8(pal::FormatString(format, args...)));
}

// Texts that come from the service (device and rule names, serials, aliases, hosts) as they
// may be shown on a terminal: control characters (C0, DEL, C1) and what is not valid text (a
// lone surrogate, a byte that is not UTF-8) are written as escapes ("\x1b", "\ud800"), so a
// device cannot clear or rewrite the screen of whoever lists it. Other text, non-ASCII
// included, stays as it is.
std::u16string CliSafeText(std::u16string_view text);
// The same for an 8-bit field read as UTF-8.
std::u16string CliSafeText(std::string_view utf8);
// A text for a column of `width` characters: made safe as above and, when longer, cut to
// as many characters as leave room for CliCutMark() and the mark, never inside an escape or a
// surrogate pair.
std::u16string CliSafeCell(std::u16string_view text, size_t width);
// The log's text as a terminal, a pipe or a file gets it: control characters escaped as above,
// tabs kept, a CR LF line end written as LF like every other line of the utility, a lone CR
// escaped. `pendingCr` carries a CR at the end of one chunk into the next.
std::u16string CliLogText(std::u16string_view text, bool* pendingCr);
