/*
 * Reads the service's settings from the registry and keeps the per-device owner marks there. The
 * settings getters share ReadValue, which opens and closes the service key on each call, so a
 * changed value is seen at the next call; a missing value yields the getter's default or FALSE.
 * The mark methods work below a separate key and judge a mark through ReadOwner. SetDeviceOwner
 * replaces another program's mark, so IsDeviceOwnedByOther has to be asked first.
 */
#include <cstring>
#include <string>

#include "pal/registry.h"
#include "usb/plug_events.h"

CRegistryPlugSettings::CRegistryPlugSettings(const char16_t* serviceName)
    : m_sKey(std::u16string(u"System\\CurrentControlSet\\Services\\") +
             (serviceName ? serviceName : u"")) {}

// The first query gets only the size, the second the bytes. On false, *data may hold leftover
// zeros, so callers look at it only after true.
bool CRegistryPlugSettings::ReadValue(const char16_t* name, DWORD* type, std::vector<uint8_t>* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_sKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  bool ok = false;
  // The value may change between the size query and the read; a few tries settle it.
  for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
    size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) break;
    data->assign(size, 0);
    LSTATUS r = RegQueryValueExW(key, name, nullptr, type, data->empty() ? nullptr : data->data(), &size);
    if (r == ERROR_SUCCESS) {
      data->resize(size);
      ok = true;
    } else if (r != ERROR_MORE_DATA) {
      // Only ERROR_MORE_DATA, a value that grew since the size query, is worth another round.
      break;
    }
  }
  RegCloseKey(key);
  return ok;
}

DWORD CRegistryPlugSettings::GetObtainAddress() {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(u"ObtainAddress", &type, &data) || type != REG_DWORD || data.size() != 4) return 1;
  DWORD v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

BOOL CRegistryPlugSettings::GetDoNotObtainDeviceName() {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(u"DoNotObtainDeviceName", &type, &data) || data.size() < 4) return 1;
  DWORD v;
  std::memcpy(&v, data.data(), 4);
  return v ? 0 : 1;
}

BOOL CRegistryPlugSettings::GetRemoveSerial(std::vector<uint8_t>* data) {
  DWORD type = 0;
  return ReadValue(u"RemoveSerial", &type, data) ? TRUE : FALSE;
}

BOOL CRegistryPlugSettings::GetWaitActionTimeout(DWORD* ms) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ms || !ReadValue(u"WaitActionTimeout", &type, &data) || type != REG_DWORD || data.size() != 4)
    return FALSE;
  std::memcpy(ms, data.data(), 4);
  return TRUE;
}

// ---- owner marks ----------------------------------------------------------------------------------------

namespace {

constexpr char16_t kOwnerMarksKey[] = u"System\\CurrentControlSet\\Services\\zqusbglobal";
constexpr DWORD kOwnerValueBytes = 520;

// Closes its key at scope exit, so the mark methods can return early at each step. Copying is
// deleted because two holders would close the same handle twice.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (h) RegCloseKey(h);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  HKEY h = nullptr;
};

enum class OwnerRead { kNone, kSame, kOther };

// What the "Owner" value of an opened device key says about `owner`. A value longer than
// any owner text this check reads is someone else's.
OwnerRead ReadOwner(HKEY key, const char16_t* owner) {
  uint8_t buffer[kOwnerValueBytes + 2] = {};
  DWORD size = kOwnerValueBytes;
  DWORD type = 0;
  LSTATUS r = RegQueryValueExW(key, u"Owner", nullptr, &type, buffer, &size);
  if (r == ERROR_MORE_DATA) return OwnerRead::kOther;
  if (r != ERROR_SUCCESS) return OwnerRead::kNone;
  std::u16string text;
  // Joins low and high byte into UTF-16 units up to the first zero unit, so a value stored with or
  // without its terminator compares alike; an odd last byte is ignored. Bytes 41 00 42 00 00 00
  // give "AB".
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    text.push_back(c);
  }
  return text == (owner ? owner : u"") ? OwnerRead::kSame : OwnerRead::kOther;
}

}  // namespace

BOOL IPlugSettings::IsDeviceOwnedByOther(const std::u16string& instanceId, const char16_t* owner) {
  KeyHolder global;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerMarksKey, 0, nullptr, 0, KEY_READ, nullptr,
                      &global.h, nullptr) != ERROR_SUCCESS)
    return 1;
  KeyHolder device;
  if (instanceId.empty() ||
      RegOpenKeyExW(global.h, instanceId.c_str(), 0, KEY_READ, &device.h) != ERROR_SUCCESS)
    return 1;
  return ReadOwner(device.h, owner) == OwnerRead::kOther ? 0 : 1;
}

BOOL IPlugSettings::SetDeviceOwner(const std::u16string& instanceId, const char16_t* owner) {
  if (instanceId.empty() || !owner) return FALSE;
  KeyHolder global;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOwnerMarksKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                      nullptr, &global.h, nullptr) != ERROR_SUCCESS)
    return FALSE;
  KeyHolder device;
  // An instance id with backslashes names nested keys; RegCreateKeyExW creates the missing levels
  // in one call.
  if (RegCreateKeyExW(global.h, instanceId.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                      &device.h, nullptr) != ERROR_SUCCESS)
    return FALSE;
  if (ReadOwner(device.h, owner) == OwnerRead::kSame) return TRUE;
  std::u16string text = owner;
  // REG_SZ data counts its terminator: ten characters of owner text are written as (10 + 1) * 2 =
  // 22 bytes.
  return RegSetValueExW(device.h, u"Owner", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

BOOL IPlugSettings::ClearDeviceOwner(const std::u16string& instanceId, const char16_t* owner) {
  if (instanceId.empty()) return FALSE;
  KeyHolder global;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOwnerMarksKey, 0, KEY_ALL_ACCESS | DELETE, &global.h);
  if (r == ERROR_FILE_NOT_FOUND) return TRUE;
  if (r != ERROR_SUCCESS) return FALSE;
  {
    // This scope closes the device key before RegDeleteTreeW: Windows removes a deleted key only
    // once its last handle is closed.
    KeyHolder device;
    r = RegOpenKeyExW(global.h, instanceId.c_str(), 0, KEY_READ, &device.h);
    if (r == ERROR_FILE_NOT_FOUND) return TRUE;
    if (r != ERROR_SUCCESS) return FALSE;
    if (ReadOwner(device.h, owner) != OwnerRead::kSame) return TRUE;
  }
  r = RegDeleteTreeW(global.h, instanceId.c_str());
  // A key that vanished between the check and the deletion is as good as deleted.
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}
