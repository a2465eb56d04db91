#include "service/service_settings.h"

#include <algorithm>
#include <cstring>

#include "foundation/yorbkit/base64.h"
#include "foundation/yorbkit/holders.h"
#include "pal/format.h"
#include "pal/text.h"
#include "service/dev_tag_storage.h"
#include "service/secret_protect.h"
#include "service/settings_registry.h"
#include "usb/plug_events.h"
#include "usb/zq_usb_api.h"

using yorbkit::hkey_holder;
using namespace settingsreg;

namespace {

constexpr DWORD kRuleVersion = 3;
constexpr DWORD kDeviceRuleSize = sizeof(DeviceRule);  // 2068
constexpr DWORD kCallbackInfoSize = 1548;
constexpr size_t kMaxListEntries = 65536;  // rule and callback keys read back at most
constexpr size_t kMaxClassTriples = 256;   // per stored identification
constexpr size_t kMaxInterfaces = 256;

// Marker of a protected password inside a fixed 512-byte field: u16 0xFDD0 (a noncharacter,
// never part of a text), u16 length of the sealed block, then the block. Length 0xFFFF: the
// block did not fit and is the value "ProtectedPassword" beside the record.
constexpr uint16_t kFieldMarker = 0xFDD0;
constexpr uint16_t kFieldSideValue = 0xFFFF;
constexpr size_t kFieldSize = 512;
constexpr char16_t kSidePasswordValue[] = u"ProtectedPassword";

void PutLe16(BYTE* p, uint16_t v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
uint16_t GetLe16(const BYTE* p) { return uint16_t(p[0] | (p[1] << 8)); }
void PutLe32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}
uint32_t GetLe32(const BYTE* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool FieldIsProtected(const BYTE* field) { return GetLe16(field) == kFieldMarker; }

// A wide text from a fixed field of `chars` characters (up to its first NUL).
std::u16string FieldText(const WCHAR* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return std::u16string(field, n);
}
std::u16string FieldTextLe(const BYTE* field, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = char16_t(field[i] | (field[i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}
void PutFieldTextLe(BYTE* field, size_t bytes, std::u16string_view text) {
  std::memset(field, 0, bytes);
  size_t n = std::min(text.size(), bytes / 2 - 1);
  for (size_t i = 0; i < n; ++i) PutLe16(field + 2 * i, text[i]);
}

// Seals a wide password (as UTF-8) into a 512-byte field; what does not fit goes to *side.
bool SealPasswordField(std::string_view purpose, std::u16string_view password, BYTE* field,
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
  PutLe16(field, kFieldMarker);
  if (sealed.size() <= kFieldSize - 4) {
    PutLe16(field + 2, uint16_t(sealed.size()));
    std::memcpy(field + 4, sealed.data(), sealed.size());
  } else {
    PutLe16(field + 2, kFieldSideValue);
    side->assign(sealed.begin(), sealed.end());
  }
  return true;
}

// The clear password of a protected field (or of an older clear one). False when a protected
// field cannot be opened.
bool OpenPasswordField(std::string_view purpose, const BYTE* field, const std::vector<BYTE>* side,
                       std::u16string* password) {
  password->clear();
  if (!FieldIsProtected(field)) {
    *password = FieldTextLe(field, kFieldSize);
    if (password->size() > 255) password->resize(255);
    return true;
  }
  const uint16_t length = GetLe16(field + 2);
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

std::u16string RuleKeyName(size_t k) { return pal::FormatString(u"Rules\\Rule%u", unsigned(k)); }
std::u16string CallbackKeyName(size_t k) {
  return pal::FormatString(u"Callback\\Clallback%u", unsigned(k));
}
std::u16string PortKeyName(ULONGLONG location) {
  return pal::FormatString(u"PortNames\\Port%I64x", location);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
std::u16string TrimBlanks(std::u16string s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Parses 1 to 16 hexadecimal digits.
bool ParseHex64(std::u16string_view s, ULONGLONG* out) {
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

bool IsBase64Char(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'+' || c == u'/' || c == u'=';
}

}  // namespace

// ---- DevicePass at rest ---------------------------------------------------------------------

BOOL CServiceSettings::ProtectDevicePass(const WCHAR* memoryText, BYTE* field) {
  std::memset(field, 0, kFieldSize);
  // The password check decodes the text skipping every character outside the base64
  // alphabet, so only those characters carry meaning; they are ASCII and always fit.
  std::string text;
  for (size_t i = 0; i < 256 && memoryText[i]; ++i)
    if (IsBase64Char(memoryText[i])) text.push_back(char(memoryText[i]));
  if (text.empty()) return 1;
  std::vector<uint8_t> sealed;
  bool ok = secretprotect::Seal(secretprotect::kPurposeDevicePass,
                                reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sealed);
  secretprotect::Wipe(text.data(), text.size());
  if (!ok || sealed.size() > kFieldSize - 4) return 0;
  PutLe16(field, kFieldMarker);
  PutLe16(field + 2, uint16_t(sealed.size()));
  std::memcpy(field + 4, sealed.data(), sealed.size());
  return 1;
}

BOOL CServiceSettings::UnprotectDevicePass(const BYTE* field, WCHAR* memoryText) {
  std::memset(memoryText, 0, 256 * sizeof(WCHAR));
  if (!FieldIsProtected(field)) {
    // Older form: the base64 text itself.
    std::u16string text = FieldTextLe(field, kFieldSize);
    PalStrCopyW(memoryText, 256, text);
    return 1;
  }
  const uint16_t length = GetLe16(field + 2);
  std::vector<uint8_t> clear;
  if (length > kFieldSize - 4 ||
      !secretprotect::Open(secretprotect::kPurposeDevicePass, field + 4, length, &clear))
    return 0;
  bool ok = clear.size() <= 255;
  for (size_t i = 0; ok && i < clear.size(); ++i) {
    ok = IsBase64Char(char16_t(clear[i]));
    memoryText[i] = char16_t(clear[i]);
  }
  secretprotect::Wipe(clear.data(), clear.size());
  if (!ok) std::memset(memoryText, 0, 256 * sizeof(WCHAR));
  return ok ? 1 : 0;
}

// ---- object ---------------------------------------------------------------------------------

CServiceSettings::CServiceSettings(LPCWSTR serviceName) : CYorbServiceRegistry(serviceName) {}
CServiceSettings::~CServiceSettings() = default;

CServiceSettings& GetServiceSettings() {
  static CServiceSettings settings(u"kelvard");
  return settings;
}

// ---- simple values ----------------------------------------------------------------------------

BOOL CServiceSettings::GetPreventSleep(DWORD* mode) {
  *mode = 2;
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDword(key.Get(), u"PreventSleep", &v)) return 0;
  *mode = v;
  return 1;
}

BOOL CServiceSettings::SetPreventSleep(DWORD mode) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"PreventSleep", mode);
}

BOOL CServiceSettings::GetAliasSettings(std::u16string* text, DWORD* showOthers) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder alias;
  if (RegOpenKeyExW(key.Get(), u"AliasSettings", 0, KEY_READ, alias.Address()) != ERROR_SUCCESS)
    return 0;
  std::u16string t;
  DWORD show;
  if (!ReadSz(alias.Get(), u"AliasOfThisComputer", kAnySize, &t) ||
      !ReadDword(alias.Get(), u"ShowOtherAliases", &show))
    return 0;
  *text = std::move(t);
  *showOthers = show;
  return 1;
}

BOOL CServiceSettings::SetAliasSettings(const std::u16string& text, DWORD showOthers) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder alias;
  if (RegCreateKeyExW(key.Get(), u"AliasSettings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      alias.Address(), nullptr) != ERROR_SUCCESS)
    return 0;
  bool a = WriteSz(alias.Get(), u"AliasOfThisComputer", text);
  bool b = WriteDword(alias.Get(), u"ShowOtherAliases", showOthers);
  return a && b;
}

BOOL CServiceSettings::GetPortNumber(WORD* port) {
  hkey_holder key(OpenServiceKey());
  std::vector<BYTE> data;
  if (key.IsInvalid() || !ReadValue(key.Get(), u"PortNumber", nullptr, 4, &data) || data.empty())
    return 0;
  // Up to 4 bytes; the low 16 bits are the port.
  DWORD v = 0;
  for (size_t i = 0; i < data.size(); ++i) v |= DWORD(data[i]) << (8 * i);
  *port = WORD(v);
  return 1;
}

BOOL CServiceSettings::SetPortNumber(WORD port) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"PortNumber", port);
}

DWORD CServiceSettings::GetResetTimeout() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDwordTyped(key.Get(), u"ResetTimeout", &v)) {
    CZqUsbLoadApi::SetResetTimeout(v);
    return v;
  }
  return 4000;
}

BOOL CServiceSettings::GetResetTimeout(DWORD* ms) {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDwordTyped(key.Get(), u"ResetTimeout", &v)) return 0;
  CZqUsbLoadApi::SetResetTimeout(v);
  *ms = v;
  return 1;
}

