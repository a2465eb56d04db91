// The update check's version document: packing of version texts into comparable numbers and
// the parser that reads the document the product web site publishes. The document is outside
// input: it is parsed with expat (no document type declaration accepted) and every value the
// console uses is checked before it is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The installer package element this console reads when the application names none.
inline constexpr char16_t kArm64InstallerPackageKind[] = u"srvarm64";

// "a.b.c.d" as a in bits 31-24 ... d in bits 7-0, each part cut to its low 8 bits; missing
// parts are 0, an empty or unreadable text gives 0. Compare the results as signed 32-bit.
uint32_t PackVersionText(std::string_view text);
uint32_t PackVersionText(std::u16string_view text);
inline int32_t VersionOrder(uint32_t packed) { return static_cast<int32_t>(packed); }

// True for one to four dot-separated decimal parts of at most three digits each.
bool IsWellFormedVersionText(std::string_view text);

// The documents this console accepts are small; anything longer is refused unread.
inline constexpr size_t kMaxVersionDocumentBytes = 64 * 1024;

struct VersionInfoResult {
  std::u16string strLatestVersion;   // the first newer version in document order
  std::u16string strWhatsNew;        // one section per newer version
  std::u16string strPackageRef;      // the installer package reference, when usable
  std::u16string strCompatible;      // oldest installed version compatible with the new one
};

class VersionInfoParser {
 public:
  VersionInfoParser(std::string_view document, uint32_t currentVersion,
                    std::u16string packageKind);

  // True for a valid version document: one that lists a newer version, or one that has a
  // product element. On false every output is empty.
  bool Parse(VersionInfoResult* out);

  struct State;  // the expat callbacks' view of one run

 private:
  std::string_view m_document;
  uint32_t m_currentVersion;
  std::string m_packageKind;
};

// The whole download step after the transfer: packs the program's version and parses.
bool ParseVersionDocument(std::string_view document, std::u16string_view programVersion,
                          std::u16string_view packageKind, VersionInfoResult* out);
