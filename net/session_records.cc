/*
 * Lays out outgoing messages as byte vectors and keeps no state between calls. The device and port
 * records copy a zeroed fixed struct to the front, append the variable parts, and write the total
 * length at offset 4 last, when it is known. The small messages know their size beforehand and
 * start from a zeroed buffer with the header filled in. The connect answer measures itself first
 * and then fills a buffer of exactly that size. Sections chosen by the hello flags carry no marker
 * of their own, so a reader needs the same flags to find them.
 */
#include "net/session_records.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/net_util.h"
#include "pal/byte_order.h"
#include "pal/text.h"

namespace {

// The tag section of device and port records: u32 length (8 + text bytes), u32 characters,
// the text in UTF-8 with its NUL; length 9, count 0 and a single NUL when there is none.
void AppendTags(std::vector<BYTE>& b, BOOL bHasTags, const std::u16string& tags) {
  std::string text = bHasTags ? NetToUtf8(tags) : std::string();
  // The count is in UTF-16 units of the source text, while the length counts UTF-8 bytes: u"é"
  // gives count 1 and length 8 + 2 + 1 = 11.
  DWORD chars = bHasTags && !text.empty() ? static_cast<DWORD>(tags.size()) : 0;
  if (chars == 0) text.clear();
  DWORD len = static_cast<DWORD>(8 + text.size() + 1);
  // Kept as an offset, not a pointer, because the resize may move the buffer.
  size_t at = b.size();
  b.resize(at + len);
  pal::PutLe32(b.data() + at, len);
  pal::PutLe32(b.data() + at + 4, chars);
  std::memcpy(b.data() + at + 8, text.c_str(), text.size() + 1);
}

// Cuts the text at an embedded NUL. Readers find the next field by this terminator, so a second
// NUL inside the text would shift everything behind it.
void AppendCstr(std::vector<BYTE>& b, const std::string& s) {
  size_t n = strnlen(s.c_str(), s.size());
  b.insert(b.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
  b.push_back(0);
}

std::vector<BYTE> Header(DWORD kind, DWORD bodySize) {
  std::vector<BYTE> b(kMessageHeaderSize + bodySize, 0);
  pal::PutLe32(b.data(), kind);
  pal::PutLe32(b.data() + 4, static_cast<DWORD>(b.size()));
  return b;
}

}  // namespace

// The device record; see the layout of DevInfoFixed.
std::vector<BYTE> BuildDeviceInfoRecord(const NetDeviceRecord& d, DWORD flags,
                                        const std::vector<DeviceClassTriple>& classes) {
  // The count field is one byte. The same capped n drives the loop below, so the count and the
  // triples written agree.
  const size_t n = std::min<size_t>(classes.size(), 255);
  std::vector<BYTE> b(sizeof(DevInfoFixed), 0);
  DevInfoFixed f = {};
  f.hdr.dwKind = eCtrlDevInfo;
  // A whole device of which only interfaces are shared (state 9) is listed, so clients see
  // the parent of those interfaces, but not as available: a connect to it as a whole is
  // refused; its interfaces are the ones to connect.
  f.dwAvailable = (d.bShared && d.dwSharingState != 9) ? 1 : 0;
  f.nUniqId = d.nUniqId;
  f.wVid = d.wVid;
  f.wPid = d.wPid;
  f.wBcdDevice = d.wBcdDevice;
  std::memcpy(f.PortPath, &d.u64PortPath, 8);
  f.dwClientAddress = d.dwClientAddress;
  f.dwRuleFlags = (d.bForceDisconnect ? DWORD(eRuleForceDisconnect) : 0u) |
                  (d.bHasDevicePassword ? DWORD(eRuleDevicePassword) : 0u);
  f.bInterface = d.bInterface ? 1 : 0;
  // For a whole device the "none" values are written whatever the record holds in these two
  // fields.
  f.nParentUniqId = d.bInterface ? d.nParentUniqId : 0xFFFFFFFFu;
  f.bInterfaceNumber = d.bInterface ? d.bInterfaceNumber : 0xFF;
  f.bClassCount = static_cast<BYTE>(n);
  // Without a device password the field stays zero, even if the record holds challenge bytes.
  if (d.bHasDevicePassword) std::memcpy(f.Challenge, d.Challenge, sizeof(f.Challenge));
  std::memcpy(b.data(), &f, sizeof(f));
  for (size_t i = 0; i < n; ++i) {
    b.push_back(classes[i].bClass);
    b.push_back(classes[i].bSubClass);
    b.push_back(classes[i].bProtocol);
  }
  // The strings have no offsets, so their order is part of the format.
  AppendCstr(b, d.strSerial);
  AppendCstr(b, NetToUtf8(d.strDisplayName));
  if (flags & eHelloHolderName) AppendCstr(b, NetToUtf8(d.strHolderName));
  if (flags & eHelloTags) AppendTags(b, d.bHasTags, d.strTags);
  pal::PutLe32(b.data() + 4, static_cast<DWORD>(b.size()));
  return b;
}

std::vector<BYTE> BuildDeviceUnavailableRecord(DWORD nUniqId) {
  std::vector<BYTE> b = Header(eCtrlDevInfo, kDevUnavailableSize - kMessageHeaderSize);
  // The id sits at the same offset as in the full device record; the rest of the body stays zero.
  pal::PutLe32(b.data() + offsetof(DevInfoFixed, nUniqId), nUniqId);
  return b;
}

std::vector<BYTE> BuildPortInfoRecord(const NetPortRecord& p, DWORD flags,
                                      const std::u16string& portName) {
  // Going through c_str() ends the name at its first NUL, so the terminator written below is the
  // only one.
  std::u16string name(portName.c_str());
  if (name.size() > 255) name.resize(255);
  std::vector<BYTE> b(sizeof(PortInfoFixed), 0);
  PortInfoFixed f = {};
  f.hdr.dwKind = eCtrlPortInfo;
  f.u64Location = p.u64Location;
  f.dwShared = p.dwShared;
  f.dwThird = p.dwThird;
  f.dwRuleFlags = p.dwRuleFlags;
  std::memcpy(b.data(), &f, sizeof(f));
  for (char16_t c : name) {
    // Low byte first: 0x20AC goes out as AC 20.
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  if (flags & eHelloTags) AppendTags(b, p.bHasTags, p.strTags);
  pal::PutLe32(b.data() + 4, static_cast<DWORD>(b.size()));
  return b;
}

// Both passes must account for the same bytes in each section, since the fill pass does no bounds
// checks. A kTooLarge result comes before *pOut is touched.
RecordBuild BuildConnectAnswerMessage(DWORD nUniqId, DWORD flags, const BYTE* pDeviceDescriptor,
                                      const std::vector<std::vector<BYTE>>& configurations,
                                      const std::vector<std::vector<BYTE>>& stringEntries,
                                      DWORD dwSpeed, std::vector<BYTE>* pOut) {
  // First pass: measure, refusing what the one-byte counts and 16-bit sizes cannot carry.
  uint64_t size = sizeof(DevConnectAnswer);
  if (flags & eHelloDevDescriptor) size += 18;
  if (flags & eHelloConfigDescriptors) {
    if (configurations.size() > 255) return RecordBuild::kTooLarge;
    size += 1;
    for (const auto& c : configurations) {
      if (c.size() > 0xFFFF) return RecordBuild::kTooLarge;
      size += 2 + c.size();
    }
  }
  if (flags & eHelloStringDescriptors) {
    if (stringEntries.size() > 255) return RecordBuild::kTooLarge;
    size += 1;
    for (const auto& e : stringEntries) {
      // e[3] is the descriptor's own length byte, readable only after the size test. With e[3] = 4
      // the entry needs at least 7 bytes; surplus bytes are not sent.
      if (e.size() < 4 || e[3] == 0 || e.size() < 3u + e[3]) return RecordBuild::kTooLarge;
      // Length word, head, descriptor and two zero bytes: with e[3] = 4 that is 2 + 3 + 4 + 2 =
      // 11.
      size += 2 + 3 + e[3] + 2;
    }
  }
  if (flags & eHelloDevSpeed) size += 4;
  if (size > 0xFFFFFFFFu) return RecordBuild::kTooLarge;
  std::vector<BYTE>& b = *pOut;
  try {
    b.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return RecordBuild::kNoMemory;
  }
  // Second pass: fill.
  DevConnectAnswer a = {{eCtrlDevConnect, static_cast<DWORD>(size)}, nUniqId, 0};
  std::memcpy(b.data(), &a, sizeof(a));
  size_t at = sizeof(a);
  if (flags & eHelloDevDescriptor) {
    if (pDeviceDescriptor) std::memcpy(b.data() + at, pDeviceDescriptor, 18);
    // Advances for a null descriptor too, leaving its 18 zero bytes in place.
    at += 18;
  }
  if (flags & eHelloConfigDescriptors) {
    b[at++] = static_cast<BYTE>(configurations.size());
    for (const auto& c : configurations) {
      pal::PutLe16(b.data() + at, static_cast<WORD>(c.size()));
      at += 2;
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      if (!c.empty()) std::memcpy(b.data() + at, c.data(), c.size());
      at += c.size();
    }
  }
  if (flags & eHelloStringDescriptors) {
    b[at++] = static_cast<BYTE>(stringEntries.size());
    for (const auto& e : stringEntries) {
      const BYTE bLength = e[3];
      // Covers the head, descriptor and closing zeros but not itself: 9 when bLength is 4.
      pal::PutLe16(b.data() + at, static_cast<WORD>(bLength + 5));
      at += 2;
      std::memcpy(b.data() + at, e.data(), 3u + bLength);
      at += 3u + bLength;
      pal::PutLe16(b.data() + at, static_cast<WORD>(0));
      at += 2;
    }
  }
  if (flags & eHelloDevSpeed) {
    pal::PutLe32(b.data() + at, dwSpeed);
    at += 4;
  }
  return RecordBuild::kOk;
}

std::vector<BYTE> BuildDeviceIdMessage(DWORD dwKind, DWORD nUniqId) {
  std::vector<BYTE> b = Header(dwKind, 4);
  pal::PutLe32(b.data() + 8, nUniqId);
  return b;
}

std::vector<BYTE> BuildDeviceOptionsMessage(DWORD nUniqId, const BYTE* pBlock, DWORD dwSize) {
  std::vector<BYTE> b = Header(eCtrlDevOptions, 4 + dwSize);
  pal::PutLe32(b.data() + 8, nUniqId);
  // With size 0 the block pointer is not used, and the message is just the header and the id.
  if (dwSize) std::memcpy(b.data() + 12, pBlock, dwSize);
  return b;
}

std::vector<BYTE> BuildIdentifyStringMessage(const std::u16string& text) {
  size_t n = PalStrLenW(text.c_str());
  // The 10 bytes are the 8-byte header and the 2-byte NUL, so 10 + 2 * n stays within the limit.
  n = std::min<size_t>(n, (kMaxControlMessageSize - 10) / 2);
  std::vector<BYTE> b = Header(eCtrlIdentifyString, static_cast<DWORD>(2 * n + 2));
  // Only the characters are copied; the NUL is the last two bytes of the zeroed body.
  std::memcpy(b.data() + 8, text.data(), 2 * n);
  return b;
}
