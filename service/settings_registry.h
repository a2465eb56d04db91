// Small helpers of the settings classes over the registry API: reading a value within a size
// limit, typed reads and writes, and a scoped group (one atomic change of the hive).
#pragma once

#include <string>
#include <vector>

#include "pal/registry.h"
#include "pal/types.h"
#include "usb/zq_usbdev_id.h"

class CDevTagStorage;

namespace settingsreg {

// No limit of our own on a value's size (the registry's own limits apply).
constexpr DWORD kAnySize = 0xFFFFFFFFu;

// Reads a whole value of at most maxBytes bytes; false when it is missing, larger or the read
// fails. *type receives its type when given.
bool ReadValue(HKEY key, LPCWSTR name, DWORD* type, DWORD maxBytes, std::vector<BYTE>* data);
// A value of exactly 4 bytes, of any type.
bool ReadDword(HKEY key, LPCWSTR name, DWORD* value);
// A REG_DWORD value only.
bool ReadDwordTyped(HKEY key, LPCWSTR name, DWORD* value);
// A REG_SZ or REG_EXPAND_SZ value of at most maxBytes bytes, up to its first NUL.
bool ReadSz(HKEY key, LPCWSTR name, DWORD maxBytes, std::u16string* text);

bool WriteDword(HKEY key, LPCWSTR name, DWORD value);
// REG_SZ as UTF-16LE with its terminator.
bool WriteSz(HKEY key, LPCWSTR name, std::u16string_view text);
bool WriteBinary(HKEY key, LPCWSTR name, const std::vector<BYTE>& data);

// A group of changes made as one (PalRegGroup); aborted unless committed.
class RegGroup {
 public:
  explicit RegGroup(HKEY key) : m_group(key) {}
  bool ok() const { return m_group.Status() == ERROR_SUCCESS; }
  bool Commit() { return ok() && m_group.Commit() == ERROR_SUCCESS; }

 private:
  PalRegGroup m_group;
};

// Test seam: when set, called between the steps of the registry writes of an import and of a
// rule save (1 after the password and port, 2 after nicknames and port names, 3 after the old
// rules are deleted), so that a test can end the process in the middle. Null in the service.
extern void (*g_pfnSettingsStepHook)(int step);

// Replaces the stored rules under the open service key (the caller holds a group); a rule key
// that cannot be read is kept as it is (CServiceSettings::SaveRules). *keys (when given) gets
// each rule's key number, kNoRuleKey for a rule that is not stored.
bool SaveRulesInGroup(HKEY serviceKey, const std::vector<UsbDevRule>& list, CDevTagStorage* tags,
                      std::vector<DWORD>* keys = nullptr);
// Writes one rule into the key "Rules\Rule<key>" (anything it held before is replaced).
bool WriteRuleKey(HKEY serviceKey, DWORD key, const UsbDevRule& rule, CDevTagStorage* tags);

}  // namespace settingsreg
