/*
 * Writes the utility's text to standard output and standard error, or to a sink that replaces
 * both, and makes text from outside fit to be shown on a terminal. The writers and CliFlushOut
 * share one error slot that keeps the first failure, so a caller may write many times and ask once
 * at the end. The text functions don't write; they return UTF-16 for the caller to print.
 * CliSafeCell and CliLogText both build on CliSafeText, one for table columns, the other for a log
 * that arrives in chunks. The state is held in plain globals without locking, so calls need to
 * come from one thread at a time.
 */
#include "cli/cli_output.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// While this is set, both writers hand over their text and return before touching a stdio stream.
CliSinkFn g_sink = nullptr;
void* g_sinkContext = nullptr;
int g_utf8 = -1;  // -1: ask the environment
int g_outError = 0;  // the first failed write or flush of standard output

// Keeps the first error, since later ones are often just its consequences. EIO stands in when
// errno was left at 0, because 0 in g_outError means that nothing failed.
void NoteOutError() {
  if (g_outError == 0) g_outError = errno != 0 ? errno : EIO;
}
}  // namespace

void CliSetSink(CliSinkFn sink, void* context) {
  // Text still buffered belongs to the real stream, so it is pushed out before the destination
  // changes.
  fflush(stdout);
  g_sink = sink;
  g_sinkContext = context;
}

void CliWrite(std::string_view utf8) {
  if (g_sink) {
    g_sink(CliStream::kOut, utf8, g_sinkContext);
    return;
  }
  // Cleared first so that NoteOutError can't pick up an old errno from some unrelated call.
  errno = 0;
  if (fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) NoteOutError();
}

int CliFlushOut() {
  errno = 0;
  if (fflush(stdout) != 0) NoteOutError();
  // Catches a failure that no NoteOutError call saw, such as one in the fflush of CliWriteErr or
  // CliSetSink: the stream's error flag stays set although the errno is gone.
  if (ferror(stdout) && g_outError == 0) g_outError = EIO;
  return g_outError;
}

void CliWriteErr(std::string_view utf8) {
  if (g_sink) {
    g_sink(CliStream::kErr, utf8, g_sinkContext);
    return;
  }
  // The result is not looked at here; a failure leaves the stream's error flag set, which
  // CliFlushOut tests later.
  fflush(stdout);
  fwrite(utf8.data(), 1, utf8.size(), stderr);
}