DWORD CServiceSettings::GetSharingAttempts() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDwordTyped(key.Get(), u"SharingAttempts", &v) && v != 0) return v;
  return 3;
}

DWORD CServiceSettings::GetInterruptCfg() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD v;
  return ReadDword(key.Get(), u"InterruptCfg", &v) ? v : 1;
}

BOOL CServiceSettings::GetWaitActionTimeout(DWORD* ms) {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDword(key.Get(), u"WaitActionTimeout", &v)) return 0;
  *ms = v;
  return 1;
}

BOOL CServiceSettings::GetRemoveSerial(std::vector<BYTE>* data) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && ReadValue(key.Get(), u"RemoveSerial", nullptr, kAnySize, data);
}

BOOL CServiceSettings::GetDoNotObtainDeviceName() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDword(key.Get(), u"DoNotObtainDeviceName", &v) && v != 0) return 0;
  return 1;
}

BOOL CServiceSettings::GetDeviceBackend(std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!ReadValue(key.Get(), u"DeviceBackend", &type, 256, &data) || type != REG_SZ) return 0;
  *name = FieldTextLe(data.data(), data.size());
  return 1;
}

DWORD CServiceSettings::GetObtainAddress() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDword(key.Get(), u"ObtainAddress", &v)) return v;
  return 1;
}

BOOL CServiceSettings::GetPingOptions(DWORD* tickMs, DWORD* timeoutMs) {
  *tickMs = 15000;
  *timeoutMs = 45000;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD v;
  // Seconds as stored; a value whose milliseconds do not fit 32 bits is not taken.
  if (ReadDword(key.Get(), u"PingTick", &v) && v <= 0xFFFFFFFFu / 1000) *tickMs = v * 1000;
  if (ReadDword(key.Get(), u"PingTimeout", &v) && v <= 0xFFFFFFFFu / 1000) *timeoutMs = v * 1000;
  return 1;
}

