// The console's rule editor and the service meet only through the rule record: what the editor
// collects, the service converts, stores and sends back, and the editor shows again.
#include <gtest/gtest.h>

#include <cstring>

#include "gui/windows/dlg_logic.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "service/api_records.h"
#include "service/service_settings.h"

namespace {

using namespace dlg;

constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\kelvard";

// Byte 1030 of the stored action block of Rules\Rule0.
int StoredForceDisconnect() {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kServiceKey) + u"\\Rules\\Rule0";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  BYTE data[2068];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LSTATUS r = RegQueryValueExW(key, u"DeviceRule", nullptr, &type, data, &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && size == sizeof data ? data[1030] : -1;
}

}  // namespace

// "Allow connecting occupied devices" unticked goes out as ForceDisconnect 2, which the service
// stores and sends back as 2 (not allowed): the editor shows it unticked again. Ticked, it is 1
// all the way.
TEST(RuleEditorAndService, AllowConnectingOccupiedDevicesKeepsItsState) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "ticked" : "unticked");
    kvtest::ScopedRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    CRuleEditorLogic editor;
    RuleAccessPageFields access;
    access.bShown = true;
    access.bForce = force;
    editor.Collect(u"occupied", RuleDevicePageFields{}, RuleActionPageFields{}, access,
                   RuleTroublePageFields{}, nullptr);
    EXPECT_EQ(editor.m_Rule.bForceDisconnect, force ? 1 : 2);

    UsbDevRule rule;
    rule.RuleId = 3;
    ASSERT_TRUE(ApiRuleRecordToRule(editor.m_Rule, &rule.Info, &rule.Rule));
    EXPECT_EQ(rule.Rule.ForceDisconnect, force ? 1 : 2);
    CServiceSettings settings;
    ASSERT_TRUE(settings.SaveRules({rule}, nullptr));
    EXPECT_EQ(StoredForceDisconnect(), force ? 1 : 2);
    std::vector<UsbDevRule> loaded;
    DWORD next = 0;
    BOOL disable = FALSE;
    ASSERT_TRUE(settings.LoadRules(&loaded, &next, &disable, nullptr));
    ASSERT_EQ(loaded.size(), 1u);

    alignas(8) ApiRuleRecord sent;
    ApiBuildRuleRecord(loaded[0], kApiDeviceTypeOther, &sent);
    CRuleEditorLogic shown;
    shown.m_Rule = sent;
    EXPECT_EQ(shown.AccessFieldsOf().bForce, force);
  }
}
