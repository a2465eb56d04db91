/*
 * Turns the service's settings into an XML text and reads such a text back. Export walks the
 * registry and the rule list, and sends each element through XmlSettingsFile, which adds the root
 * element's start and end. Import feeds the whole text to expat, whose callbacks share one
 * ParseState: elements are checked for their place, rules are built as they close, and base64
 * names are collected raw and decoded after the parse. A misplaced element or malformed XML fails
 * the import and empties the result, while a bad value mostly costs its own field or entry and
 * leaves a warning.
 */
#include "service/settings_xml.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/yorbkit/base64.h"
#include "foundation/yorbkit/exception.h"
#include "pal/file.h"
#include "pal/format.h"
#include "pal/text.h"
#include "service/secret_protect.h"
#include "pal/paths.h"
#include "service/settings_file_io.h"
#include "service/settings_registry.h"

using settingsreg::ReadValue;
using yorbkit::hkey_holder;

namespace {

// Limit in UTF-8 bytes for one Write call; a longer text is refused whole, so an element is not
// cut in the middle.
constexpr size_t kMaxWriteBytes = 8192;
// Limits for one rule of an imported file. Passing either one fails the whole import, unlike the
// limits on rules, nicknames and port names, which drop and count the surplus.
constexpr size_t kMaxTriples = 256;
constexpr size_t kMaxInterfaces = 256;

// True when the bytes are UTF-8 without control characters: an XML attribute then carries
// them exactly.
bool SerialIsPlainText(const std::string& bytes) {
  for (unsigned char c : bytes)
    if (c < 0x20 || c == 0x7F) return false;
  // Bytes that are not sound UTF-8 do not survive the trip to UTF-16 and back, so comparing the
  // result with the input finds them. An empty serial passes as plain text.
  return PalUtf16ToUtf8(PalUtf8ToUtf16(bytes)) == bytes;
}

// Two upper-case digits for each byte, high half first: the bytes 4A 07 become "4A07". HexBytes
// reads this form back.
std::u16string HexText(const std::string& bytes) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool HexBytes(const char* text, std::string* out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const size_t length = strlen(text);
  // An odd count cannot be whole bytes. The 1024 digits allowed here are 512 bytes;
  // OnRuleDeviceInfo then narrows that to the 255 a serial may hold. An empty text succeeds and
  // gives no bytes, and after a failure *out may hold the bytes read so far.
  if (length % 2 != 0 || length > 1024) return false;
  out->clear();
  for (size_t i = 0; i < length; i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Stops at the first NUL or after chars characters, so a field filled to its end without a
// terminator is not read past.
std::u16string FieldText(const WCHAR* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return std::u16string(field, n);
}

std::u16string Base64Text(const void* data, size_t size) {
  char* text = nullptr;
  size_t length = 0;
  // No data and a failed encoding both give an empty text, which the export writes as an empty
  // CDATA block.
  if (size == 0 || yorbkit::Base64Encode(data, size, &text, &length, 0) != 0) return std::u16string();
  std::u16string out(text, text + length);
  free(text);
  return out;
}

// The byte order is written out by hand, low byte first. Nicknames are exported with a terminator
// and port names without one, and the import insists on the same difference in Utf16Text, so the
// flag must change on both sides together.
std::vector<BYTE> Utf16Le(std::u16string_view text, bool terminator) {
  std::vector<BYTE> out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    out.push_back(BYTE(c));
    out.push_back(BYTE(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

// The padding sign is accepted at any position here; whether it stands where it may is left to the
// base64 decoder.
bool IsBase64Char(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'+' || c == u'/' || c == u'=';
}

// The protected text of an in-memory DevicePass (base64 of the password's bytes) for the file.
bool DevicePassToFile(const WCHAR* memoryText, std::u16string* out) {
  out->clear();
  std::string text;
  // Characters outside the base64 alphabet are skipped, so narrowing the rest to char loses
  // nothing. When no character is left the rule has no password, and the result is success with an
  // empty text.
  for (size_t i = 0; i < 256 && memoryText[i]; ++i)
    if (IsBase64Char(memoryText[i])) text.push_back(char(memoryText[i]));
  if (text.empty()) return true;
  std::string sealed;
  bool ok = secretprotect::SealToText(secretprotect::kPurposeDevicePass,
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sealed);
  // The unsealed copy is wiped before the result is looked at, so it is erased on the failure path
  // as well.
  secretprotect::Wipe(text.data(), text.size());
  if (!ok) return false;
  out->assign(sealed.begin(), sealed.end());
  return true;
}

}  // namespace

// Tab, line feed and carriage return go out as character references because an XML parser turns
// the bare characters in an attribute into spaces. The text a<b followed by a tab becomes
// a&lt;b&#9; and reads back unchanged. Characters with no place in XML 1.0 are dropped, so those
// do not come back.
std::u16string XmlEscapeAttribute(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\t': out += u"&#9;"; break;
      case u'\n': out += u"&#10;"; break;
      case u'\r': out += u"&#13;"; break;
      default:
        // Other control characters cannot stand in an XML 1.0 document at all.
        if (c >= 0x20 && c != 0xFFFE && c != 0xFFFF) out.push_back(c);
        break;
    }
  }
  return out;
}

// ---- XmlSettingsFile ------------------------------------------------------------------------

XmlSettingsFile::XmlSettingsFile(LPCWSTR path, bool write) : m_bWrite(write) {
  // Writing replaces an existing file at once and shares it with nobody; reading lets other
  // readers in but no writer, so the content cannot be changed through a new handle while it is
  // read.
  HANDLE h = write ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  // The exception is thrown as a pointer to a heap object, so a handler must catch the pointer
  // type. It takes GetLastError first, before another call can replace the code.
  if (h == INVALID_HANDLE_VALUE || h == nullptr)
    throw new yorbkit::CYorbException(GetLastError(), u"ServiceSettingsXML", 28, u"");
  m_hFile.Reset(h);
  if (write) {
    Write(pal::FormatString(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"%s\" version=\"%d\">\r\n",
                            kSettingsXmlProduct, kSettingsXmlVersion));
  }
}

// The text goes into the caller's string instead of a file. The string is cleared here and must
// outlive this object, because the destructor may still append the closing tag to it.
XmlSettingsFile::XmlSettingsFile(std::string* sink) : m_pSink(sink), m_bWrite(true) {
  sink->clear();
  Write(pal::FormatString(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"%s\" version=\"%d\">\r\n",
                          kSettingsXmlProduct, kSettingsXmlVersion));
}

// Closes what the caller left open, so the root element is ended on early exits too. The result of
// that Close is lost here; a caller that needs to know calls Close itself.
XmlSettingsFile::~XmlSettingsFile() {
  if (m_hFile.IsValid() || (m_pSink && !m_bClosed)) Close();
}

bool XmlSettingsFile::Write(std::u16string_view text) {
  if (m_pSink) {
    if (m_bClosed) return false;
    std::string utf8 = PalUtf16ToUtf8(text);
    if (utf8.size() > kMaxWriteBytes) return false;
    m_pSink->append(utf8);
    return true;
  }
  if (!m_bWrite || m_hFile.IsInvalid()) return false;
  std::string utf8 = PalUtf16ToUtf8(text);
  if (utf8.size() > kMaxWriteBytes) return false;
  DWORD written = 0;
  // A short write counts as a failure. The flag stays set, so Close reports it even when the
  // caller ignored the result of this call.
  if (!WriteFile(m_hFile.Get(), utf8.data(), DWORD(utf8.size()), &written, nullptr) ||
      written != utf8.size()) {
    m_bFailed = true;
    return false;
  }
  return true;
}

bool XmlSettingsFile::ReadAll(std::string* content, size_t maxBytes) {
  content->clear();
  if (m_bWrite || m_hFile.IsInvalid()) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_hFile.Get(), &size) || size.QuadPart < 0 || uint64_t(size.QuadPart) > maxBytes)
    return false;
  content->resize(size_t(size.QuadPart));
  size_t done = 0;
  // ReadFile may return fewer bytes than asked for, so reading goes on until the size taken above
  // is reached. Bytes added to the file after that size was taken are not read.
  while (done < content->size()) {
    DWORD got = 0;
    if (!ReadFile(m_hFile.Get(), content->data() + done, DWORD(content->size() - done), &got, nullptr))
      return false;
    if (got == 0) break;  // the file shrank meanwhile
    done += got;
  }
  content->resize(done);
  return true;
}

// The result covers the whole life of the object, not just this call, since m_bFailed is never
// reset here. A second call writes no second closing tag and gives the same answer. For a file,
// the flush comes before the handle is closed so that an error in storing the data can still be
// reported.
bool XmlSettingsFile::Close() {
  if (m_pSink) {
    if (!m_bClosed) Write(u"</xml>\r\n");
    m_bClosed = true;
    return !m_bFailed;
  }
  if (m_hFile.IsInvalid()) return !m_bFailed;
  if (m_bWrite) {
    Write(u"</xml>\r\n");
    if (!FlushFileBuffers(m_hFile.Get())) m_bFailed = true;
  }
  m_hFile.Close();
  return !m_bFailed;
}

// ---- export -----------------------------------------------------------------------------------

BOOL CServiceSettings::ExportXml(LPCWSTR path, const std::vector<UsbDevRule>& rules) {
  // The whole text is built in memory first. When the export fails halfway, the file at path has
  // not been touched yet.
  std::string content;
  if (!ExportXmlContent(rules, &content)) return 0;
  std::string error;
  if (!SettingsReplaceFile(PalPathToNative(path), content, &error)) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  return 1;
}

BOOL CServiceSettings::ExportXmlContent(const std::vector<UsbDevRule>& rules, std::string* content) {
  content->clear();
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // The header is written on construction, so from here on *content holds a partial document even
  // when a later step gives up.
  XmlSettingsFile file(content);

  // Nicknames: every value of "NickNames", as the registry enumerates them.
  hkey_holder nicks;
  if (RegOpenKeyExW(key.Get(), u"NickNames", 0, KEY_READ, nicks.Address()) == ERROR_SUCCESS) {
    file.Write(u"<nickname>\r\n");
    // The upper bound ends the loop even if the enumeration keeps failing with something other
    // than ERROR_NO_MORE_ITEMS. The buffers hold a name of 256 characters with its NUL and 512
    // bytes of data; an entry that does not fit is skipped and the next index is tried.
    for (DWORD i = 0; i < 65536; ++i) {
      WCHAR name[257];
      DWORD chars = 257;
      BYTE data[512];
      DWORD size = sizeof(data);
      DWORD type = 0;
      LSTATUS r = RegEnumValueW(nicks.Get(), i, name, &chars, nullptr, &type, data, &size);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS || chars == 0) continue;  // too long a name or data
      // RegEnumValueW gives the name's length without its terminator, and the import requires one,
      // so it is added here. The data is encoded as stored.
      std::vector<BYTE> nameBytes = Utf16Le(std::u16string_view(name, chars), true);
      file.Write(u"<devicename>\r\n\t<![CDATA[" + Base64Text(nameBytes.data(), nameBytes.size()) +
                 u"]]>\r\n</devicename>\r\n");
      file.Write(u"<deviceinfo>\r\n\t<![CDATA[" + Base64Text(data, size) + u"]]>\r\n</deviceinfo>\r\n");
    }
    file.Write(u"</nickname>\r\n");
  }
  nicks.Close();