BOOL CServiceSettings::SetPingOptions(DWORD tickSeconds, DWORD timeoutSeconds) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  if (!WriteDword(key.Get(), u"PingTick", tickSeconds) ||
      !WriteDword(key.Get(), u"PingTimeout", timeoutSeconds))
    return 0;
  return group.Commit();
}

DWORD CServiceSettings::GetUPnPEnabled() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 1;
  DWORD v;
  if (ReadDword(key.Get(), u"UPnPFunctionsEnabled", &v)) return v;
  WriteDword(key.Get(), u"UPnPFunctionsEnabled", 0);
  return 0;
}

BOOL CServiceSettings::SetUPnPEnabled(BOOL on) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"UPnPFunctionsEnabled", on ? 1 : 0);
}

BOOL CServiceSettings::TakeFirstStart() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  BYTE data[4];
  DWORD size = sizeof(data);
  LSTATUS r = RegQueryValueExW(key.Get(), u"firstStart", nullptr, nullptr, data, &size);
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return 0;
  RegDeleteValueW(key.Get(), u"firstStart");
  return 1;
}

BOOL CServiceSettings::GetHandshakeText(std::string* text) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!ReadValue(key.Get(), u"HandshakeText", &type, 1024, &data)) return 0;
  std::string t;
  if (type == REG_SZ) {
    std::u16string w = FieldTextLe(data.data(), data.size());
    for (char16_t c : w) {
      if (c == 0 || c > 0x7F) return 0;
      t.push_back(char(c));
    }
  } else if (type == REG_BINARY) {
    t.assign(reinterpret_cast<const char*>(data.data()), data.size());
  } else {
    return 0;
  }
  if (t.size() != 20) return 0;
  *text = std::move(t);
  return 1;
}

// ---- port names -----------------------------------------------------------------------------

BOOL CServiceSettings::EnumPortNames(std::vector<PortNameEntry>* list) {
  list->clear();
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  if (RegOpenKeyExW(key.Get(), u"PortNames", 0, KEY_READ, names.Address()) != ERROR_SUCCESS)
    return 0;
  for (DWORD i = 0; i < kMaxListEntries; ++i) {
    WCHAR name[257];
    DWORD chars = 257;
    LSTATUS r = RegEnumKeyExW(names.Get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;  // a name longer than 256 characters
    std::u16string_view n(name, chars);
    ULONGLONG location;
    if (n.size() < 4 || !PalEqualNoCase(n.substr(0, 4), u"Port") || !ParseHex64(n.substr(4), &location))
      continue;
    hkey_holder port;
    if (RegOpenKeyExW(names.Get(), name, 0, KEY_READ, port.Address()) != ERROR_SUCCESS) continue;
    std::u16string text;
    if (!ReadSz(port.Get(), u"PortName", 510, &text)) continue;
    list->push_back({location, TrimBlanks(std::move(text))});
  }
  return 1;
}

BOOL CServiceSettings::GetPortName(ULONGLONG location, std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder port;
  if (RegOpenKeyExW(key.Get(), PortKeyName(location).c_str(), 0, KEY_READ, port.Address()) !=
      ERROR_SUCCESS)
    return 0;
  std::u16string text;
  if (!ReadSz(port.Get(), u"PortName", 510, &text)) return 0;
  *name = TrimBlanks(std::move(text));
  return 1;
}

BOOL CServiceSettings::SetPortName(ULONGLONG location, const std::u16string& name) {
  // A longer name could not be read back.
  if (name.size() > 254 || name.find(u'\0') != std::u16string::npos) return 0;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder port;
  if (RegCreateKeyExW(key.Get(), PortKeyName(location).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, port.Address(), nullptr) != ERROR_SUCCESS)
    return 0;
  return WriteSz(port.Get(), u"PortName", name);
}

// ---- nicknames ------------------------------------------------------------------------------

std::u16string CServiceSettings::NickNameKey(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                             const char* serial) {
  std::u16string key;
  if (serial && serial[0]) {
    key = pal::FormatString(u"%x_%x_%x_%S", unsigned(vid), unsigned(pid), unsigned(rev),
                            std::string(serial, strnlen(serial, 256)).c_str());
  } else {
    key = pal::FormatString(u"%x_%x_%x_%I64x", unsigned(vid), unsigned(pid), unsigned(rev), location);
  }
  if (key.size() > 200) key.resize(200);
  return key;
}

BOOL CServiceSettings::GetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                   const char* serial, std::u16string* nick) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  if (RegOpenKeyExW(key.Get(), u"NickNames", 0, KEY_READ, names.Address()) != ERROR_SUCCESS)
    return 0;
  std::u16string text;
  if (!ReadSz(names.Get(), NickNameKey(vid, pid, rev, location, serial).c_str(), 512, &text))
    return 0;
  *nick = std::move(text);
  return 1;
}

BOOL CServiceSettings::SetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                   const char* serial, const std::u16string& nick) {
  return SetNickNameByKey(NickNameKey(vid, pid, rev, location, serial), nick);
}

BOOL CServiceSettings::GetNickName(const DeviceInfo& info, std::u16string* nick) {
  return GetNickName(info.Vid, info.Pid, info.bcdDevice, info.PortPath(), info.Serial, nick);
}

BOOL CServiceSettings::SetNickName(const DeviceInfo& info, const std::u16string& nick) {
  return SetNickName(info.Vid, info.Pid, info.bcdDevice, info.PortPath(), info.Serial, nick);
}

