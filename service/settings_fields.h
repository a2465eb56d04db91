// The stored forms the service settings share between their files: little-endian fields,
// fixed-width texts, the protected form of a password inside a 512-byte field, and the key
// names of rules, callbacks and port names. Internal to the service settings.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pal/byte_order.h"
#include "pal/format.h"
#include "pal/text.h"
#include "pal/types.h"
#include "service/secret_protect.h"
#include "usb/zq_usbdev_id.h"

namespace settingsreg {

inline constexpr DWORD kRuleVersion = 3;
inline constexpr DWORD kDeviceRuleSize = sizeof(DeviceRule);  // 2068
inline constexpr DWORD kCallbackInfoSize = 1548;
inline constexpr size_t kMaxListEntries = 65536;  // rule and callback keys read back at most
inline constexpr size_t kMaxClassTriples = 256;   // per stored identification
inline constexpr size_t kMaxInterfaces = 256;

// Marker of a protected password inside a fixed 512-byte field: u16 0xFDD0 (a noncharacter,
// never part of a text), u16 length of the sealed block, then the block. Length 0xFFFF: the
// block did not fit and is the value "ProtectedPassword" beside the record.
inline constexpr uint16_t kFieldMarker = 0xFDD0;
inline constexpr uint16_t kFieldSideValue = 0xFFFF;
inline constexpr size_t kFieldSize = 512;
inline constexpr char16_t kSidePasswordValue[] = u"ProtectedPassword";

inline bool FieldIsProtected(const BYTE* field) { return pal::GetLe16(field) == kFieldMarker; }

// A wide text from a fixed field of `chars` characters (up to its first NUL).
inline std::u16string FieldText(const WCHAR* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return std::u16string(field, n);
}
inline std::u16string FieldTextLe(const BYTE* field, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = char16_t(field[i] | (field[i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}
inline void PutFieldTextLe(BYTE* field, size_t bytes, std::u16string_view text) {
  std::memset(field, 0, bytes);
  size_t n = std::min(text.size(), bytes / 2 - 1);
  for (size_t i = 0; i < n; ++i) pal::PutLe16(field + 2 * i, text[i]);
}

// Seals a wide password (as UTF-8) into a 512-byte field; what does not fit goes to *side.
inline bool SealPasswordField(std::string_view purpose, std::u16string_view password, BYTE* field,
                       std::vector<BYTE>* side) {
  std::memset(field, 0, kFieldSize);
  side->clear();
  if (password.empty()) return true;
  std::string utf8 = PalUtf16ToUtf8(password);
  std::vector<uint8_t> sealed;
  bool ok = secretprotect::Seal(purpose, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(),
                                &sealed);
  secretprotect::Wipe(utf8.data(), utf8.size());
  if (!ok) return false;
  pal::PutLe16(field, kFieldMarker);
  if (sealed.size() <= kFieldSize - 4) {
    pal::PutLe16(field + 2, uint16_t(sealed.size()));
    std::memcpy(field + 4, sealed.data(), sealed.size());
  } else {
    pal::PutLe16(field + 2, kFieldSideValue);
    side->assign(sealed.begin(), sealed.end());
  }
  return true;
}

// The clear password of a protected field (or of an older clear one). False when a protected
// field cannot be opened.
inline bool OpenPasswordField(std::string_view purpose, const BYTE* field, const std::vector<BYTE>* side,
                       std::u16string* password) {
  password->clear();
  if (!FieldIsProtected(field)) {
    *password = FieldTextLe(field, kFieldSize);
    if (password->size() > 255) password->resize(255);
    return true;
  }
  const uint16_t length = pal::GetLe16(field + 2);
  std::vector<uint8_t> clear;
  bool ok;
  if (length == kFieldSideValue) {
    ok = side && secretprotect::Open(purpose, side->data(), side->size(), &clear);
  } else {
    ok = length <= kFieldSize - 4 && secretprotect::Open(purpose, field + 4, length, &clear);
  }
  if (!ok) return false;
  *password = PalUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(clear.data()), clear.size()));
  secretprotect::Wipe(clear.data(), clear.size());
  if (password->size() > 255) password->resize(255);
  return true;
}

inline std::u16string RuleKeyName(size_t k) { return pal::FormatString(u"Rules\\Rule%u", unsigned(k)); }
inline std::u16string CallbackKeyName(size_t k) {
  return pal::FormatString(u"Callback\\Clallback%u", unsigned(k));
}
inline std::u16string PortKeyName(ULONGLONG location) {
  return pal::FormatString(u"PortNames\\Port%I64x", location);
}

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
inline std::u16string TrimBlanks(std::u16string s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Parses 1 to 16 hexadecimal digits.
inline bool ParseHex64(std::u16string_view s, ULONGLONG* out) {
  if (s.empty() || s.size() > 16) return false;
  ULONGLONG v = 0;
  for (char16_t c : s) {
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = (v << 4) | ULONGLONG(d);
  }
  *out = v;
  return true;
}

inline bool IsBase64Char(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'+' || c == u'/' || c == u'=';
}

}  // namespace settingsreg