  std::vector<PortNameEntry> ports;
  EnumPortNames(&ports);
  for (const PortNameEntry& p : ports) {
    // The element is gathered into one string and written by one call, so number and name go out
    // together or not at all. The 64-bit location is printed as a signed number:
    // 0xFFFFFFFFFFFFFFFF stands as -1, which ParseSigned64 and the cast in OnStart turn back into
    // the same bits.
    std::u16string text = u"<portname>\r\n" +
                          pal::FormatString(u"\t<portnumber iNum=\"%I64d\" />\r\n", int64_t(p.u64Location));
    if (!p.sName.empty()) {
      std::vector<BYTE> bytes = Utf16Le(p.sName, false);
      text += u"<portnickname>\r\n\t<![CDATA[" + Base64Text(bytes.data(), bytes.size()) +
              u"]]>\r\n</portnickname>\r\n";
    }
    text += u"</portname>\r\n";
    file.Write(text);
  }

  for (const UsbDevRule& r : rules) {
    std::u16string pass;
    if (!DevicePassToFile(r.Rule.DevicePass, &pass)) continue;  // never written in clear
    file.Write(u"<rule>\r\n");
    // TSmask is printed through int, so 0xFFFFFFFF appears as -1. ParseNumber accepts such
    // negative forms and restores the bits, which is why the reader may not refuse a minus sign
    // for unsigned fields.
    file.Write(pal::FormatString(
        u"<devicerule RuleName=\"%s\" DevicePass=\"%s\" TSmask=\"%d\" Share=\"%d\" Enable=\"%d\" "
        u"ForceDisconnect=\"%d\" RuleTTL=\"%d\" NewSerial=\"%s\" NewName=\"%s\" CachingLevel=\"%d\" "
        u"PostponeShare=\"%d\"/>\r\n",
        XmlEscapeAttribute(FieldText(r.Rule.RuleName, 256)).c_str(), pass.c_str(), int(r.Rule.TSmask),
        int(r.Rule.Share), int(r.Rule.Enable), int(r.Rule.ForceDisconnect), int(r.Rule.RuleTTL),
        XmlEscapeAttribute(FieldText(r.Rule.NewSerial, 256)).c_str(),
        XmlEscapeAttribute(FieldText(r.Rule.NewName, 256)).c_str(), int(r.Rule.CachingLevel),
        int(r.Rule.PostponeShare)));
    // strnlen keeps the read inside the array when the serial fills it without a NUL.
    const std::string serial(r.Info.Serial, strnlen(r.Info.Serial, sizeof(r.Info.Serial)));
    // A serial number that an XML text cannot carry byte for byte (not UTF-8, or with control
    // characters) goes as hex in SerialHex as well, so that the rule still matches its device
    // after an import.
    const bool plain = SerialIsPlainText(serial);
    // For a serial that is not plain text, Serial is written empty and SerialHex carries the
    // bytes: 41 01 gives Serial="" SerialHex="4101". The temporary strings behind the c_str()
    // calls live until this full expression ends, so they must stay inside the call and not be
    // stored as pointers beforehand.
    file.Write(pal::FormatString(
        u"<deviceinfo Vid=\"%d\" Pid=\"%d\" bcdDevice=\"%d\" Serial=\"%s\"%s Port_low=\"%u\" "
        u"Port_high=\"%u\" IfaceCnt=\"%u\" >\r\n",
        int(r.Info.Vid), int(r.Info.Pid), int(r.Info.bcdDevice),
        plain ? XmlEscapeAttribute(PalUtf8ToUtf16(serial)).c_str() : u"",
        plain ? u"" : (u" SerialHex=\"" + HexText(serial) + u"\"").c_str(), unsigned(r.Info.Port_low),
        unsigned(r.Info.Port_high), unsigned(r.Info.IfaceCnt)));
    std::vector<uint32_t> ifaces(r.Info.devinterface);
    // Sorting puts 0xFFFFFFFF, the largest value, at the end, so the break below drops nothing but
    // such markers. The set {5, 0xFFFFFFFF, 2} is written as 2 and 5.
    std::sort(ifaces.begin(), ifaces.end());
    for (uint32_t n : ifaces) {
      if (n == 0xFFFFFFFFu) break;
      file.Write(pal::FormatString(u"\t<devinterface iNum=\"%u\" />\r\n", unsigned(n)));
    }
    for (const DevClassTriple& t : r.Info.devclass) {
      file.Write(pal::FormatString(u"\t<devclass Class=\"%d\" SubClass=\"%d\" Protocol=\"%d\" />\r\n",
                                   int(t.Class), int(t.SubClass), int(t.Protocol)));
    }
    file.Write(u"</deviceinfo>\r\n");
    file.Write(u"</rule>\r\n");
  }