BOOL CServiceSettings::SetNickNameByKey(const std::u16string& name, const std::u16string& nick) {
  // The value must stay readable: 255 characters and the terminator in 512 bytes.
  if (name.empty() || name.size() > 256 || nick.size() > 255 ||
      name.find(u'\0') != std::u16string::npos || nick.find(u'\0') != std::u16string::npos)
    return 0;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  if (RegCreateKeyExW(key.Get(), u"NickNames", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      names.Address(), nullptr) != ERROR_SUCCESS)
    return 0;
  if (nick.empty()) {
    LSTATUS r = RegDeleteValueW(names.Get(), name.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  return WriteSz(names.Get(), name.c_str(), nick);
}

BOOL CServiceSettings::GetLegacyNickName(const std::u16string& deviceText, std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD count;
  if (!ReadDword(key.Get(), u"NumOfNickNames", &count)) return 0;
  const std::u16string want = deviceText.substr(0, 400);
  BOOL found = 0;
  for (DWORD i = 0; i < count && i < kMaxListEntries; ++i) {
    hkey_holder entry;
    if (RegOpenKeyExW(key.Get(), pal::FormatString(u"NickNames\\Name%u", unsigned(i)).c_str(), 0,
                      KEY_READ, entry.Address()) != ERROR_SUCCESS)
      continue;
    std::u16string info, text;
    if (!ReadSz(entry.Get(), u"DeviceInfo", 400, &info) || info.substr(0, 400) != want) continue;
    if (!ReadSz(entry.Get(), u"Name", 512, &text)) continue;
    *name = text.substr(0, 255);
    found = 1;
  }
  return found;
}

BOOL CServiceSettings::MigrateLegacyNickName(const std::u16string& deviceText,
                                             const std::u16string& name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD count = 0;
  if (!ReadDword(key.Get(), u"NumOfNickNames", &count)) count = 0;
  const std::u16string want = deviceText.substr(0, 400);
  for (DWORD i = 0; i < count && i < kMaxListEntries; ++i) {
    const std::u16string entryName = pal::FormatString(u"NickNames\\Name%u", unsigned(i));
    hkey_holder entry;
    if (RegOpenKeyExW(key.Get(), entryName.c_str(), 0, KEY_ALL_ACCESS, entry.Address()) !=
        ERROR_SUCCESS)
      continue;
    std::u16string info;
    if (!ReadSz(entry.Get(), u"DeviceInfo", 400, &info) || info.substr(0, 400) != want) continue;
    if (!name.empty()) return WriteSz(entry.Get(), u"Name", name.substr(0, 255));
    entry.Close();
    LSTATUS r = RegDeleteTreeW(key.Get(), entryName.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  if (name.empty()) return 1;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  hkey_holder entry;
  if (RegCreateKeyExW(key.Get(), pal::FormatString(u"NickNames\\Name%u", unsigned(count)).c_str(),
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, entry.Address(),
                      nullptr) != ERROR_SUCCESS)
    return 0;
  if (!WriteSz(entry.Get(), u"DeviceInfo", want.substr(0, 199)) ||
      !WriteSz(entry.Get(), u"Name", name.substr(0, 255)) ||
      !WriteDword(key.Get(), u"NumOfNickNames", count + 1))
    return 0;
  return group.Commit();
}

// ---- identifications and rules ----------------------------------------------------------------

std::vector<BYTE> CServiceSettings::WriteDeviceInfo(const DeviceInfo& info) {
  const size_t n = info.devclass.size();
  const size_t m = info.devinterface.size();
  std::vector<BYTE> out(282 + 6 * n + 4 * m, 0);
  PutLe32(&out[0], uint32_t(n));
  PutLe32(&out[4], uint32_t(m));
  PutLe16(&out[8], info.Vid);
  PutLe16(&out[10], info.Pid);
  PutLe16(&out[12], info.bcdDevice);
  std::memcpy(&out[14], info.Serial, 255);
  const ULONGLONG port = info.PortPath();
  for (int i = 0; i < 8; ++i) out[269 + i] = BYTE(port >> (8 * i));
  PutLe32(&out[277], info.IfaceCnt);
  size_t off = 281;
  for (const DevClassTriple& t : info.devclass) {
    PutLe16(&out[off], t.Class);
    PutLe16(&out[off + 2], t.SubClass);
    PutLe16(&out[off + 4], t.Protocol);
    off += 6;
  }
  for (uint32_t iface : info.devinterface) {
    PutLe32(&out[off], iface);
    off += 4;
  }
  return out;  // the last byte stays 0
}

BOOL CServiceSettings::ReadDeviceInfo(const BYTE* data, DWORD size, DeviceInfo* info, DWORD version) {
  const bool counted = version >= 2;
  // A counted value holds its two counts before the fixed fields, which end at 281.
  if (!data || size < (counted ? 281u : 280u)) return 0;
  DeviceInfo out;
  size_t off = 0;
  uint64_t n = 0, m = 0;
  if (counted) {
    n = GetLe32(data);
    m = GetLe32(data + 4);
    off = 8;
  }
  out.Vid = GetLe16(data + off);
  out.Pid = GetLe16(data + off + 2);
  out.bcdDevice = GetLe16(data + off + 4);
  std::memset(out.Serial, 0, sizeof(out.Serial));
  std::memcpy(out.Serial, data + off + 6, 255);
  ULONGLONG port = 0;
  for (int i = 0; i < 8; ++i) port |= ULONGLONG(data[off + 261 + i]) << (8 * i);
  out.SetPortPath(port);
  out.IfaceCnt = GetLe32(data + off + 269);
  off += 273;
  const uint64_t remaining = size - off;
  if (counted) {
    // Each list is read only while the value still holds a whole element.
    for (uint64_t i = 0; i < n && off + 6 <= size && out.devclass.size() < kMaxClassTriples; ++i) {
      out.devclass.push_back({GetLe16(data + off), GetLe16(data + off + 2), GetLe16(data + off + 4)});
      off += 6;
    }
    for (uint64_t i = 0; i < m && off + 4 <= size && out.devinterface.size() < kMaxInterfaces; ++i) {
      out.devinterface.push_back(GetLe32(data + off));
      off += 4;
    }
  } else {
    const uint64_t triples = remaining / 6;
    for (uint64_t i = 0; i < triples && out.devclass.size() < kMaxClassTriples; ++i) {
      out.devclass.push_back({GetLe16(data + off), GetLe16(data + off + 2), GetLe16(data + off + 4)});
      off += 6;
    }
    if (size - off >= 4) out.devinterface.push_back(GetLe32(data + off));
  }
  *info = out;
  return 1;
}

BOOL CServiceSettings::SetDisableShareAll(BOOL value) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder rules;
  if (RegOpenKeyExW(key.Get(), u"Rules", 0, KEY_ALL_ACCESS, rules.Address()) != ERROR_SUCCESS)
    return 0;
  return WriteDword(rules.Get(), u"DisableShareAll", value == 0 ? 1 : 0);
}

BOOL CServiceSettings::SaveRules(const std::vector<UsbDevRule>& list, CDevTagStorage* tags) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  return SaveRulesInGroup(key.Get(), list, tags) && group.Commit();
}

BOOL CServiceSettings::LoadRules(std::vector<UsbDevRule>* list, DWORD* nextRuleId,
                                 BOOL* disableShareAll, CDevTagStorage* tags) {
  list->clear();
  *nextRuleId = 0;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD disable;
  {
    hkey_holder rules;
    if (RegCreateKeyExW(key.Get(), u"Rules", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, rules.Address(),
                        nullptr) != ERROR_SUCCESS)
      return 0;
    // Absent (an older store, or a store written by hand) reads as 0: the rules still load, so
    // that the next save does not write an empty list over them.
    if (!ReadDword(rules.Get(), u"DisableShareAll", &disable)) disable = 0;
  }
  // One consistent state of the whole list, even while another process saves it.
  RegGroup group(key.Get());
  std::vector<BYTE> countData;
  DWORD count = 0;
  if (ReadValue(key.Get(), u"NumOfRules", nullptr, 4, &countData) && countData.size() == 4)
    count = GetLe32(countData.data());
  std::vector<size_t> clearKeys;  // rules whose DevicePass is still in an older form
  for (DWORD k = 0; k < count && k < kMaxListEntries; ++k) {
    hkey_holder rk;
    if (RegOpenKeyExW(key.Get(), RuleKeyName(k).c_str(), 0, KEY_READ, rk.Address()) != ERROR_SUCCESS)
      continue;
    UsbDevRule rule;
    rule.Rule = DeviceRule();
    rule.Rule.RuleTTL = 0;
    std::memset(rule.Rule.Reserved, 0, sizeof(rule.Rule.Reserved));
    DWORD version = 1;
    std::vector<BYTE> v;
    if (ReadValue(rk.Get(), u"Version", nullptr, 4, &v) && v.size() == 4) version = GetLe32(v.data());
    std::vector<BYTE> infoData, ruleData;
    if (!ReadValue(rk.Get(), u"DeviceInfo", nullptr, 1 << 20, &infoData) ||
        !ReadValue(rk.Get(), u"DeviceRule", nullptr, 1 << 20, &ruleData) ||
        !ReadDeviceInfo(infoData.data(), DWORD(infoData.size()), &rule.Info, version))
      continue;
    BYTE block[kDeviceRuleSize];
    std::memcpy(block, &rule.Rule, kDeviceRuleSize);
    std::memcpy(block, ruleData.data(), std::min<size_t>(ruleData.size(), kDeviceRuleSize));
    const bool oldPass = !FieldIsProtected(block + 512) && GetLe16(block + 512) != 0;
    WCHAR pass[256];
    if (!UnprotectDevicePass(block + 512, pass)) {
      // A password that cannot be recovered must not turn into "no password": the rule is
      // kept from sharing until the user sets it again.
      std::memset(pass, 0, sizeof(pass));
      block[1029] = 0;  // Enable
    }
    std::memcpy(&rule.Rule, block, kDeviceRuleSize);
    std::memcpy(rule.Rule.DevicePass, pass, sizeof(pass));
    secretprotect::Wipe(pass, sizeof(pass));
    secretprotect::Wipe(block, sizeof(block));
    if (version == 1 && ruleData.size() < kDeviceRuleSize) {
      std::memset(rule.Rule.NewSerial, 0, sizeof(rule.Rule.NewSerial));
      std::memset(rule.Rule.NewName, 0, sizeof(rule.Rule.NewName));
      rule.Rule.CachingLevel = 10;
      rule.Rule.PostponeShare = 0;
    } else if (version == 2) {
      rule.Rule.PostponeShare = 0;
    }
    if (rule.Rule.CachingLevel == 0 || rule.Rule.CachingLevel > 10) rule.Rule.CachingLevel = 10;
    rule.RuleId = (*nextRuleId)++;
    rule.Tags.clear();
    std::u16string tagText;
    if (tags && ReadSz(rk.Get(), u"Tags", kAnySize, &tagText)) {
      if (!tags->SetTagsFromText(kTagOwnerRule, rule.RuleId, tagText, &rule.Tags)) rule.Tags.clear();
    }
    if (oldPass) clearKeys.push_back(k);
    list->push_back(std::move(rule));
  }
  group.Commit();
  // Older clear forms are replaced by the protected form at once.
  for (size_t k : clearKeys) {
    hkey_holder rk;
    if (RegOpenKeyExW(key.Get(), RuleKeyName(k).c_str(), 0, KEY_ALL_ACCESS, rk.Address()) != ERROR_SUCCESS)
      continue;
    std::vector<BYTE> ruleData;
    if (!ReadValue(rk.Get(), u"DeviceRule", nullptr, 1 << 20, &ruleData) || ruleData.size() < 1024)
      continue;
    WCHAR pass[256];
    if (!UnprotectDevicePass(ruleData.data() + 512, pass)) continue;
    BYTE field[kFieldSize];
    if (ProtectDevicePass(pass, field)) {
      std::memcpy(ruleData.data() + 512, field, kFieldSize);
      WriteBinary(rk.Get(), u"DeviceRule", ruleData);
    }
    secretprotect::Wipe(pass, sizeof(pass));
    secretprotect::Wipe(ruleData.data(), ruleData.size());
  }
  *disableShareAll = disable != 0;
  return 1;
}

// ---- owner marks ------------------------------------------------------------------------------

BOOL CServiceSettings::ClearDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker) {
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.ClearDeviceOwner(deviceKey, marker);
}

BOOL CServiceSettings::IsDeviceOwnedByOther(const std::u16string& deviceKey, LPCWSTR marker) {
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.IsDeviceOwnedByOther(deviceKey, marker);
}

BOOL CServiceSettings::SetDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker) {
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.SetDeviceOwner(deviceKey, marker);
}

