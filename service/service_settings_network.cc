// CServiceSettings: what the network engine stores: the callback connections, the server
// password and the certificate settings.
#include "service/service_settings.h"

#include <algorithm>
#include <cstring>

#include "foundation/yorbkit/holders.h"
#include "service/secret_protect.h"
#include "service/settings_fields.h"
#include "service/settings_registry.h"

using yorbkit::hkey_holder;
using namespace settingsreg;

// ---- callbacks --------------------------------------------------------------------------------

BOOL CServiceSettings::SaveCallbacks(const std::vector<CallbackInfo>& list) {
  // Builds the whole list inside one group, so a return before Commit, such as a failed deletion
  // or a password that can't be sealed, abandons the save and keeps the earlier list. A failure
  // confined to one entry's key only drops that entry.
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  // "Not found" is accepted because a first save has nothing to delete.
  LSTATUS r = RegDeleteTreeW(key.Get(), u"Callback");
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return 0;
  DWORD written = 0;
  for (const CallbackInfo& e : list) {
    // Removed entries take no number, so later ones close up: new, removed, new is stored as keys
    // 0 and 1 with a count of 2.
    if (e.nState == eCallbackRemoved) continue;
    // Fixed little-endian layout shared with LoadCallbacks: id at 0, host at 4, port at 516,
    // message at 518, dwPasswordSet at 1032, password field at 1036. Changing an offset here means
    // changing it in both loops there.
    std::vector<BYTE> rec(kCallbackInfoSize, 0);
    pal::PutLe32(&rec[0], uint32_t(e.nCallbackId));
    PutFieldTextLe(&rec[4], 512, FieldText(e.szHost, 256));
    pal::PutLe16(&rec[516], e.wPort);
    PutFieldTextLe(&rec[518], 514, FieldText(e.szCallbackMessage, 256));
    pal::PutLe32(&rec[1032], e.dwPasswordSet);
    // Filled by SealPasswordField when the password needs a second value beside the record.
    // LoadCallbacks hands both to OpenPasswordField, so an entry counts as written only if both
    // writes succeed.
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
      // The half-written key is removed after its handle is closed. Since written has not
      // advanced, the next entry reuses the number.
      ck.Close();
      RegDeleteTreeW(key.Get(), CallbackKeyName(written).c_str());
      continue;
    }
    ++written;
  }
  // Stored as exactly four binary bytes; LoadCallbacks treats any other size as an empty list.
  std::vector<BYTE> count(4);
  pal::PutLe32(count.data(), written);
  if (!WriteBinary(key.Get(), u"NumOfCallbacks", count)) return 0;
  return group.Commit();
}

