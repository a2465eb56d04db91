// The stored rules as the service loads them from the registry. Input: one byte with the rule
// count (low 2 bits + 1) and DisableShareAll (bit 2), then per rule: the Version value (4
// bytes), then three values each as a u16 length and that many bytes: DeviceInfo, DeviceRule
// (binary) and Tags (a text value with exactly those bytes). The loaded list is saved again
// and loaded once more: a rule must not appear from nowhere. The input's writes are one group
// that is undone at its end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/yorbkit/service_registry.h"
#include "fuzz/common/fuzz_root.h"
#include "pal/registry.h"
#include "service/dev_tag_storage.h"
#include "service/service_settings.h"

namespace {

const char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\kelvard";

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  std::vector<uint8_t> Take(size_t want) {
    want = std::min(want, n - pos);
    std::vector<uint8_t> out(p + pos, p + pos + want);
    pos += want;
    return out;
  }
  std::vector<uint8_t> Counted() {
    std::vector<uint8_t> len = Take(2);
    size_t want = len.size() == 2 ? (len[0] | (len[1] << 8)) : 0;
    return Take(want);
  }
};

void Set(HKEY k, const char16_t* name, DWORD type, const std::vector<uint8_t>& v) {
  RegSetValueExW(k, name, 0, type, v.empty() ? reinterpret_cast<const BYTE*>("") : v.data(),
                 static_cast<DWORD>(v.size()));
}

// The service's key, created once and committed: every input starts from it and nothing else
// (its group is undone at its end), so no input needs to delete or create the path again.
HKEY ServiceKey() {
  HKEY service = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &service, nullptr) != ERROR_SUCCESS)
    abort();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The root is thrown away at the end of the run: its commits need not reach the disk.
  static const bool relaxed = (PalRegSetDurableForTesting(false), true);
  static kvfuzz::FuzzRoot root;
  static const HKEY service = ServiceKey();
  (void)relaxed;
  if (size < 1) return 0;
  // The whole input is one group of the machine hive, undone at the end: the service's own
  // groups nest in it, and no input's writes are ever committed.
  PalRegGroup input(HKEY_LOCAL_MACHINE);
  if (input.Status() != ERROR_SUCCESS) abort();
  const DWORD count = (data[0] & 3) + 1;
  // The stored form, written straight into the input's group.
  HKEY rules = nullptr;
  RegCreateKeyExW(service, u"Rules", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &rules, nullptr);
  const DWORD disableAll = (data[0] >> 2) & 1;
  RegSetValueExW(rules, u"DisableShareAll", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disableAll),
                 4);
  RegCloseKey(rules);
  RegSetValueExW(service, u"NumOfRules", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4);
  Reader in{data + 1, size - 1};
  for (DWORD i = 0; i < count; ++i) {
    std::u16string name = u"Rules\\Rule" + std::u16string(1, char16_t(u'0' + i));
    HKEY rk = nullptr;
    if (RegCreateKeyExW(service, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &rk,
                        nullptr) != ERROR_SUCCESS)
      break;
    std::vector<uint8_t> version = in.Take(4);
    if (version.size() == 4) Set(rk, u"Version", REG_DWORD, version);
    Set(rk, u"DeviceInfo", REG_BINARY, in.Counted());
    Set(rk, u"DeviceRule", REG_BINARY, in.Counted());
    std::vector<uint8_t> tags = in.Counted();
    if (!tags.empty()) Set(rk, u"Tags", REG_SZ, tags);
    RegCloseKey(rk);
  }

  CServiceSettings settings;
  CDevTagStorage tags;
  std::vector<UsbDevRule> list;
  DWORD next = 0;
  BOOL disable = FALSE;
  if (!settings.LoadRules(&list, &next, &disable, &tags)) return 0;
  if (list.size() > count) abort();
  if (!settings.SaveRules(list, &tags)) return 0;
  std::vector<UsbDevRule> again;
  if (!settings.LoadRules(&again, &next, &disable, &tags)) abort();
  // Saving leaves out only rules of this run (RuleTTL 2), never adds one.
  if (again.size() > list.size()) abort();
  return 0;
}