// ---- callbacks --------------------------------------------------------------------------------

BOOL CServiceSettings::SaveCallbacks(const std::vector<CallbackInfo>& list) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  LSTATUS r = RegDeleteTreeW(key.Get(), u"Callback");
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return 0;
  DWORD written = 0;
  for (const CallbackInfo& e : list) {
    if (e.nState == eCallbackRemoved) continue;
    std::vector<BYTE> rec(kCallbackInfoSize, 0);
    PutLe32(&rec[0], uint32_t(e.nCallbackId));
    PutFieldTextLe(&rec[4], 512, FieldText(e.szHost, 256));
    PutLe16(&rec[516], e.wPort);
    PutFieldTextLe(&rec[518], 514, FieldText(e.szCallbackMessage, 256));
    PutLe32(&rec[1032], e.dwPasswordSet);
    std::vector<BYTE> side;
    std::u16string password = FieldText(e.szPassword, 256);
    bool sealed = SealPasswordField(secretprotect::kPurposeCallbackPassword, password, &rec[1036], &side);
    secretprotect::Wipe(password.data(), password.size() * 2);
    if (!sealed) return 0;  // never stored in clear
    hkey_holder ck;
    if (RegCreateKeyExW(key.Get(), CallbackKeyName(written).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, ck.Address(), nullptr) != ERROR_SUCCESS)
      continue;
    if (!WriteBinary(ck.Get(), u"CallbackInfo", rec) ||
        (!side.empty() && !WriteBinary(ck.Get(), kSidePasswordValue, side))) {
      ck.Close();
      RegDeleteTreeW(key.Get(), CallbackKeyName(written).c_str());
      continue;
    }
    ++written;
  }
  std::vector<BYTE> count(4);
  PutLe32(count.data(), written);
  if (!WriteBinary(key.Get(), u"NumOfCallbacks", count)) return 0;
  return group.Commit();
}

