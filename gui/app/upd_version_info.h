// The update check's version document: packing of version texts into comparable numbers and
// the parser that reads the document the product web site publishes. The document is outside
// input: it is parsed with expat (no document type declaration accepted) and every value the
// console uses is checked before it is taken.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

// The installer package element of this machine's architecture ("srvx64", "srvarm64"); the
// same identifier goes into the updater's argument line, so the two never disagree.
std::u16string MachineInstallerPackageKind();

// "a.b.c.d" as four unsigned 32-bit parts compared in order, so that 200.0.0.0 is above
// 6.0.0.0 and 6.3.10.0 above 6.3.2.0. Missing parts are 0; an empty or unreadable text is
// 0.0.0.0; a part beyond 32 bits saturates.
struct VersionNumber {
  std::array<uint32_t, 4> parts{};
  bool IsZero() const { return parts == std::array<uint32_t, 4>{}; }
  auto operator<=>(const VersionNumber&) const = default;
};
VersionNumber ParseVersionNumber(std::string_view text);
VersionNumber ParseVersionNumber(std::u16string_view text);

// True for one to four dot-separated decimal parts of at most ten digits each that fit in
// 32 bits.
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
  VersionInfoParser(std::string_view document, VersionNumber currentVersion,
                    std::u16string packageKind);

  // True for a valid version document: one that lists a newer version, or one that has a
  // product element. On false every output is empty.
  // chunkBytes > 0 hands the document to the XML parser in pieces of that size, as a stream
  // would arrive; the result is the same.
  bool Parse(VersionInfoResult* out, size_t chunkBytes = 0);

  struct State;  // the expat callbacks' view of one run

 private:
  std::string_view m_document;
  VersionNumber m_currentVersion;
  std::string m_packageKind;
};

// The whole download step after the transfer: reads the program's version and parses.
bool ParseVersionDocument(std::string_view document, std::u16string_view programVersion,
                          std::u16string_view packageKind, VersionInfoResult* out);
