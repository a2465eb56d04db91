// CServiceSettings: the stored identifications and rules, the device passwords inside them,
// and the import, which replaces the rules with the rest of a settings file in one group.
#include "service/service_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "foundation/yorbkit/holders.h"
#include "service/dev_tag_storage.h"
#include "service/secret_protect.h"
#include "service/settings_fields.h"
#include "service/settings_registry.h"
#include "usb/plug_events.h"

using yorbkit::hkey_holder;
using namespace settingsreg;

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
  pal::PutLe16(field, kFieldMarker);
  pal::PutLe16(field + 2, uint16_t(sealed.size()));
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
  const uint16_t length = pal::GetLe16(field + 2);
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

// ---- identifications and rules ----------------------------------------------------------------

std::vector<BYTE> CServiceSettings::WriteDeviceInfo(const DeviceInfo& info) {
  const size_t n = info.devclass.size();
  const size_t m = info.devinterface.size();
  std::vector<BYTE> out(282 + 6 * n + 4 * m, 0);
  pal::PutLe32(&out[0], uint32_t(n));
  pal::PutLe32(&out[4], uint32_t(m));
  pal::PutLe16(&out[8], info.Vid);
  pal::PutLe16(&out[10], info.Pid);
  pal::PutLe16(&out[12], info.bcdDevice);
  std::memcpy(&out[14], info.Serial, 255);
  const ULONGLONG port = info.PortPath();
  for (int i = 0; i < 8; ++i) out[269 + i] = BYTE(port >> (8 * i));
  pal::PutLe32(&out[277], info.IfaceCnt);
  size_t off = 281;
  for (const DevClassTriple& t : info.devclass) {
    pal::PutLe16(&out[off], t.Class);
    pal::PutLe16(&out[off + 2], t.SubClass);
    pal::PutLe16(&out[off + 4], t.Protocol);
    off += 6;
  }
  for (uint32_t iface : info.devinterface) {
    pal::PutLe32(&out[off], iface);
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
    n = pal::GetLe32(data);
    m = pal::GetLe32(data + 4);
    off = 8;
  }
  out.Vid = pal::GetLe16(data + off);
  out.Pid = pal::GetLe16(data + off + 2);
  out.bcdDevice = pal::GetLe16(data + off + 4);
  std::memset(out.Serial, 0, sizeof(out.Serial));
  std::memcpy(out.Serial, data + off + 6, 255);
  ULONGLONG port = 0;
  for (int i = 0; i < 8; ++i) port |= ULONGLONG(data[off + 261 + i]) << (8 * i);
  out.SetPortPath(port);
  out.IfaceCnt = pal::GetLe32(data + off + 269);
  off += 273;
  const uint64_t remaining = size - off;
  if (counted) {
    // Each list is read only while the value still holds a whole element.
    for (uint64_t i = 0; i < n && off + 6 <= size && out.devclass.size() < kMaxClassTriples; ++i) {
      out.devclass.push_back(
          {pal::GetLe16(data + off), pal::GetLe16(data + off + 2), pal::GetLe16(data + off + 4)});
      off += 6;
    }
    for (uint64_t i = 0; i < m && off + 4 <= size && out.devinterface.size() < kMaxInterfaces; ++i) {
      out.devinterface.push_back(pal::GetLe32(data + off));
      off += 4;
    }
  } else {
    const uint64_t triples = remaining / 6;
    for (uint64_t i = 0; i < triples && out.devclass.size() < kMaxClassTriples; ++i) {
      out.devclass.push_back(
          {pal::GetLe16(data + off), pal::GetLe16(data + off + 2), pal::GetLe16(data + off + 4)});
      off += 6;
    }
    if (size - off >= 4) out.devinterface.push_back(pal::GetLe32(data + off));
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

BOOL CServiceSettings::SaveRules(const std::vector<UsbDevRule>& list, CDevTagStorage* tags,
                                 std::vector<DWORD>* keys) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  std::vector<DWORD> written;
  if (!SaveRulesInGroup(key.Get(), list, tags, &written) || !group.Commit()) return 0;
  if (keys) *keys = std::move(written);
  return 1;
}

namespace {

DWORD StoredRuleCount(HKEY key) {
  std::vector<BYTE> countData;
  if (ReadValue(key, u"NumOfRules", nullptr, 4, &countData) && countData.size() == 4)
    return pal::GetLe32(countData.data());
  return 0;
}

bool WriteRuleCount(HKEY key, DWORD count) {
  std::vector<BYTE> data(4);
  pal::PutLe32(data.data(), count);
  return WriteBinary(key, u"NumOfRules", data);
}

bool RuleKeyExists(HKEY key, DWORD k) {
  hkey_holder rk;
  return RegOpenKeyExW(key, RuleKeyName(k).c_str(), 0, KEY_READ, rk.Address()) == ERROR_SUCCESS;
}

// Moves a rule key with every value it holds, byte for byte, to another number.
bool MoveRuleKey(HKEY key, DWORD from, DWORD to) {
  hkey_holder src, dst;
  if (RegOpenKeyExW(key, RuleKeyName(from).c_str(), 0, KEY_READ, src.Address()) != ERROR_SUCCESS)
    return false;
  if (RegDeleteTreeW(key, RuleKeyName(to).c_str()) != ERROR_SUCCESS && RuleKeyExists(key, to))
    return false;
  if (RegCreateKeyExW(key, RuleKeyName(to).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      dst.Address(), nullptr) != ERROR_SUCCESS)
    return false;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16384];
    DWORD chars = 16384;
    if (RegEnumValueW(src.Get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::u16string valueName(name, chars);
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(src.Get(), valueName.c_str(), &type, kAnySize, &data) ||
        RegSetValueExW(dst.Get(), valueName.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                       DWORD(data.size())) != ERROR_SUCCESS)
      return false;
  }
  src.Close();
  return RegDeleteTreeW(key, RuleKeyName(from).c_str()) == ERROR_SUCCESS;
}

}  // namespace