BOOL CServiceSettings::LoadCallbacks(std::vector<CallbackInfo>* list) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  std::vector<BYTE> countData;
  if (!ReadValue(key.Get(), u"NumOfCallbacks", nullptr, 4, &countData) || countData.size() != 4)
    return 1;
  const DWORD count = GetLe32(countData.data());
  std::vector<DWORD> clearKeys;
  for (DWORD k = 0; k < count && k < kMaxListEntries; ++k) {
    hkey_holder ck;
    if (RegOpenKeyExW(key.Get(), CallbackKeyName(k).c_str(), 0, KEY_READ, ck.Address()) != ERROR_SUCCESS)
      continue;
    std::vector<BYTE> rec;
    if (!ReadValue(ck.Get(), u"CallbackInfo", nullptr, kCallbackInfoSize, &rec)) continue;
    rec.resize(kCallbackInfoSize, 0);
    std::vector<BYTE> side;
    const bool hasSide = ReadValue(ck.Get(), kSidePasswordValue, nullptr, 4096, &side);
    std::u16string password;
    const bool protectedField = FieldIsProtected(&rec[1036]);
    if (!OpenPasswordField(secretprotect::kPurposeCallbackPassword, &rec[1036],
                           hasSide ? &side : nullptr, &password))
      continue;  // a password that cannot be recovered: the entry is not offered
    CallbackInfo e;
    e.nId = LONG(k);
    e.nCallbackId = LONG(GetLe32(&rec[0]));
    PalStrCopyW(e.szHost, 256, FieldTextLe(&rec[4], 512));
    e.wPort = GetLe16(&rec[516]);
    PalStrCopyW(e.szCallbackMessage, 256, FieldTextLe(&rec[518], 514));
    e.dwPasswordSet = GetLe32(&rec[1032]);
    PalStrCopyW(e.szPassword, 256, password);
    secretprotect::Wipe(password.data(), password.size() * 2);
    e.nState = eCallbackNew;
    if (!protectedField && e.szPassword[0]) clearKeys.push_back(k);
    list->push_back(e);
  }
  group.Commit();
  for (DWORD k : clearKeys) {
    hkey_holder ck;
    if (RegOpenKeyExW(key.Get(), CallbackKeyName(k).c_str(), 0, KEY_ALL_ACCESS, ck.Address()) != ERROR_SUCCESS)
      continue;
    std::vector<BYTE> rec;
    if (!ReadValue(ck.Get(), u"CallbackInfo", nullptr, kCallbackInfoSize, &rec)) continue;
    rec.resize(kCallbackInfoSize, 0);
    std::u16string password = FieldTextLe(&rec[1036], 512);
    std::vector<BYTE> side;
    if (SealPasswordField(secretprotect::kPurposeCallbackPassword, password.substr(0, 255), &rec[1036], &side)) {
      RegGroup fix(key.Get());
      if (WriteBinary(ck.Get(), u"CallbackInfo", rec) &&
          (side.empty() || WriteBinary(ck.Get(), kSidePasswordValue, side)))
        fix.Commit();
    }
    secretprotect::Wipe(password.data(), password.size() * 2);
  }
  return 1;
}