  WORD port;
  if (GetPortNumber(&port)) file.Write(pal::FormatString(u"<tcp port=\"%d\" />\r\n", int(port)));

  PasswordSettings password;
  if (GetPassword(&password)) {
    // Taken out now because the structure is wiped before the element is written.
    const bool use = password.UsePassword != 0;
    std::u16string clear = FieldText(password.Password, 256);
    std::string sealed;
    bool ok = true;
    // An empty password needs no sealing and is written as an empty attribute. Otherwise its
    // UTF-16LE bytes are sealed without a terminator, and ReadSequrity expects exactly that form:
    // an even count of bytes with no NUL inside.
    if (!clear.empty()) {
      std::vector<BYTE> bytes = Utf16Le(clear, false);
      ok = secretprotect::SealToText(secretprotect::kPurposeServerPassword, bytes.data(), bytes.size(), &sealed);
      secretprotect::Wipe(bytes.data(), bytes.size());
    }
    secretprotect::Wipe(clear.data(), clear.size() * 2);
    secretprotect::Wipe(&password, sizeof(password));
    // If sealing failed, the element is left out altogether, so the file carries neither a clear
    // password nor a setting that claims there is none.
    if (ok) {
      file.Write(pal::FormatString(u"<sequrity usepassword=\"%s\" password=\"%S\" />\r\n",
                                   use ? u"TRUE" : u"FALSE", sealed.c_str()));
    }
  }
  // A write that failed on the way (a full disk) makes the whole export fail.
  return file.Close() ? 1 : 0;
}

// ---- import -----------------------------------------------------------------------------------

namespace {

// Names the element whose base64 text is being collected. OnStart sets it, OnCdataStart checks it,
// and OnEnd puts it back to kNone.
enum class Cdata { kNone, kDeviceName, kNickName, kPortName };

// Everything the expat callbacks share during one parse. It lives on the stack of
// ParseSettingsXml, and out points at the caller's result, which is filled while parsing and
// emptied again if the parse fails.
struct ParseState {
  XML_Parser parser = nullptr;
  ImportedSettings* out = nullptr;
  std::u16string error;

  bool xmlOpen = false;
  bool xmlSeen = false;
  // Counts of elements now open, raised in OnStart and lowered in OnEnd. The handlers work out an
  // element's place from them, since expat passes no parent; a new element therefore needs its
  // change in both handlers.
  int tcp = 0, sequrity = 0, nickname = 0, devicename = 0, nickInfo = 0, rule = 0, devicerule = 0,
      ruleInfo = 0, portname = 0, portnumber = 0, portnickname = 0, devclass = 0, devinterface = 0;

  // The rule being read.
  DeviceInfo info;
  DeviceRule action;
  std::vector<DevClassTriple> triples;
  std::vector<uint32_t> interfaces;

  // Base64 texts, decoded after the parse.
  Cdata cdataTarget = Cdata::kNone;
  bool inCdata = false;
  std::string cdata;
  // The text of the last devicename, held until the deviceinfo after it completes the pair.
  // hasPendingKey is separate because the text itself may be empty.
  std::string pendingKey;
  bool hasPendingKey = false;
  std::vector<std::pair<std::string, std::string>> nickRaw;
  std::vector<std::pair<ULONGLONG, std::string>> portRaw;
  // Port names past the most a file may bring are counted, not kept (a store of an older
  // installation may have held more); the name of such a port is dropped.
  size_t portsPastLimit = 0;
  size_t rulesPastLimit = 0;
  size_t nicksPastLimit = 0;
  // Set while the port last read is past the limit, so its name is dropped and not added to the
  // last port kept.
  bool portSkipped = false;

  // The rule being read: its number in the file (from 1), the bad values met so far, and
  // whether one of them disables it.
  size_t ruleNumber = 0;
  std::vector<std::u16string> ruleProblems;
  bool ruleDisabled = false;
  size_t warningsLeftOut = 0;

