// The XML settings file: an export and import format of the service's settings (device
// nicknames, USB port names, sharing rules, the TCP port and the password settings), written
// at every stop as a backup, read back on the first start, and on request of a control
// program. CServiceSettings::ExportXml and ::ImportXml (service_settings.h) use the pieces
// declared here.
//
// The file is outside input: the reader checks every value against its field (type, width,
// range, length), refuses document type declarations (and with them every entity
// definition), decodes base64 blocks strictly and caps every count. A file that is not
// sound as a whole (not well formed, elements out of place, too many of something) is
// refused with a clear reason and changes nothing. One bad value costs only its own field:
// the field keeps its default and a warning names it (ImportedSettings::Warnings), so that
// one damaged field of a backup never costs the other rules. A rule whose identification or
// device password had to fall back is read disabled, since a default there would let the
// rule apply to more devices, or without its password.
#pragma once

#include <string>
#include <string_view>

#include "foundation/yorbkit/holders.h"
#include "pal/types.h"
#include "service/service_settings.h"

// Product name and format version written in the head.
inline constexpr char16_t kSettingsXmlProduct[] = u"Quillory (Server)";
constexpr int kSettingsXmlVersion = 3;

// Limits of the reader.
constexpr size_t kSettingsXmlMaxFileBytes = 8u << 20;
constexpr size_t kSettingsXmlMaxRules = kMaxStoredRules;
constexpr size_t kSettingsXmlMaxNickNames = 4096;
constexpr size_t kSettingsXmlMaxPortNames = kMaxPortNamesLimit;
constexpr size_t kSettingsXmlMaxCdataBytes = 4096;
// Warnings kept of one file; the rest are counted in one last line.
constexpr size_t kSettingsXmlMaxWarnings = 100;

// The file of the export and the import. Opening for writing creates the file anew and writes
// the head; opening for reading needs an existing file. A file that cannot be opened throws
// CYorbException* with the last error, source "ServiceSettingsXML" and location 28.
class XmlSettingsFile {
 public:
  XmlSettingsFile(LPCWSTR path, bool write);
  // A writer into memory: the head at once, each Write appended to *sink, the end at Close.
  explicit XmlSettingsFile(std::string* sink);
  ~XmlSettingsFile();
  XmlSettingsFile(const XmlSettingsFile&) = delete;
  XmlSettingsFile& operator=(const XmlSettingsFile&) = delete;

  // Appends the text as UTF-8; a text of more than 8192 bytes is not written (false).
  bool Write(std::u16string_view text);
  // The whole content; false when it cannot be read or is larger than maxBytes.
  bool ReadAll(std::string* content, size_t maxBytes = kSettingsXmlMaxFileBytes);
  // A file opened for writing gets its end ("</xml>\r\n") and is flushed; true when all of it
  // was written.
  bool Close();

 private:
  yorbkit::handle_holder m_hFile;
  std::string* m_pSink = nullptr;
  bool m_bClosed = false;
  bool m_bWrite;
  bool m_bFailed = false;
};

// Parses a settings file's content into *out (which is reset first). True when the content is
// well formed with every element in its place; false otherwise, with the reason in *error.
// Content of length 0 (an empty file) or without the root element is refused. A bad value
// of a field falls back as described above and adds a line to out->Warnings. Changes nothing
// but *out.
bool ParseSettingsXml(const char* content, size_t length, ImportedSettings* out, std::u16string* error);

// The attribute escapes of the writer (&amp; &lt; &gt; &quot;, and tab, CR and LF as
// character references so that they survive attribute normalisation).
std::u16string XmlEscapeAttribute(std::u16string_view text);