// ---- password and certificates -------------------------------------------------------------------

BOOL CServiceSettings::GetPassword(PasswordSettings* settings) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  DWORD use;
  if (!ReadValue(key.Get(), u"Password", &type, 4096, &data) || !ReadDword(key.Get(), u"UsePassword", &use))
    return 0;
  std::u16string password;
  bool clear = false;
  if (type == REG_BINARY && secretprotect::LooksSealed(data.data(), data.size())) {
    std::vector<uint8_t> bytes;
    if (!secretprotect::Open(secretprotect::kPurposeServerPassword, data.data(), data.size(), &bytes))
      return 0;
    password = FieldTextLe(bytes.data(), bytes.size());
    secretprotect::Wipe(bytes.data(), bytes.size());
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    password = FieldTextLe(data.data(), data.size());  // older clear form
    clear = !password.empty();
  } else {
    return 0;
  }
  secretprotect::Wipe(data.data(), data.size());
  std::memset(settings, 0, sizeof(*settings));
  settings->UsePassword = use;
  PalStrCopyW(settings->Password, 256, password.substr(0, 255));
  if (clear) {
    // Replace the clear text by the protected form at once.
    std::vector<BYTE> sealed;
    std::vector<BYTE> utf16(password.size() * 2);
    for (size_t i = 0; i < password.size(); ++i) PutLe16(&utf16[2 * i], password[i]);
    if (secretprotect::Seal(secretprotect::kPurposeServerPassword, utf16.data(), utf16.size(), &sealed))
      WriteBinary(key.Get(), u"Password", sealed);
    secretprotect::Wipe(utf16.data(), utf16.size());
  }
  secretprotect::Wipe(password.data(), password.size() * 2);
  return 1;
}

BOOL CServiceSettings::SetPassword(const PasswordSettings& settings) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok() || !WriteDword(key.Get(), u"UsePassword", settings.UsePassword)) return 0;
  const std::u16string password = FieldText(settings.Password, 256);
  if (!password.empty() && password.size() <= 255) {
    std::vector<BYTE> utf16(password.size() * 2);
    for (size_t i = 0; i < password.size(); ++i) PutLe16(&utf16[2 * i], password[i]);
    std::vector<BYTE> sealed;
    bool ok = secretprotect::Seal(secretprotect::kPurposeServerPassword, utf16.data(), utf16.size(), &sealed);
    secretprotect::Wipe(utf16.data(), utf16.size());
    if (!ok || !WriteBinary(key.Get(), u"Password", sealed)) return 0;
  }
  return group.Commit();
}

namespace {
struct CertPath {
  const char16_t* name;
  size_t offset;
};
// Write order of the paths.
constexpr CertPath kCertPaths[] = {
    {u"PathToSrvCert", offsetof(CertificateSettings, PathToSrvCert)},
    {u"PathToSrvPrivateKey", offsetof(CertificateSettings, PathToSrvPrivateKey)},
    {u"PathToTrustedAuthorityCert", offsetof(CertificateSettings, PathToTrustedAuthorityCert)},
    {u"PathToSrvCertAuthChain", offsetof(CertificateSettings, PathToSrvCertAuthChain)},
    {u"PathToRevocationList", offsetof(CertificateSettings, PathToRevocationList)},
};
WCHAR* CertField(CertificateSettings* s, size_t offset) {
  return reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(s) + offset);
}
}  // namespace

