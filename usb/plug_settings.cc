#include <cstring>
#include <string>

#include "pal/registry.h"
#include "usb/plug_events.h"

CRegistryPlugSettings::CRegistryPlugSettings(const char16_t* serviceName)
    : m_sKey(std::u16string(u"System\\CurrentControlSet\\Services\\") +
             (serviceName ? serviceName : u"")) {}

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