BOOL CServiceSettings::StoreRule(const UsbDevRule& rule, CDevTagStorage* tags, DWORD* ruleKey) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  const DWORD count = StoredRuleCount(key.Get());
  DWORD k = *ruleKey;
  if (k == kNoRuleKey) {
    // A reader reads no further than kMaxListEntries keys.
    if (count >= kMaxListEntries) return 0;
    k = count;
  } else if (k >= kMaxListEntries) {
    return 0;
  }
  if (k >= count && !WriteRuleCount(key.Get(), k + 1)) return 0;
  LSTATUS r = RegDeleteTreeW(key.Get(), RuleKeyName(k).c_str());
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return 0;
  if (!WriteRuleKey(key.Get(), k, rule, tags) || !group.Commit()) return 0;
  *ruleKey = k;
  return 1;
}

BOOL CServiceSettings::DeleteRules(const std::vector<DWORD>& keys) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  for (DWORD k : keys) {
    if (k == kNoRuleKey) continue;
    LSTATUS r = RegDeleteTreeW(key.Get(), RuleKeyName(k).c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return 0;
  }
  // The count ends after the last key left, so that removing the last rules leaves no trail
  // of empty numbers for a reader to walk.
  const DWORD count = StoredRuleCount(key.Get());
  DWORD end = std::min<DWORD>(count, kMaxListEntries);
  while (end > 0 && !RuleKeyExists(key.Get(), end - 1)) --end;
  if (end != count && !WriteRuleCount(key.Get(), end)) return 0;
  return group.Commit() ? 1 : 0;
}