namespace {

// The character set of the locale the environment selects, as setlocale() would choose it.
bool EnvironmentIsUtf8() {
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, so LC_ALL="" falls through to LC_CTYPE.
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name) return false;  // the "C" locale
  std::string lower;
  for (const char* p = name; *p; ++p) lower += static_cast<char>(std::tolower(*p));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

std::u16string_view CliCutMark() {
  // The environment is read once and the answer kept in g_utf8; a negative value from
  // CliSetUtf8Locale makes the next call read it again.
  if (g_utf8 < 0) g_utf8 = EnvironmentIsUtf8() ? 1 : 0;
  return g_utf8 ? std::u16string_view(u"\u2026") : std::u16string_view(u"...");
}

void CliSetUtf8Locale(int utf8) { g_utf8 = utf8; }

namespace {

// C0, DEL and C1. C1 matters too, because some terminals take U+009B as the start of an escape
// sequence, just like ESC [.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

void AppendEscape(std::u16string* out, const char16_t* format, unsigned value) {
  *out += pal::FormatString(format, value);
}

// One code point of UTF-8 at text[*pos]: its value, or -1 for an ill-formed sequence (then
// *pos moves by one byte only).
long DecodeUtf8(std::string_view text, size_t* pos) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(*pos);
  size_t n;
  char32_t c, min;
  if (lead < 0x80) {
    ++*pos;
    // ASCII, by far the commonest case, needs no further checks.
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // n counts the continuation bytes, c starts with the payload bits of the lead byte, and min is
    // the smallest value that needs this length. The leads 0xC0 and 0xC1 are left out, as they
    // could only begin overlong forms.
    n = 1, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 2, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 3, c = lead & 0x07, min = 0x10000;
  } else {
    ++*pos;
    return -1;
  }
  // The last byte needed is at *pos + n, so that index must lie inside the text before the loop
  // below reads it.
  if (*pos + n >= text.size()) {  // the sequence is cut short
    ++*pos;
    return -1;
  }
  for (size_t i = 1; i <= n; ++i) {
    if ((b(*pos + i) & 0xC0) != 0x80) {
      // Moving by one byte lets decoding resume at the next one, so a valid character right after
      // a broken lead is not swallowed.
      ++*pos;
      return -1;
    }
    c = (c << 6) | (b(*pos + i) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and encoded surrogates. For example, E0 80 AF
  // decodes to 0x2F, which is below the minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*pos;
    return -1;
  }
  *pos += n + 1;
  return static_cast<long>(c);
}

}  // namespace

std::u16string CliSafeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate directly followed by a low one is a real character and is copied as a pair;
    // a surrogate that reaches the next branch stands alone and is escaped.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out += c;
      out += text[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendEscape(&out, u"\\u%04x", c);
    } else if (IsControl(c)) {
      AppendEscape(&out, u"\\x%02x", c);
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string CliSafeText(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    // DecodeUtf8 moves pos even when it fails, so the offending byte has to be found through its
    // old position.
    const size_t at = pos;
    const long c = DecodeUtf8(utf8, &pos);
    if (c < 0) {
      AppendEscape(&out, u"\\x%02x", static_cast<unsigned char>(utf8[at]));
    } else if (IsControl(static_cast<char32_t>(c))) {
      AppendEscape(&out, u"\\x%02x", static_cast<unsigned>(c));
    } else if (c >= 0x10000) {
      // Splits the value into a surrogate pair. U+1F600 gives v = 0xF600, so the units are 0xD800
      // + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = static_cast<char32_t>(c) - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string CliSafeCell(std::u16string_view text, size_t width) {
  const std::u16string whole = CliSafeText(text);
  const std::u16string_view mark = CliCutMark();
  // The length is taken after escaping, since one control character grows to four characters, such
  // as \x1b.
  if (whole.size() <= width || width <= mark.size()) return whole;
  // Made safe piece by piece, so the cut falls between whole escapes and whole pairs.
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t n = 1;
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      n = 2;
    const std::u16string piece = CliSafeText(text.substr(i, n));
    // Stops before the first piece that would not leave room for the mark. With width 10 the text
    // gets 9 characters before the one-character mark, or 7 before three dots.
    if (out.size() + piece.size() > width - mark.size()) break;
    out += piece;
    // Skips the low surrogate when the piece was a pair; the loop itself adds the other step.
    i += n - 1;
  }
  return out.append(mark);
}

std::u16string CliLogText(std::u16string_view text, bool* pendingCr) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  // The previous chunk ended in a CR whose meaning depends on this one. An LF here completes the
  // line end; anything else, an empty chunk included, makes it a lone CR, so an empty text can be
  // passed last to settle it.
  if (*pendingCr) {
    *pendingCr = false;
    if (!text.empty() && text[0] == u'\n') {
      out += u'\n';
      i = 1;
    } else {
      out += u"\\x0d";
    }
  }
  size_t start = i;
  // Escapes the run of ordinary text between two of the characters handled here. An empty run adds
  // nothing.
  auto flush = [&](size_t end) {
    if (end > start) out += CliSafeText(text.substr(start, end - start));
  };
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Other control characters stay in the run and are escaped by CliSafeText.
    if (c != u'\t' && c != u'\n' && c != u'\r') continue;
    flush(i);
    start = i + 1;
    if (c == u'\r') {
      if (i + 1 == text.size()) {
        *pendingCr = true;  // decided by the next chunk
      } else if (text[i + 1] == u'\n') {
        out += u'\n';
        // Steps over the LF as well, so that the loop doesn't add a second line end for it.
        start = ++i + 1;
      } else {
        out += u"\\x0d";  // a lone CR would let a line overwrite the one before
      }
    } else {
      out += c;
    }
  }
  flush(text.size());
  return out;
}
