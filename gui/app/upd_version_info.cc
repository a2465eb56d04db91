/*
 * Turns the XML version document into the texts an update check reports, and dotted version texts
 * into comparable numbers. Parse feeds expat, whose callbacks gather an element's characters in
 * State; Flush hands them to State::OnText when the element ends or a child begins. Order in the
 * document matters, because a version element decides whether the dates and notes after it are
 * taken. A malformed version or package reference ends the run, and results are copied out only
 * once the whole document has passed.
 */
#include "gui/app/upd_version_info.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pal/text.h"

namespace {

constexpr size_t kMaxPieceBytes = 1023;
// A few kilobytes per version is plenty; a document that piles up more is refused.
constexpr size_t kMaxWhatsNewChars = 32 * 1024;
constexpr size_t kMaxPackageRefBytes = 128;

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts at most max bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it continues a sequence, the cut moves back. If a
  // three-byte character fills bytes 1021 to 1023 and max is 1023, n drops to 1021 and the
  // character goes as a whole.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool IsPackageRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

const char16_t* const kMonthNames[] = {u"January", u"February", u"March",     u"April",
                                        u"May",     u"June",     u"July",      u"August",
                                        u"September", u"October", u"November", u"December"};

// "day/month/year" as the long date "16 December 2026"; false for anything else.
bool FormatLongDate(std::string_view text, std::u16string* out) {
  unsigned day = 0, month = 0, year = 0;
  int used = 0;
  std::string copy(text);
  // The closing %n records how many characters were read, so "16/12/2026x" gives 10 of 11 and
  // fails the next test. sscanf needs a terminated string, hence the copy.
  if (std::sscanf(copy.c_str(), "%2u/%2u/%4u%n", &day, &month, &year, &used) != 3) return false;
  if (static_cast<size_t>(used) != copy.size()) return false;
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || year > 9999) return false;
  *out = PalUtf8ToUtf16(std::to_string(day)) + u" " + kMonthNames[month - 1] + u" " +
         PalUtf8ToUtf16(std::to_string(year));
  return true;
}

}  // namespace

bool IsWellFormedVersionText(std::string_view text) {
  if (text.empty()) return false;
  int parts = 1, digits = 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++parts > 4) return false;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 10) return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) return false;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// More lenient than IsWellFormedVersionText: it stops at the first character that fits no part and
// keeps what it has, so "6.3b" becomes 6.3.0.0. State::OnText therefore checks the form before
// calling this.
VersionNumber ParseVersionNumber(std::string_view text) {
  VersionNumber out;
  size_t i = 0;
  for (int p = 0; p < 4; ++p) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
      ++i;
    }
    out.parts[p] = static_cast<uint32_t>(v);
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return out;
}

VersionNumber ParseVersionNumber(std::u16string_view text) {
  return ParseVersionNumber(PalUtf16ToUtf8(text));
}

std::u16string MachineInstallerPackageKind() {
#if defined(__aarch64__)
  return u"srvarm64";
#else
  return u"srvx64";
#endif
}

// Two flags steer what is kept. taking follows the last version element and starts true, so
// elements ahead of the first version are taken as well; inUpdate is set by an update element and
// lets the package reference through.
struct VersionInfoParser::State {
  VersionNumber currentVersion;
  const std::string* packageKind = nullptr;
  XML_Parser parser = nullptr;
  std::string element;
  std::string text;  // the current element's text so far; expat delivers it in pieces
  bool product = false;
  bool inUpdate = false;
  bool taking = true;
  bool invalid = false;
  std::string latest, packageRef, compatible;
  std::u16string whatsNew;