  bool failed() const { return !error.empty(); }
};

// The first error wins; later calls leave the text as it is. Stopping the parser does not end the
// running callback, and expat may still deliver a few events afterwards, so callers return at once
// and the handlers test failed() first.
void Fail(ParseState* s, std::u16string text) {
  if (s->error.empty()) s->error = std::move(text);
  XML_StopParser(s->parser, XML_FALSE);
}

// Element and attribute names match without regard to case, so Port and port are the same here.
bool NameIs(const XML_Char* name, const char* want) {
  return PalEqualNoCase(PalUtf8ToUtf16(name), PalUtf8ToUtf16(want));
}

// Numbers: decimal digits with an optional leading minus; the value must fit `bits` bits
// either as an unsigned number or, negative, as a two's complement one.
bool ParseNumber(const char* text, int bits, uint64_t* value) {
  // Digits are gathered as an unsigned magnitude and the sign is applied at the end. With 16 bits,
  // "-1" gives 0xFFFF, "-32768" gives 0x8000, and "-32769" and "65536" are refused. A leading
  // plus, blanks and an empty text are refused as well.
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (!*p) return false;
  uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = uint64_t(*p - '0');
    // Tests for overflow before multiplying: v * 10 + d fits in 64 bits exactly when v is not
    // above (UINT64_MAX - d) / 10.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t mask = bits == 64 ? UINT64_MAX : ((uint64_t(1) << bits) - 1);
  if (!negative) {
    if (v > mask) return false;
    *value = v;
    return true;
  }
  const uint64_t limit = uint64_t(1) << (bits - 1);  // magnitude of the most negative value
  if (v > limit) return false;
  *value = (0 - v) & mask;
  return true;
}

// Unlike ParseNumber this accepts a leading plus and keeps the sign. The negative side reaches one
// further than the positive: "-9223372036854775808" is taken, "9223372036854775808" is not.
bool ParseSigned64(const char* text, int64_t* value) {
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (!*p) return false;
  uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = uint64_t(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!negative && v > uint64_t(INT64_MAX)) return false;
  if (negative && v > uint64_t(INT64_MAX) + 1) return false;
  *value = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

// Matches without regard to case; other words, such as "yes", are refused and leave *value
// unchanged.
bool ParseTruth(const char* text, DWORD* value) {
  const std::u16string t = PalUtf8ToUtf16(text);
  for (const char16_t* yes : {u"true", u"on", u"1"})
    if (PalEqualNoCase(t, yes)) return *value = 1, true;
  for (const char16_t* no : {u"false", u"off", u"0"})
    if (PalEqualNoCase(t, no)) return *value = 0, true;
  return false;
}

// An attribute value as a warning quotes it: at most 40 characters, control characters as '?'.
std::u16string Quoted(const char* text) {
  // One byte past the limit is looked at to learn whether the text goes on. A text of exactly 40
  // bytes is quoted whole, a longer one is cut to 40 and gets the dots.
  std::string t(text, strnlen(text, 41));
  if (t.size() > 40) t = t.substr(0, 40) + "...";
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return PalUtf8ToUtf16(t);
}

void Warn(ParseState* s, std::u16string text) {
  // A file full of bad values cannot grow the list without bound: past the limit, warnings are
  // counted, and ParseSettingsXml adds one closing line with that count.
  if (s->out->Warnings.size() < kSettingsXmlMaxWarnings)
    s->out->Warnings.push_back(std::move(text));
  else
    ++s->warningsLeftOut;
}

// A bad value of the rule being read: its field keeps its default. `disable`: the default
// could make the rule apply to more devices (or drop its password), so the rule is read
// disabled.
void RuleProblem(ParseState* s, std::u16string text, bool disable) {
  // The problems are held back until the rule ends. Only then is the rule's name known for the
  // warning, and only then can Enable be forced to 0 without a later Enable attribute setting it
  // again.
  if (disable) s->ruleDisabled = true;
  s->ruleProblems.push_back(std::move(text));
}

bool NumberOk(const char* text, int bits, uint64_t min, uint64_t max, uint64_t* value) {
  // *value is overwritten even when the number is then found out of range, so callers use it only
  // after a true result.
  return ParseNumber(text, bits, value) && *value >= min && *value <= max;
}

// A number of the rule being read; false (a problem noted, the field left as it is) when it
// is not a number of its field.
bool RuleNumberAttr(ParseState* s, const char* name, const char* text, int bits, uint64_t min,
                    uint64_t max, uint64_t* value, const char16_t* fallback, bool disable = false) {
  // The fallback text serves the message alone. The field's real default is what the caller set
  // before reading the attributes, so the two must be changed together. A negative text is tested
  // in its wrapped form: for Share, "-1" becomes 255 and fails the maximum of 2.
  if (NumberOk(text, bits, min, max, value)) return true;
  RuleProblem(s,
              pal::FormatString(u"the value \"%s\" of %S is not a number of its field (%I64u to %I64u); "
                                u"%s is used%s",
                                Quoted(text).c_str(), name, min, max, fallback,
                                disable ? u" and the rule is disabled" : u""),
              disable);
  return false;
}

// A wide text attribute into a field of `chars` characters (the terminator included); false
// when it does not fit (the field is then left empty).
bool WideAttr(const char* text, WCHAR* field, size_t chars) {
  // Clearing first leaves the rest of the field zero, so it stays terminated. A field of 256 takes
  // at most 255 characters.
  std::memset(field, 0, chars * sizeof(WCHAR));
  const std::u16string w = PalUtf8ToUtf16(text);
  if (w.size() >= chars || w.find(u'\0') != std::u16string::npos) return false;
  std::copy(w.begin(), w.end(), field);
  return true;
}

void RuleTextAttr(ParseState* s, const char* name, const char* text, WCHAR* field) {
  if (!WideAttr(text, field, 256))
    RuleProblem(s, pal::FormatString(u"the text of %S is too long; it is left empty", name), false);
}

// DevicePass as the file carries it: the protected text, or an older base64 text. The reason
// when it cannot be taken (the field is then empty).
const char16_t* DevicePassAttr(const char* text, WCHAR* field) {
  const size_t length = strlen(text);
  std::memset(field, 0, 256 * sizeof(WCHAR));
  // The limit holds for the text as it stands in the file. An unsealed text still has to pass the
  // shorter limit of 255 characters below.
  if (length > 1019) return u"it is too long";
  if (length == 0) return nullptr;
  std::string memoryText;
  if (secretprotect::IsSealedText(text)) {
    std::vector<uint8_t> clear;
    if (!secretprotect::OpenText(secretprotect::kPurposeDevicePass, text, &clear))
      return u"it cannot be recovered on this computer";
    memoryText.assign(clear.begin(), clear.end());
    secretprotect::Wipe(clear.data(), clear.size());
  } else {
    memoryText = text;
  }
  // Whatever its source, the text must be a sound base64 block of a short enough password.
  uint8_t* bytes = nullptr;
  size_t size = 0;
  // The decoding is a test only, and its bytes are wiped and freed at once; what goes into the
  // field is the base64 text itself, as DevicePassToFile expects it. A text that decodes to
  // nothing is refused, since it would amount to a rule without a password. 255 characters leave
  // room for the terminator in a field of 256.
  bool ok = memoryText.size() <= 255 &&
            std::all_of(memoryText.begin(), memoryText.end(), [](char c) { return IsBase64Char(char16_t(c)); }) &&
            yorbkit::Base64Decode(memoryText.data(), memoryText.size(), &bytes, &size) == 0 && size > 0;
  if (bytes) {
    secretprotect::Wipe(bytes, size);
    free(bytes);
  }
  if (ok) std::copy(memoryText.begin(), memoryText.end(), field);
  secretprotect::Wipe(memoryText.data(), memoryText.size());
  return ok ? nullptr : u"it is not a base64 text of a device password";
}

void OnDeviceRule(ParseState* s, const XML_Char** atts) {
  // Starts from defaults, so an attribute that is missing or bad leaves its field at the default
  // value. Unknown attributes are ignored, which lets a file with additional ones still be read.
  s->action = DeviceRule();
  DeviceRule& a = s->action;
  for (int i = 0; atts[i]; i += 2) {
    const char* n = atts[i];
    const char* v = atts[i + 1];
    uint64_t x;
    if (NameIs(n, "RuleName")) RuleTextAttr(s, "RuleName", v, a.RuleName);
    else if (NameIs(n, "NewSerial")) RuleTextAttr(s, "NewSerial", v, a.NewSerial);
    else if (NameIs(n, "NewName")) RuleTextAttr(s, "NewName", v, a.NewName);
    else if (NameIs(n, "DevicePass")) {
      // A password that cannot be taken must not turn into "no password".
      if (const char16_t* why = DevicePassAttr(v, a.DevicePass))
        RuleProblem(s, pal::FormatString(u"DevicePass cannot be read (%s); the rule is disabled", why), true);
    }
    else if (NameIs(n, "TSmask")) { if (RuleNumberAttr(s, "TSmask", v, 32, 0, 0xFFFFFFFFu, &x, u"0")) a.TSmask = uint32_t(x); }
    else if (NameIs(n, "Share")) { if (RuleNumberAttr(s, "Share", v, 8, 0, 2, &x, u"0")) a.Share = uint8_t(x); }
    else if (NameIs(n, "Enable")) { if (RuleNumberAttr(s, "Enable", v, 8, 0, 0xFF, &x, u"0")) a.Enable = uint8_t(x); }
    // Kept as it stands: 1 allows taking the device over, any other value does not.
    else if (NameIs(n, "ForceDisconnect")) { if (RuleNumberAttr(s, "ForceDisconnect", v, 8, 0, 0xFF, &x, u"0")) a.ForceDisconnect = uint8_t(x); }
    else if (NameIs(n, "RuleTTL")) { if (RuleNumberAttr(s, "RuleTTL", v, 8, 0, 2, &x, u"0")) a.RuleTTL = uint8_t(x); }
    // 0 (stored by older programs) is the default level.
    else if (NameIs(n, "CachingLevel")) { if (RuleNumberAttr(s, "CachingLevel", v, 32, 0, 10, &x, u"10")) a.CachingLevel = x == 0 ? 10u : uint32_t(x); }
    else if (NameIs(n, "PostponeShare")) { if (RuleNumberAttr(s, "PostponeShare", v, 8, 0, 1, &x, u"0")) a.PostponeShare = uint8_t(x); }
  }
}

// Fills the match part of the current rule. Problems with the location or the serial disable the
// rule, because without that condition it could match more devices; a bad Vid, Pid, bcdDevice or
// IfaceCnt is replaced by 0 with a warning.
void OnRuleDeviceInfo(ParseState* s, const XML_Char** atts) {
  DeviceInfo& d = s->info;
  d.Vid = d.Pid = d.bcdDevice = 0;
  std::memset(d.Serial, 0, sizeof(d.Serial));
  d.SetPortPath(kNoPortPath);
  d.IfaceCnt = 0;
  // These flags make the result independent of the order of the attributes: a sound SerialHex
  // beats Serial on either side of it, and one bad part spoils the whole location or serial.
  bool low = false, high = false, hexSerial = false, badLocation = false, badSerial = false;
  uint32_t portLow = 0, portHigh = 0;
  for (int i = 0; atts[i]; i += 2) {
    const char* n = atts[i];
    const char* v = atts[i + 1];
    uint64_t x;
    if (NameIs(n, "Vid")) { if (RuleNumberAttr(s, "Vid", v, 16, 0, 0xFFFF, &x, u"0")) d.Vid = uint16_t(x); }
    else if (NameIs(n, "Pid")) { if (RuleNumberAttr(s, "Pid", v, 16, 0, 0xFFFF, &x, u"0")) d.Pid = uint16_t(x); }
    else if (NameIs(n, "bcdDevice")) { if (RuleNumberAttr(s, "bcdDevice", v, 16, 0, 0xFFFF, &x, u"0")) d.bcdDevice = uint16_t(x); }
    else if (NameIs(n, "Port_low")) {
      if (RuleNumberAttr(s, "Port_low", v, 32, 0, 0xFFFFFFFFu, &x, u"no location", true)) portLow = uint32_t(x), low = true;
      else badLocation = true;
    }
    else if (NameIs(n, "Port_high")) {
      if (RuleNumberAttr(s, "Port_high", v, 32, 0, 0xFFFFFFFFu, &x, u"no location", true)) portHigh = uint32_t(x), high = true;
      else badLocation = true;
    }
    else if (NameIs(n, "IfaceCnt")) { if (RuleNumberAttr(s, "IfaceCnt", v, 32, 0, 0xFFFFFFFFu, &x, u"0")) d.IfaceCnt = uint32_t(x); }
    else if (NameIs(n, "Serial")) {
      // 8-bit text as the device reports it; the stored form keeps 255 bytes.
      const size_t length = strlen(v);
      if (length > 255) {
        RuleProblem(s, u"the text of Serial is too long; it is left empty and the rule is disabled", true);
        badSerial = true;
      } else if (!hexSerial && !badSerial) {
        std::memcpy(d.Serial, v, length);
      }
    }
    else if (NameIs(n, "SerialHex")) {
      // The byte-exact form of a serial number the text form cannot carry; it wins.
      std::string bytes;
      if (!HexBytes(v, &bytes) || bytes.size() > 255 || bytes.find('\0') != std::string::npos) {
        RuleProblem(s, u"the value of SerialHex is not a sound hex text; the serial is left empty and the rule is disabled",
                    true);
        badSerial = true;
      } else if (!badSerial) {
        std::memset(d.Serial, 0, sizeof(d.Serial));
        std::memcpy(d.Serial, bytes.data(), bytes.size());
        hexSerial = true;
      }
    }
  }
  // Clears a serial that was sound itself when its other form was bad, so the outcome matches the
  // warning that the serial is left empty.
  if (badSerial) std::memset(d.Serial, 0, sizeof(d.Serial));
  // One half is enough for a location; the other then counts as 0. Port_low 5 with Port_high 1
  // gives 0x100000005. If neither half is given, or one is bad, the path stays kNoPortPath.
  if ((low || high) && !badLocation) d.SetPortPath((uint64_t(portHigh) << 32) | portLow);
}

// The password settings of a sequrity element; a reason when they cannot be taken.
const char16_t* ReadSequrity(const XML_Char** atts, PasswordSettings* p) {
  // The caller passes a zeroed structure, so characters copied in below are followed by a
  // terminator. On a refusal *p may be partly filled, and the caller must then not use it.
  for (int i = 0; atts[i]; i += 2) {
    if (NameIs(atts[i], "usepassword")) {
      if (!ParseTruth(atts[i + 1], &p->UsePassword)) return u"usepassword is not a truth value";
    } else if (NameIs(atts[i], "password")) {
      const char* v = atts[i + 1];
      if (strlen(v) > 1023) return u"the password is too long";
      if (secretprotect::IsSealedText(v)) {
        std::vector<uint8_t> clear;
        const char16_t* why = nullptr;
        // The opened bytes must be whole UTF-16 units, at most 255 of them, or 510 bytes, which
        // leaves the last unit of the field as its NUL.
        if (!secretprotect::OpenText(secretprotect::kPurposeServerPassword, v, &clear) ||
            clear.size() % 2 != 0 || clear.size() > 255 * 2) {
          why = u"the password cannot be recovered on this computer";
        } else {
          for (size_t k = 0; k < clear.size(); k += 2) p->Password[k / 2] = char16_t(clear[k] | (clear[k + 1] << 8));
          // A NUL inside the password would make it shorter for later readers. The bytes 41 00 00
          // 00 42 00 are 3 units but a text of length 1, so they are refused.
          if (PalStrLenW(p->Password) != clear.size() / 2) why = u"the password is damaged";
        }
        // The reason is kept in a variable instead of being returned on the spot, so that the
        // clear bytes are wiped on each path.
        secretprotect::Wipe(clear.data(), clear.size());
        if (why) return why;
      } else if (!WideAttr(v, p->Password, 256)) {
        // An older file holds the password in clear.
        return u"the password is too long";
      }
    }
  }
  // Turning the password on with an empty text would replace the stored password by none, so the
  // whole element is refused. Without usepassword set, an empty password is accepted.
  if (p->UsePassword && p->Password[0] == 0) return u"it asks for a password but holds none";
  return nullptr;
}

// Handles the start of an element: first the root, then each known element with a check that it
// stands in its place. A misplaced element fails the parse, while the values inside tcp and
// sequrity can at worst cost their own setting. The order of tests inside a branch matters little,
// but the counter must be raised before the element's children arrive.
void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed()) return;
  if (NameIs(name, "xml")) {
    if (s->xmlSeen) return Fail(s, u"The element xml occurs twice.");
    s->xmlOpen = s->xmlSeen = true;
    for (int i = 0; atts[i]; i += 2) {
      uint64_t x;
      if (!NameIs(atts[i], "version")) continue;
      if (NumberOk(atts[i + 1], 32, 0, 0xFFFFFFFFu, &x)) {
        s->out->dwVersion = DWORD(x);
        if (x > uint64_t(kSettingsXmlVersion))
          Warn(s,
               pal::FormatString(u"The file is of format version %u, newer than this service's %d: "
                                 u"what version %d does not know of it is not imported.",
                                 unsigned(x), kSettingsXmlVersion, kSettingsXmlVersion));
      } else {
        s->out->dwVersion = kSettingsXmlVersion;
        Warn(s, pal::FormatString(u"The format version \"%s\" is not a number; version %d is assumed.",
                                  Quoted(atts[i + 1]).c_str(), kSettingsXmlVersion));
      }
    }
    return;
  }
  if (!s->xmlOpen) return Fail(s, u"The document does not begin with the element xml.");
  if (NameIs(name, "tcp")) {
    ++s->tcp;
    for (int i = 0; atts[i]; i += 2) {
      uint64_t x;
      if (!NameIs(atts[i], "port")) continue;
      if (NumberOk(atts[i + 1], 16, 1, 0xFFFF, &x)) {
        s->out->wPort = WORD(x);
        s->out->bHasPort = TRUE;
      } else {
        s->out->bHasPort = FALSE;
        Warn(s, pal::FormatString(u"The TCP port \"%s\" is not a port (1 to 65535); the port is not imported.",
                                  Quoted(atts[i + 1]).c_str()));
      }
    }
  } else if (NameIs(name, "sequrity")) {
    ++s->sequrity;
    // The settings are read into a local copy and taken over as a whole, so a refused element does
    // not leave a half-filled password in the result. The copy is wiped in both cases.
    PasswordSettings p;
    std::memset(&p, 0, sizeof(p));
    if (const char16_t* why = ReadSequrity(atts, &p)) {
      Warn(s, pal::FormatString(u"The password settings are not imported: %s.", why));
    } else {
      s->out->Password = p;
      s->out->bHasPassword = TRUE;
    }
    secretprotect::Wipe(&p, sizeof(p));
  } else if (NameIs(name, "nickname")) {
    if (s->nickname || s->rule || s->portname) return Fail(s, u"The element nickname is misplaced.");
    ++s->nickname;
  } else if (NameIs(name, "devicename")) {
    // hasPendingKey forces strict pairs: after one devicename, its deviceinfo must come before the
    // next devicename.
    if (!s->nickname || s->rule || s->devicename || s->nickInfo || s->hasPendingKey)
      return Fail(s, u"The element devicename is misplaced.");
    ++s->devicename;
    s->cdataTarget = Cdata::kDeviceName;
    s->cdata.clear();
  } else if (NameIs(name, "deviceinfo")) {
    // The name deviceinfo has two meanings. Inside nickname it holds the text for the pending
    // device name, and inside rule it holds the match part; anywhere else it is an error.
    if (s->nickname && !s->rule) {
      if (s->devicename || s->nickInfo || !s->hasPendingKey)
        return Fail(s, u"The element deviceinfo is misplaced.");
      ++s->nickInfo;
      s->cdataTarget = Cdata::kNickName;
      s->cdata.clear();
    } else if (s->rule && !s->nickname) {
      if (s->ruleInfo || s->devicerule) return Fail(s, u"The element deviceinfo is misplaced.");
      ++s->ruleInfo;
      OnRuleDeviceInfo(s, atts);
    } else {
      return Fail(s, u"The element deviceinfo is misplaced.");
    }
  } else if (NameIs(name, "rule")) {
    if (s->rule || s->nickname || s->portname) return Fail(s, u"The element rule is misplaced.");
    ++s->rule;
    // Clears what the previous rule left behind. The number goes up even for rules that will be
    // dropped, so warnings count rules as they stand in the file.
    s->info = DeviceInfo();
    s->info.Vid = s->info.Pid = s->info.bcdDevice = 0;
    s->info.IfaceCnt = 0;
    s->action = DeviceRule();
    s->triples.clear();
    s->interfaces.clear();
    ++s->ruleNumber;
    s->ruleProblems.clear();
    s->ruleDisabled = false;
  } else if (NameIs(name, "devicerule")) {
    if (!s->rule || s->devicerule || s->ruleInfo) return Fail(s, u"The element devicerule is misplaced.");
    ++s->devicerule;
    OnDeviceRule(s, atts);
  } else if (NameIs(name, "devclass")) {
    // Both kinds of entry must stand directly in the rule's deviceinfo and may not be nested in
    // each other.
    if (!s->ruleInfo || s->devclass || s->devinterface) return Fail(s, u"The element devclass is misplaced.");
    if (s->triples.size() >= kMaxTriples) return Fail(s, u"A rule holds too many class triples.");
    ++s->devclass;
    DevClassTriple t;
    for (int i = 0; atts[i]; i += 2) {
      uint64_t x;
      if (NameIs(atts[i], "Class")) { if (RuleNumberAttr(s, "Class", atts[i + 1], 16, 0, 0xFFFF, &x, u"0")) t.Class = uint16_t(x); }
      else if (NameIs(atts[i], "SubClass")) { if (RuleNumberAttr(s, "SubClass", atts[i + 1], 16, 0, 0xFFFF, &x, u"0")) t.SubClass = uint16_t(x); }
      else if (NameIs(atts[i], "Protocol")) { if (RuleNumberAttr(s, "Protocol", atts[i + 1], 16, 0, 0xFFFF, &x, u"0")) t.Protocol = uint16_t(x); }
    }
    s->triples.push_back(t);
  } else if (NameIs(name, "devinterface")) {
    if (!s->ruleInfo || s->devclass || s->devinterface) return Fail(s, u"The element devinterface is misplaced.");
    ++s->devinterface;
    for (int i = 0; atts[i] && !s->failed(); i += 2) {
      uint64_t x;
      // Without the number the rule could name the whole device instead of its interfaces.
      if (NameIs(atts[i], "iNum") &&
          RuleNumberAttr(s, "iNum", atts[i + 1], 32, 0, 0xFFFFFFFFu, &x, u"no interface", true)) {
        // A repeated number is dropped without a warning and does not count toward the limit. A
        // linear search is enough for at most 256 entries.
        if (std::find(s->interfaces.begin(), s->interfaces.end(), uint32_t(x)) == s->interfaces.end()) {
          if (s->interfaces.size() >= kMaxInterfaces) return Fail(s, u"A rule holds too many interface numbers.");
          s->interfaces.push_back(uint32_t(x));
        }
      }
    }
  } else if (NameIs(name, "portname")) {
    if (s->portname || s->rule || s->nickname) return Fail(s, u"The element portname is misplaced.");
    ++s->portname;
  } else if (NameIs(name, "portnumber")) {
    if (!s->portname || s->portnumber || s->portnickname) return Fail(s, u"The element portnumber is misplaced.");
    ++s->portnumber;
    int64_t location;
    // Stricter than the other elements: iNum must be the first attribute and match in case. A bad
    // location fails the whole file, since a port name means nothing without its port.
    if (!atts[0] || std::strcmp(atts[0], "iNum") != 0 || !ParseSigned64(atts[1], &location))
      return Fail(s, u"The element portnumber has no location iNum.");
    s->portSkipped = s->portRaw.size() >= kSettingsXmlMaxPortNames;
    if (s->portSkipped)
      ++s->portsPastLimit;
    else
      s->portRaw.push_back({ULONGLONG(location), std::string()});
  } else if (NameIs(name, "portnickname")) {
    if (!s->portname || s->portnumber || s->portnickname) return Fail(s, u"The element portnickname is misplaced.");
    if (s->portRaw.empty() && !s->portSkipped)
      return Fail(s, u"The element portnickname has no port.");
    ++s->portnickname;
    s->cdataTarget = Cdata::kPortName;
    s->cdata.clear();
  }
  // Any other element is ignored.
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed()) return;
  // Lowers the counter of an element that ends. False means the counter was already 0; the parse
  // has then been failed and the caller must not go on.
  auto close = [s](int* counter, const char16_t* what) {
    if (*counter <= 0) return Fail(s, pal::FormatString(u"The end of %s does not match.", what)), false;
    --*counter;
    return true;
  };
  if (NameIs(name, "xml")) {
    s->xmlOpen = false;
  } else if (!s->xmlOpen) {
    return;
  } else if (NameIs(name, "tcp")) {
    close(&s->tcp, u"tcp");
  } else if (NameIs(name, "sequrity")) {
    close(&s->sequrity, u"sequrity");
  } else if (NameIs(name, "nickname")) {
    if (!close(&s->nickname, u"nickname")) return;
    // Each name must have found its text by the end of the list; a devicename left over fails the
    // file.
    if (s->hasPendingKey) return Fail(s, u"A devicename has no deviceinfo.");
  } else if (NameIs(name, "devicename")) {
    if (!close(&s->devicename, u"devicename")) return;
    s->pendingKey = std::move(s->cdata);
    s->hasPendingKey = true;
    s->cdataTarget = Cdata::kNone;
  } else if (NameIs(name, "deviceinfo")) {
    // The same split as in OnStart: an open nickname text is ended here, otherwise the rule's
    // deviceinfo.
    if (s->nickInfo) {
      --s->nickInfo;
      if (s->nickRaw.size() < kSettingsXmlMaxNickNames)
        s->nickRaw.push_back({std::move(s->pendingKey), std::move(s->cdata)});
      else
        ++s->nicksPastLimit;
      // Done for a dropped pair too; otherwise the next devicename would be reported as misplaced.
      s->pendingKey.clear();
      s->hasPendingKey = false;
      s->cdataTarget = Cdata::kNone;
    } else {
      close(&s->ruleInfo, u"deviceinfo");
    }
  } else if (NameIs(name, "rule")) {
    if (!close(&s->rule, u"rule")) return;
    UsbDevRule r;
    r.RuleId = kNoRuleId;
    r.Info = s->info;
    r.Info.devclass = s->triples;
    std::vector<uint32_t> ifaces = s->interfaces;
    std::sort(ifaces.begin(), ifaces.end());
    r.Info.devinterface = ifaces;
    r.Rule = s->action;
    r.Tags.clear();
    const std::u16string ruleName = FieldText(s->action.RuleName, 256);
    for (const std::u16string& problem : s->ruleProblems)
      Warn(s, pal::FormatString(u"Rule %u (\"%s\"): %s.", unsigned(s->ruleNumber), ruleName.c_str(), problem.c_str()));
    // Comes after all attributes have been read, so it wins over an Enable value from the file.
    if (s->ruleDisabled) r.Rule.Enable = 0;
    s->ruleProblems.clear();
    // A store of an older installation may hold more rules than one list keeps: the first ones
    // are taken and the rest counted, so the rest of the file is not lost with them.
    if (s->out->Rules.size() < kSettingsXmlMaxRules)
      s->out->Rules.push_back(std::move(r));
    else
      ++s->rulesPastLimit;
    // Moving the rule into the list copies its password array and leaves the original filled, so
    // both this local rule and the parse state are wiped by hand.
    secretprotect::Wipe(r.Rule.DevicePass, sizeof(r.Rule.DevicePass));
    secretprotect::Wipe(s->action.DevicePass, sizeof(s->action.DevicePass));
    s->triples.clear();
    s->interfaces.clear();
  } else if (NameIs(name, "devicerule")) {
    close(&s->devicerule, u"devicerule");
  } else if (NameIs(name, "devclass")) {
    close(&s->devclass, u"devclass");
  } else if (NameIs(name, "devinterface")) {
    close(&s->devinterface, u"devinterface");
  } else if (NameIs(name, "portname")) {
    close(&s->portname, u"portname");
  } else if (NameIs(name, "portnumber")) {
    close(&s->portnumber, u"portnumber");
  } else if (NameIs(name, "portnickname")) {
    if (!close(&s->portnickname, u"portnickname")) return;
    if (!s->portSkipped) {
      // The text is appended, so several portnickname elements of one port are joined. That is why
      // the limit is tested again on the sum, although OnText already limits each piece.
      s->portRaw.back().second += s->cdata;
      if (s->portRaw.back().second.size() > kSettingsXmlMaxCdataBytes)
        Fail(s, u"A port name is too long.");
    }
    s->cdata.clear();
    s->cdataTarget = Cdata::kNone;
  }
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed() || !s->inCdata) return;  // text outside CDATA sections carries nothing
  // Expat may deliver one block in several pieces, so they are appended and the limit is tested
  // against the total before each one is added.
  if (s->cdata.size() + size_t(length) > kSettingsXmlMaxCdataBytes) return Fail(s, u"A CDATA block is too long.");
  s->cdata.append(text, size_t(length));
}

