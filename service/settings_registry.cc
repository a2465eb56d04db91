/*
 * Reads and writes single values under an open registry key. The typed readers get the raw bytes
 * through ReadValue, which keeps within the caller's size limit, and then check size and type
 * themselves. WriteDword and WriteSz lay their bytes out in little-endian order by hand. Nothing
 * is kept between calls, and the bool result carries no error code.
 */
#include "service/settings_registry.h"

#include <algorithm>
#include <cstring>

namespace settingsreg {

bool ReadValue(HKEY key, LPCWSTR name, DWORD* type, DWORD maxBytes, std::vector<BYTE>* data) {
  // Settings values are small: one read into a first guess at the size spares most of them
  // the size query.
  constexpr DWORD kGuess = 4096;
  if (DWORD size = std::min(maxBytes, kGuess); size != 0) {
    data->assign(size, 0);
    DWORD t = 0;
    const LSTATUS r = RegQueryValueExW(key, name, nullptr, &t, data->data(), &size);
    if (r == ERROR_SUCCESS) {
      data->resize(size);
      if (type) *type = t;
      return true;
    }
    // A value larger than the guess goes on to the size query. With maxBytes 4, a 6 byte value
    // ends here with ERROR_MORE_DATA and is then refused by the size check below.
    if (r != ERROR_MORE_DATA) return false;
  }
  // The value may change between the size query and the read; a few tries settle it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    DWORD t = 0;
    if (RegQueryValueExW(key, name, nullptr, &t, nullptr, &size) != ERROR_SUCCESS) return false;
    if (size > maxBytes) return false;
    data->assign(size, 0);
    LSTATUS r = RegQueryValueExW(key, name, nullptr, &t, data->empty() ? nullptr : data->data(), &size);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return false;
    data->resize(size);
    if (type) *type = t;
    return true;
  }
  return false;
}

bool ReadDword(HKEY key, LPCWSTR name, DWORD* value) {
  std::vector<BYTE> data;
  if (!ReadValue(key, name, nullptr, 4, &data) || data.size() != 4) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

bool ReadDwordTyped(HKEY key, LPCWSTR name, DWORD* value) {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (!ReadValue(key, name, &type, 4, &data) || data.size() != 4 || type != REG_DWORD) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

bool ReadSz(HKEY key, LPCWSTR name, DWORD maxBytes, std::u16string* text) {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (!ReadValue(key, name, &type, maxBytes, &data)) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::u16string s;
  // An odd last byte is ignored, and a value stored without its NUL still gives its whole text.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  *text = std::move(s);
  return true;
}

bool WriteDword(HKEY key, LPCWSTR name, DWORD value) {
  BYTE data[4];
  for (int i = 0; i < 4; ++i) data[i] = BYTE(value >> (8 * i));
  return RegSetValueExW(key, name, 0, REG_DWORD, data, 4) == ERROR_SUCCESS;
}

bool WriteSz(HKEY key, LPCWSTR name, std::u16string_view text) {
  // The extra zeroed unit is the terminator: "ab" is stored as 61 00 62 00 00 00.
  std::vector<BYTE> data((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    data[2 * i] = BYTE(text[i]);
    data[2 * i + 1] = BYTE(text[i] >> 8);
  }
  return RegSetValueExW(key, name, 0, REG_SZ, data.data(), DWORD(data.size())) == ERROR_SUCCESS;
}

bool WriteBinary(HKEY key, LPCWSTR name, const std::vector<BYTE>& data) {
  // An empty vector may give a null data pointer, so an empty value is written with a real address
  // and size 0.
  static const BYTE kEmpty = 0;
  return RegSetValueExW(key, name, 0, REG_BINARY, data.empty() ? &kEmpty : data.data(),
                        DWORD(data.size())) == ERROR_SUCCESS;
}

}  // namespace settingsreg