  // XML_FALSE makes the stop final, and XML_Parse then returns an error. expat may still deliver a
  // few callbacks afterwards, so the flag is set as well.
  void Fail() {
    invalid = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void Collect(std::string_view piece) {
    // Room for the cut below to find a whole UTF-8 sequence; the rest is dropped.
    const size_t room = kMaxPieceBytes + 4;
    if (text.size() < room) text.append(piece.substr(0, room - text.size()));
  }

  // Handles the whole text of the element that just ended (or was interrupted by a child).
  void Flush() {
    // The text is judged by the element name still set here. Since OnEnd clears that name, text
    // that follows a child inside its parent is dropped.
    if (element.empty() || text.empty()) {
      text.clear();
      return;
    }
    std::string collected;
    collected.swap(text);
    OnText(CutUtf8(collected, kMaxPieceBytes));
  }

  void OnText(std::string_view piece) {
    if (element == "origin") {
      if (!taking || !inUpdate) return;
      std::string_view v = Trim(piece);
      if (v.empty()) return;
      if (!IsWellFormedVersionText(v)) return Fail();
      if (ParseVersionNumber(v) > currentVersion) inUpdate = false;
    } else if (element == *packageKind) {
      if (!taking || !inUpdate || !packageRef.empty()) return;
      std::string_view v = Trim(piece);
      if (v.empty()) return;
      if (v.size() > kMaxPackageRefBytes) return Fail();
      for (char c : v)
        if (!IsPackageRefChar(c)) return Fail();
      packageRef = v;
    } else if (element == "compatible") {
      if (!taking || !compatible.empty()) return;
      std::string_view v = Trim(piece);
      if (v.empty()) return;
      if (!IsWellFormedVersionText(v)) return Fail();
      compatible = v;
    } else if (element == "version") {
      std::string_view v = Trim(piece);
      if (v.empty()) return;
      if (!IsWellFormedVersionText(v)) return Fail();
      if (ParseVersionNumber(v) <= currentVersion) {
        taking = false;
        return;
      }
      taking = true;
      if (latest.empty()) latest = v;
      if (!whatsNew.empty()) whatsNew += u"\r\n\r\n\r\n";
      whatsNew += u"Version " + PalUtf8ToUtf16(v) + u". ";
    } else if (element == "date") {
      std::string_view v = Trim(piece);
      if (!taking || v.size() <= 1) return;
      std::u16string date;
      // Completes the heading begun by the version element, as in "Version 6.3.10. 16 December
      // 2026"; an unreadable date is left out without failing the document.
      if (FormatLongDate(v, &date)) whatsNew += date + u"\r\n";
    } else if (element == "whatsnew") {
      if (!taking) return;
      std::u16string shown;
      char16_t previous = 0;
      for (char16_t c : PalUtf8ToUtf16(piece)) {
        // Control characters other than tab and line ends have no place in a shown text; a
        // bare line feed becomes a line end the edit control shows.
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') continue;
        // A line feed alone gains a carriage return, while one that already follows a carriage
        // return stays as it is, so no line end is doubled.
        if (c == u'\n' && previous != u'\r') shown += u'\r';
        shown += c;
        previous = c;
      }
      whatsNew += shown;
    }
    if (whatsNew.size() > kMaxWhatsNewChars) Fail();
  }
};

namespace {

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<VersionInfoParser::State*>(data);
  // The parent's text must be handled before element is overwritten, because Flush goes by the
  // name.
  s->Flush();
  s->element = name;
  if (s->element == "product") s->product = true;
  if (s->element == "update") s->inUpdate = true;
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* s = static_cast<VersionInfoParser::State*>(data);
  s->Flush();
  s->element.clear();
}

void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<VersionInfoParser::State*>(data);
  if (s->element.empty() || len <= 0 || s->invalid) return;
  s->Collect(std::string_view(text, static_cast<size_t>(len)));
}

// The version document has no use for a DTD; refusing one keeps entity expansion out.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<VersionInfoParser::State*>(data)->Fail();
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<VersionInfoParser::State*>(data)->Fail();
}

}  // namespace

VersionInfoParser::VersionInfoParser(std::string_view document, VersionNumber currentVersion,
                                     std::u16string packageKind)
    : m_document(document),
      m_currentVersion(currentVersion),
      m_packageKind(PalUtf16ToUtf8(packageKind)) {}

bool VersionInfoParser::Parse(VersionInfoResult* out, size_t chunkBytes) {
  *out = VersionInfoResult{};
  if (m_document.empty() || m_document.size() > kMaxVersionDocumentBytes) return false;
  // Has to be settled before the callbacks run: State points at this string and matches element
  // names against it.
  if (m_packageKind.empty()) m_packageKind = PalUtf16ToUtf8(MachineInstallerPackageKind());

  State s;
  s.currentVersion = m_currentVersion;
  s.packageKind = &m_packageKind;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  s.parser = parser;
  XML_SetUserData(parser, &s);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetDoctypeDeclHandler(parser, OnDoctype, nullptr);
  XML_SetEntityDeclHandler(parser, OnEntityDecl);
  if (chunkBytes == 0) chunkBytes = m_document.size();
  XML_Status status = XML_STATUS_OK;
  for (size_t at = 0; status == XML_STATUS_OK;) {
    const size_t n = std::min(chunkBytes, m_document.size() - at);
    const bool last = at + n == m_document.size();
    status = XML_Parse(parser, m_document.data() + at, static_cast<int>(n), last);
    at += n;
    if (last) break;
  }
  XML_ParserFree(parser);
  // *out was emptied at the start and isn't filled before this point, so a failed run leaves no
  // half-read values.
  if (status != XML_STATUS_OK || s.invalid) return false;

  if (!s.whatsNew.empty()) {
    out->strLatestVersion = PalUtf8ToUtf16(s.latest);
    out->strWhatsNew = std::move(s.whatsNew);
    out->strCompatible = PalUtf8ToUtf16(s.compatible);
    if (s.inUpdate) out->strPackageRef = PalUtf8ToUtf16(s.packageRef);
    return true;
  }
  // Nothing newer was collected: the result is true with empty texts for a document with a product
  // element, and false for other XML.
  return s.product;
}

bool ParseVersionDocument(std::string_view document, std::u16string_view programVersion,
                          std::u16string_view packageKind, VersionInfoResult* out) {
  VersionInfoParser parser(document, ParseVersionNumber(programVersion),
                           std::u16string(packageKind));
  return parser.Parse(out);
}