// Appends to the list without clearing it. A missing count is success with nothing added; 0 is
// returned only when the service key can't be opened.
BOOL CServiceSettings::LoadCallbacks(std::vector<CallbackInfo>* list) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  std::vector<BYTE> countData;
  if (!ReadValue(key.Get(), u"NumOfCallbacks", nullptr, 4, &countData) || countData.size() != 4)
    return 1;
  const DWORD count = pal::GetLe32(countData.data());
  std::vector<DWORD> clearKeys;
  // The cap bounds the walk whatever count is stored. Missing keys are skipped, and nId keeps the
  // key number: with keys 0 and 2 and a count of 3, the entries get nId 0 and 2.
  for (DWORD k = 0; k < count && k < kMaxListEntries; ++k) {
    hkey_holder ck;
    if (RegOpenKeyExW(key.Get(), CallbackKeyName(k).c_str(), 0, KEY_READ, ck.Address()) != ERROR_SUCCESS)
      continue;
    std::vector<BYTE> rec;
    if (!ReadValue(ck.Get(), u"CallbackInfo", nullptr, kCallbackInfoSize, &rec)) continue;
    // A shorter record is padded with zeros, so the fixed offsets below stay in range and absent
    // fields read as 0 or empty.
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
    e.nCallbackId = LONG(pal::GetLe32(&rec[0]));
    PalStrCopyW(e.szHost, 256, FieldTextLe(&rec[4], 512));
    e.wPort = pal::GetLe16(&rec[516]);
    PalStrCopyW(e.szCallbackMessage, 256, FieldTextLe(&rec[518], 514));
    e.dwPasswordSet = pal::GetLe32(&rec[1032]);
    PalStrCopyW(e.szPassword, 256, password);
    secretprotect::Wipe(password.data(), password.size() * 2);
    e.nState = eCallbackNew;
    // Only a non-empty clear password is queued for sealing; an empty field has nothing to
    // protect.
    if (!protectedField && e.szPassword[0]) clearKeys.push_back(k);
    list->push_back(e);
  }
  group.Commit();
  // Runs after the read group has ended, with a separate group per key, so one failed rewrite
  // neither undoes the others nor affects the list already returned.
  for (DWORD k : clearKeys) {
    hkey_holder ck;
    if (RegOpenKeyExW(key.Get(), CallbackKeyName(k).c_str(), 0, KEY_ALL_ACCESS, ck.Address()) != ERROR_SUCCESS)
      continue;
    // The full record is read again so that the rewrite changes only the password field and
    // carries the other fields over.
    std::vector<BYTE> rec;
    if (!ReadValue(ck.Get(), u"CallbackInfo", nullptr, kCallbackInfoSize, &rec)) continue;
    rec.resize(kCallbackInfoSize, 0);
    std::u16string password = FieldTextLe(&rec[1036], 512);
    std::vector<BYTE> side;
    if (SealPasswordField(secretprotect::kPurposeCallbackPassword, password.substr(0, 255), &rec[1036], &side)) {
      // Record and side value change together; one without the other could not be opened on the
      // next load.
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
  // Both values must exist. Every failure return comes before the memset below, so the caller's
  // structure is then untouched.
  if (!ReadValue(key.Get(), u"Password", &type, 4096, &data) || !ReadDword(key.Get(), u"UsePassword", &use))
    return 0;
  std::u16string password;
  bool clear = false;
  // Binary data that does not look sealed falls through to the final branch and fails, rather than
  // being taken for text.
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
  // In the older form this buffer holds the password itself.
  secretprotect::Wipe(data.data(), data.size());
  std::memset(settings, 0, sizeof(*settings));
  settings->UsePassword = use;
  PalStrCopyW(settings->Password, 256, password.substr(0, 255));
  if (clear) {
    // Replace the clear text by the protected form at once.
    std::vector<BYTE> sealed;
    // Little-endian UTF-16 without a terminator, the form FieldTextLe decodes above: "ab" becomes
    // 61 00 62 00. Writing it sealed also turns the value into REG_BINARY, so the next call takes
    // the first branch. If sealing fails, the old value stays and the call still succeeds.
    std::vector<BYTE> utf16(password.size() * 2);
    for (size_t i = 0; i < password.size(); ++i) pal::PutLe16(&utf16[2 * i], password[i]);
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
  // Empty or over-long text leaves the stored password alone, and the call still commits the new
  // UsePassword.
  if (!password.empty() && password.size() <= 255) {
    std::vector<BYTE> utf16(password.size() * 2);
    for (size_t i = 0; i < password.size(); ++i) pal::PutLe16(&utf16[2 * i], password[i]);
    std::vector<BYTE> sealed;
    bool ok = secretprotect::Seal(secretprotect::kPurposeServerPassword, utf16.data(), utf16.size(), &sealed);
    secretprotect::Wipe(utf16.data(), utf16.size());
    // UsePassword is already written in the group; leaving without Commit drops it, so the flag
    // does not change without its password.
    if (!ok || !WriteBinary(key.Get(), u"Password", sealed)) return 0;
  }
  return group.Commit();
}

namespace {
// Ties a registry value name to the byte offset of its field, so that reading and writing walk the
// same table.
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
// The offset must come from kCertPaths, as nothing here checks that it lands on a text field.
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
  // Paths absent from the store stay empty because of this.
  std::memset(&out, 0, sizeof(out));
  out.UseSrvCertificates = use;
  out.UseMask = mask;
  for (const CertPath& p : kCertPaths) {
    std::u16string text;
    // A missing path is no error, since SetCertificates omits empty ones. The cut at 259 leaves
    // room for the terminator in a field of 260.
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
    // Deleting the whole key first keeps a path that is now empty from surviving from the earlier
    // settings.
    LSTATUS r = RegDeleteTreeW(key.Get(), u"Certificates");
    hkey_holder certs;
    if (group.ok() && (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) &&
        RegCreateKeyExW(key.Get(), u"Certificates", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        certs.Address(), nullptr) == ERROR_SUCCESS) {
      bool ok = WriteDword(certs.Get(), u"UseSrvCertificates", settings.UseSrvCertificates) &&
                WriteDword(certs.Get(), u"UseMask", settings.UseMask);
      // CertField takes a non-const pointer, so the fields are read from a copy.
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
  // Placed after the group's scope so that the flush follows its commit or rollback. Its outcome
  // does not affect the result.
  RegFlushKey(key.Get());
  return result;
}