BOOL CServiceSettings::GetCertificates(CertificateSettings* settings) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder certs;
  if (RegOpenKeyExW(key.Get(), u"Certificates", 0, KEY_READ, certs.Address()) != ERROR_SUCCESS)
    return 0;
  DWORD use, mask;
  if (!ReadDword(certs.Get(), u"UseSrvCertificates", &use) || !ReadDword(certs.Get(), u"UseMask", &mask))
    return 0;
  CertificateSettings out;
  std::memset(&out, 0, sizeof(out));
  out.UseSrvCertificates = use;
  out.UseMask = mask;
  for (const CertPath& p : kCertPaths) {
    std::u16string text;
    if (ReadSz(certs.Get(), p.name, kAnySize, &text)) PalStrCopyW(CertField(&out, p.offset), 260, text.substr(0, 259));
  }
  *settings = out;
  return 1;
}

BOOL CServiceSettings::SetCertificates(const CertificateSettings& settings) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  BOOL result = 0;
  {
    // One atomic change: a failed write leaves the settings as they were.
    RegGroup group(key.Get());
    LSTATUS r = RegDeleteTreeW(key.Get(), u"Certificates");
    hkey_holder certs;
    if (group.ok() && (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) &&
        RegCreateKeyExW(key.Get(), u"Certificates", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        certs.Address(), nullptr) == ERROR_SUCCESS) {
      bool ok = WriteDword(certs.Get(), u"UseSrvCertificates", settings.UseSrvCertificates) &&
                WriteDword(certs.Get(), u"UseMask", settings.UseMask);
      CertificateSettings copy = settings;
      for (const CertPath& p : kCertPaths) {
        if (!ok) break;
        std::u16string text = FieldText(CertField(&copy, p.offset), 260);
        if (text.size() > 259) text.resize(259);
        if (!text.empty()) ok = WriteSz(certs.Get(), p.name, text);
      }
      certs.Close();
      result = ok && group.Commit();
    }
  }
  RegFlushKey(key.Get());
  return result;
}

// ---- rules in a group, and the import -------------------------------------------------------------

namespace settingsreg {

void (*g_pfnSettingsStepHook)(int step) = nullptr;

namespace {
void Step(int step) {
  if (g_pfnSettingsStepHook) g_pfnSettingsStepHook(step);
}
}  // namespace

bool SaveRulesInGroup(HKEY key, const std::vector<UsbDevRule>& list, CDevTagStorage* tags) {
  DWORD disable = 0;
  {
    hkey_holder rules;
    if (RegOpenKeyExW(key, u"Rules", 0, KEY_READ, rules.Address()) == ERROR_SUCCESS &&
        !ReadDword(rules.Get(), u"DisableShareAll", &disable))
      disable = 0;
  }
  LSTATUS r = RegDeleteTreeW(key, u"Rules");
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return false;
  Step(3);
  DWORD written = 0;
  for (const UsbDevRule& rule : list) {
    if (rule.Rule.RuleTTL == 2) continue;  // lasts until restart: never stored
    hkey_holder rk;
    if (RegCreateKeyExW(key, RuleKeyName(written).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        rk.Address(), nullptr) != ERROR_SUCCESS)
      return false;
    std::vector<BYTE> block(kDeviceRuleSize);
    std::memcpy(block.data(), &rule.Rule, kDeviceRuleSize);
    bool ok = CServiceSettings::ProtectDevicePass(rule.Rule.DevicePass, block.data() + 512);
    ok = ok && WriteDword(rk.Get(), u"Version", kRuleVersion) &&
         WriteBinary(rk.Get(), u"DeviceInfo", CServiceSettings::WriteDeviceInfo(rule.Info)) &&
         WriteBinary(rk.Get(), u"DeviceRule", block);
    secretprotect::Wipe(block.data(), block.size());
    if (!ok) return false;
    if (tags && !rule.Tags.empty()) {
      std::u16string text = tags->TagsToText(kTagOwnerRule, rule.Tags);
      if (!text.empty() && !WriteSz(rk.Get(), u"Tags", text)) return false;
    }
    ++written;
  }
  std::vector<BYTE> count(4);
  PutLe32(count.data(), written);
  if (!WriteBinary(key, u"NumOfRules", count)) return false;
  hkey_holder rules;
  return RegCreateKeyExW(key, u"Rules", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, rules.Address(),
                         nullptr) == ERROR_SUCCESS &&
         WriteDword(rules.Get(), u"DisableShareAll", disable);
}

}  // namespace settingsreg

BOOL CServiceSettings::ApplyImport(const ImportedSettings& in, DWORD* nextRuleId,
                                   std::vector<UsbDevRule>* rules) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  // Every write below joins the group: a failure or a crash before the commit leaves the old
  // settings whole.
  if (in.bHasPassword && !SetPassword(in.Password)) return 0;
  if (in.bHasPort && !SetPortNumber(in.wPort)) return 0;
  settingsreg::Step(1);
  for (const DeviceInfo& info : in.ClearedNickNames)
    if (!SetNickName(info, u"")) return 0;
  for (const NickNameEntry& n : in.NickNames)
    if (!SetNickNameByKey(n.sKey, n.sNickName)) return 0;
  for (const PortNameEntry& p : in.PortNames)
    if (!SetPortName(p.u64Location, p.sName)) return 0;
  settingsreg::Step(2);
  std::vector<UsbDevRule> list;
  DWORD id = *nextRuleId;
  for (const UsbDevRule& r : in.Rules) {
    UsbDevRule copy;
    copy.Assign(r);
    copy.RuleId = id++;
    copy.Tags.clear();
    list.push_back(std::move(copy));
  }
  if (!SaveRulesInGroup(key.Get(), list, nullptr)) return 0;
  if (!group.Commit()) return 0;
  *nextRuleId = id;
  if (rules) *rules = std::move(list);
  return 1;
}