void XMLCALL OnCdataStart(void* data) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed()) return;
  // The target and the open counter must agree. A block in any other place fails the file instead
  // of ending up in the wrong name.
  const bool inside = (s->cdataTarget == Cdata::kDeviceName && s->devicename) ||
                      (s->cdataTarget == Cdata::kNickName && s->nickInfo) ||
                      (s->cdataTarget == Cdata::kPortName && s->portnickname);
  if (!inside || s->devclass || s->devinterface) return Fail(s, u"A CDATA block is misplaced.");
  s->inCdata = true;
}

void XMLCALL OnCdataEnd(void* data) { static_cast<ParseState*>(data)->inCdata = false; }

// Entities are never needed by this format; refusing the document type declaration keeps
// every entity definition (and with it every expansion attack) out.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Stops at the declaration itself, before the entities it may contain are reached.
  Fail(static_cast<ParseState*>(data), u"The file has a document type declaration.");
}
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  Fail(static_cast<ParseState*>(data), u"The file declares an entity.");
}
int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  // The error result makes expat end the parse. The first argument here is the parser and not the
  // shared state, so no text is set, and ParseSettingsXml reports expat's own error.
  return XML_STATUS_ERROR;
}

// A strict base64 block: only alphabet characters (white space around the text allowed).
bool DecodeBlock(const std::string& text, std::vector<BYTE>* bytes) {
  std::string clean;
  // White space is removed anywhere in the block, also between characters, so a text broken into
  // lines decodes the same.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!IsBase64Char(char16_t(c))) return false;
    clean.push_back(c);
  }
  uint8_t* data = nullptr;
  size_t size = 0;
  if (yorbkit::Base64Decode(clean.data(), clean.size(), &data, &size) != 0) return false;
  bytes->assign(data, data + size);
  free(data);
  return true;
}