BOOL CServiceSettings::LoadRules(std::vector<UsbDevRule>* list, DWORD* nextRuleId,
                                 BOOL* disableShareAll, CDevTagStorage* tags,
                                 std::vector<std::u16string>* unreadable,
                                 std::vector<DWORD>* keys) {
  list->clear();
  if (unreadable) unreadable->clear();
  if (keys) keys->clear();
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
  // Rule keys left with gaps between their numbers (rules removed one at a time) are numbered
  // anew from 0 first, each moved as it is: the stored order stays and so does every byte.
  {
    RegGroup group(key.Get());
    const DWORD stored = StoredRuleCount(key.Get());
    const DWORD count = std::min<DWORD>(stored, kMaxListEntries);
    DWORD next = 0;
    bool moved = false, ok = group.ok();
    for (DWORD k = 0; ok && k < count; ++k) {
      if (!RuleKeyExists(key.Get(), k)) continue;
      if (k != next) {
        ok = MoveRuleKey(key.Get(), k, next);
        moved = true;
      }
      ++next;
    }
    if (ok && (moved || next != stored) && WriteRuleCount(key.Get(), next))
      group.Commit();  // on failure the keys stay as they were, and load as they are
  }
  // One consistent state of the whole list, even while another process saves it.
  RegGroup group(key.Get());
  const DWORD count = StoredRuleCount(key.Get());
  std::vector<size_t> clearKeys;  // rules whose DevicePass is still in an older form
  for (DWORD k = 0; k < count && k < kMaxListEntries; ++k) {
    hkey_holder rk;
    if (RegOpenKeyExW(key.Get(), RuleKeyName(k).c_str(), 0, KEY_READ, rk.Address()) != ERROR_SUCCESS)
      continue;
    UsbDevRule rule;
    rule.Rule = DeviceRule();
    DWORD version = 1;
    std::vector<BYTE> v;
    if (ReadValue(rk.Get(), u"Version", nullptr, 4, &v) && v.size() == 4)
      version = pal::GetLe32(v.data());
    std::vector<BYTE> infoData, ruleData;
    if (!ReadValue(rk.Get(), u"DeviceInfo", nullptr, 1 << 20, &infoData) ||
        !ReadValue(rk.Get(), u"DeviceRule", nullptr, 1 << 20, &ruleData) ||
        !ReadDeviceInfo(infoData.data(), DWORD(infoData.size()), &rule.Info, version)) {
      // Kept in the store as it is (SaveRulesInGroup never writes over it).
      if (unreadable) unreadable->push_back(RuleKeyName(k));
      continue;
    }
    BYTE block[kDeviceRuleSize];
    std::memcpy(block, &rule.Rule, kDeviceRuleSize);
    if (!ruleData.empty())  // an empty stored value has no data pointer to copy from
      std::memcpy(block, ruleData.data(), std::min<size_t>(ruleData.size(), kDeviceRuleSize));
    const bool oldPass = !FieldIsProtected(block + 512) && pal::GetLe16(block + 512) != 0;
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
    if (keys) keys->push_back(k);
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

// ---- rules in a group, and the import -------------------------------------------------------------

namespace settingsreg {

void (*g_pfnSettingsStepHook)(int step) = nullptr;

namespace {
void Step(int step) {
  if (g_pfnSettingsStepHook) g_pfnSettingsStepHook(step);
}

// Whether LoadRules reads the rule of this key. Of DeviceRule it needs only that it is there
// within LoadRules' bound, not its bytes.
bool RuleKeyReadable(HKEY rk) {
  DWORD version = 1;
  std::vector<BYTE> v, infoData;
  if (ReadValue(rk, u"Version", nullptr, 4, &v) && v.size() == 4) version = pal::GetLe32(v.data());
  DeviceInfo info;
  DWORD ruleBytes = 0;
  return ReadValue(rk, u"DeviceInfo", nullptr, 1 << 20, &infoData) &&
         RegQueryValueExW(rk, u"DeviceRule", nullptr, nullptr, nullptr, &ruleBytes) == ERROR_SUCCESS &&
         ruleBytes <= (1u << 20) &&
         CServiceSettings::ReadDeviceInfo(infoData.data(), DWORD(infoData.size()), &info, version);
}

// A stored rule key that cannot be read, with every value it holds, byte for byte.
struct KeptRuleKey {
  DWORD index = 0;
  struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  std::vector<Value> values;
};

std::vector<KeptRuleKey> UnreadableRuleKeys(HKEY key) {
  std::vector<KeptRuleKey> kept;
  std::vector<BYTE> countData;
  if (!ReadValue(key, u"NumOfRules", nullptr, 4, &countData) || countData.size() != 4) return kept;
  const DWORD count = pal::GetLe32(countData.data());
  for (DWORD k = 0; k < count && k < kMaxListEntries; ++k) {
    hkey_holder rk;
    if (RegOpenKeyExW(key, RuleKeyName(k).c_str(), 0, KEY_READ, rk.Address()) != ERROR_SUCCESS ||
        RuleKeyReadable(rk.Get()))
      continue;
    KeptRuleKey entry;
    entry.index = k;
    for (DWORD i = 0;; ++i) {
      WCHAR name[16384];
      DWORD chars = 16384;
      if (RegEnumValueW(rk.Get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      KeptRuleKey::Value value;
      value.name.assign(name, chars);
      if (ReadValue(rk.Get(), value.name.c_str(), &value.type, kAnySize, &value.data))
        entry.values.push_back(std::move(value));
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}
}  // namespace

bool WriteRuleKey(HKEY key, DWORD k, const UsbDevRule& rule, CDevTagStorage* tags) {
  hkey_holder rk;
  if (RegCreateKeyExW(key, RuleKeyName(k).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      rk.Address(), nullptr) != ERROR_SUCCESS)
    return false;
  std::vector<BYTE> block(kDeviceRuleSize);
  std::memcpy(block.data(), &rule.Rule, kDeviceRuleSize);
  std::memset(block.data() + offsetof(DeviceRule, Reserved), 0, sizeof(rule.Rule.Reserved));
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
  return true;
}

bool SaveRulesInGroup(HKEY key, const std::vector<UsbDevRule>& list, CDevTagStorage* tags,
                      std::vector<DWORD>* keys) {
  DWORD disable = 0;
  {
    hkey_holder rules;
    if (RegOpenKeyExW(key, u"Rules", 0, KEY_READ, rules.Address()) == ERROR_SUCCESS &&
        !ReadDword(rules.Get(), u"DisableShareAll", &disable))
      disable = 0;
  }
  // A stored rule that cannot be read keeps its key and its values as they are: a save never
  // writes over it or renumbers another rule into its place.
  const std::vector<KeptRuleKey> kept = UnreadableRuleKeys(key);
  LSTATUS r = RegDeleteTreeW(key, u"Rules");
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return false;
  Step(3);
  auto isKept = [&](DWORD k) {
    return std::any_of(kept.begin(), kept.end(), [k](const KeptRuleKey& e) { return e.index == k; });
  };
  if (keys) keys->clear();
  DWORD next = 0;  // the next key number
  for (const UsbDevRule& rule : list) {
    if (rule.Rule.RuleTTL == 2) {  // lasts until restart: never stored
      if (keys) keys->push_back(kNoRuleKey);
      continue;
    }
    while (isKept(next)) ++next;
    if (!WriteRuleKey(key, next, rule, tags)) return false;
    if (keys) keys->push_back(next);
    ++next;
  }
  for (const KeptRuleKey& e : kept) {
    hkey_holder rk;
    if (RegCreateKeyExW(key, RuleKeyName(e.index).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        rk.Address(), nullptr) != ERROR_SUCCESS)
      return false;
    for (const KeptRuleKey::Value& v : e.values) {
      if (RegSetValueExW(rk.Get(), v.name.c_str(), 0, v.type, v.data.empty() ? nullptr : v.data.data(),
                         DWORD(v.data.size())) != ERROR_SUCCESS)
        return false;
    }
    next = std::max(next, e.index + 1);
  }
  std::vector<BYTE> count(4);
  pal::PutLe32(count.data(), next);
  if (!WriteBinary(key, u"NumOfRules", count)) return false;
  hkey_holder rules;
  return RegCreateKeyExW(key, u"Rules", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, rules.Address(),
                         nullptr) == ERROR_SUCCESS &&
         WriteDword(rules.Get(), u"DisableShareAll", disable);
}

}  // namespace settingsreg

BOOL CServiceSettings::ApplyImport(const ImportedSettings& in, DWORD* nextRuleId,
                                   std::vector<UsbDevRule>* rules, DWORD* portNamesLeftOut,
                                   std::vector<DWORD>* ruleKeys) {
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
  DWORD leftOut = 0;
  if (!StoreImportedPortNames(key.Get(), in.PortNames, &leftOut)) return 0;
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
  std::vector<DWORD> keys;
  if (!SaveRulesInGroup(key.Get(), list, nullptr, &keys)) return 0;
  if (!group.Commit()) return 0;
  *nextRuleId = id;
  if (ruleKeys) *ruleKeys = std::move(keys);
  if (rules) *rules = std::move(list);
  if (portNamesLeftOut) *portNamesLeftOut = leftOut;
  return 1;
}