// UTF-16LE bytes as a text: an even count, no NUL inside; with `terminated` the last unit is
// the one NUL.
bool Utf16Text(const std::vector<BYTE>& bytes, bool terminated, std::u16string* text) {
  if (bytes.size() % 2 != 0) return false;
  std::u16string t;
  for (size_t i = 0; i < bytes.size(); i += 2) t.push_back(char16_t(bytes[i] | (bytes[i + 1] << 8)));
  // The bytes 41 00 00 00 give "A" with terminated set. Without it they are refused because of the
  // NUL, and 41 00 alone is refused when a terminator is required.
  if (terminated) {
    if (t.empty() || t.back() != 0) return false;
    t.pop_back();
  }
  if (t.find(u'\0') != std::u16string::npos) return false;
  *text = std::move(t);
  return true;
}

}  // namespace

// The result is all or nothing: *out is reset on entry, filled during the parse and the decoding,
// and reset again on an error. Bad single values do not make the call fail, so a caller that gets
// true should still look at Warnings.
bool ParseSettingsXml(const char* content, size_t length, ImportedSettings* out, std::u16string* error) {
  *out = ImportedSettings();
  if (error) error->clear();
  if (length == 0) {
    // An empty file is no settings file: taking it for one would wipe every setting.
    if (error) *error = u"The file is empty.";
    return false;
  }
  // XML_Parse takes the length as an int, so the length must also fit that type, whatever the file
  // limit is.
  if (!content || length > kSettingsXmlMaxFileBytes || length > size_t(INT32_MAX)) {
    if (error) *error = u"The file is too large.";
    return false;
  }
  ParseState s;
  s.out = out;
  // Owns the parser, so it is freed on each return below; s.parser is a plain copy of the pointer
  // for the callbacks.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) {
    if (error) *error = u"Not enough memory.";
    return false;
  }
  s.parser = parser.get();
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(s.parser, OnText);
  XML_SetCdataSectionHandler(s.parser, OnCdataStart, OnCdataEnd);
  XML_SetStartDoctypeDeclHandler(s.parser, OnDoctype);
  XML_SetEntityDeclHandler(s.parser, OnEntityDecl);
  XML_SetExternalEntityRefHandler(s.parser, OnExternalEntity);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_TRUE marks this as the last piece: the whole document goes in by one call, and a text that
  // ends too early is reported as an error here.
  const XML_Status status = XML_Parse(s.parser, content, int(length), XML_TRUE);
  // A parse stopped by Fail also returns an error status. Its own, more exact text is already set
  // and must not be replaced by expat's message about the abort.
  if (status != XML_STATUS_OK && !s.failed()) {
    const char* text = XML_ErrorString(XML_GetErrorCode(s.parser));
    const unsigned long line = XML_GetCurrentLineNumber(s.parser);
    // The system's own text, under the parser's original name.
    fprintf(stderr, "sl_config_read: XML_Parse: %s at line %d\n", text ? text : "", int(line));
    s.error = pal::FormatString(u"The file is not well-formed XML: %S at line %d.", text ? text : "", int(line));
  }
  if (!s.failed() && !s.xmlSeen) s.error = u"The document does not begin with the element xml.";

  // The base64 blocks: every one must decode to a sound text.
  for (size_t i = 0; !s.failed() && i < s.nickRaw.size(); ++i) {
    std::vector<BYTE> keyBytes, nickBytes;
    NickNameEntry e;
    if (!DecodeBlock(s.nickRaw[i].first, &keyBytes) || !DecodeBlock(s.nickRaw[i].second, &nickBytes) ||
        !Utf16Text(keyBytes, true, &e.sKey) || !Utf16Text(nickBytes, true, &e.sNickName) ||
        e.sKey.empty() || e.sKey.size() > 256 || e.sNickName.size() > 255) {
      Warn(&s, pal::FormatString(u"Nickname %u is not a sound base64 text; it is not imported.", unsigned(i + 1)));
      continue;
    }
    out->NickNames.push_back(std::move(e));
  }
  for (size_t i = 0; !s.failed() && i < s.portRaw.size(); ++i) {
    PortNameEntry e;
    e.u64Location = s.portRaw[i].first;
    std::vector<BYTE> bytes;
    // A port without a name is kept with an empty one, matching the export, which leaves the name
    // element out. A name that is present must decode to at most 254 characters.
    if (!s.portRaw[i].second.empty() &&
        (!DecodeBlock(s.portRaw[i].second, &bytes) || !Utf16Text(bytes, false, &e.sName) || e.sName.size() > 254)) {
      Warn(&s, pal::FormatString(u"Port name %u is not a sound base64 text; it is not imported.", unsigned(i + 1)));
      continue;
    }
    out->PortNames.push_back(std::move(e));
  }
  // These summaries go through Warn and may be left out themselves when the list is full, so the
  // count of left-out warnings has to be written after them.
  if (s.rulesPastLimit)
    Warn(&s, pal::FormatString(u"%u rules past the first %u of the file are not imported.",
                               unsigned(s.rulesPastLimit), unsigned(kSettingsXmlMaxRules)));
  if (s.nicksPastLimit)
    Warn(&s, pal::FormatString(u"%u nicknames past the first %u of the file are not imported.",
                               unsigned(s.nicksPastLimit), unsigned(kSettingsXmlMaxNickNames)));
  if (s.portsPastLimit)
    Warn(&s, pal::FormatString(u"%u port names past the first %u of the file are not imported.",
                               unsigned(s.portsPastLimit), unsigned(kSettingsXmlMaxPortNames)));
  // Added directly and not through Warn, so it appears even when the list is full; the list can
  // thus hold one more than kSettingsXmlMaxWarnings.
  if (s.warningsLeftOut)
    out->Warnings.push_back(pal::FormatString(u"%u more values of the file are not imported as they stand.",
                                              unsigned(s.warningsLeftOut)));

  // The passwords are wiped before the result is reset, because freeing the memory does not erase
  // it. The reset also discards the warnings gathered so far.
  if (s.failed()) {
    if (error) *error = s.error;
    for (UsbDevRule& r : out->Rules) secretprotect::Wipe(r.Rule.DevicePass, sizeof(r.Rule.DevicePass));
    secretprotect::Wipe(&out->Password, sizeof(out->Password));
    *out = ImportedSettings();
    return false;
  }
  return true;
}

BOOL CServiceSettings::ImportXml(LPCWSTR path, ImportedSettings* out, std::u16string* error) {
  // A file that cannot be opened is reported by the constructor's exception, not by a 0 result.
  // The 0 below stands for a failed read, a file over the limit or a refused content.
  XmlSettingsFile file(path, false);
  std::string content;
  if (!file.ReadAll(&content)) {
    *out = ImportedSettings();
    if (error) *error = u"The file cannot be read or is too large.";
    return 0;
  }
  return ParseSettingsXml(content.data(), content.size(), out, error) ? 1 : 0;
}

BOOL CServiceSettings::ImportXml(DWORD* version, LPCWSTR path, PasswordSettings* password, WORD* port,
                                 std::vector<UsbDevRule>* rules, std::vector<NickNameEntry>* nicknames,
                                 std::vector<PortNameEntry>* portNames) {
  // Everything is read into a local result first, so the caller's variables are untouched when the
  // import fails. Warnings and the error text are not passed on by this form.
  ImportedSettings in;
  if (!ImportXml(path, &in, nullptr)) return 0;
  *version = in.dwVersion;
  // Port and password are set only when the file brought sound ones; the caller's earlier values
  // remain otherwise. The three lists are replaced in any case, with empty ones if the file has
  // none.
  if (in.bHasPort) *port = in.wPort;
  if (in.bHasPassword) *password = in.Password;
  *rules = std::move(in.Rules);
  *nicknames = std::move(in.NickNames);
  *portNames = std::move(in.PortNames);
  return 1;
}
