// "DeviceBackend": the text the service picks its USB backend by.
#include <gtest/gtest.h>

#include "service/service_settings.h"
#include "service/tests/settings_test_util.h"

using namespace svcsettest;

namespace {

TEST(DeviceBackendSetting, ReadsOnlyAStoredText) {
  struct Case {
    const char* what;
    bool store;
    DWORD type;
    std::vector<BYTE> data;
    BOOL expect;
    std::u16string name;
  };
  const Case cases[] = {
      {"absent", false, REG_SZ, {}, 0, u""},
      {"system", true, REG_SZ, Sz(u"system"), 1, u"system"},
      {"simulated", true, REG_SZ, Sz(u"simulated"), 1, u"simulated"},
      {"a number is no choice", true, REG_DWORD, Dword(1), 0, u""},
  };
  // Each case gets its own key root, so a value stored for one case cannot be seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceKeyRoot root;
    if (c.store) { ASSERT_TRUE(SetRaw(u"", u"DeviceBackend", c.type, c.data)); }
    CServiceSettings s;
    std::u16string name;
    EXPECT_EQ(s.GetDeviceBackend(&name), c.expect);
    // The name starts empty and must still be empty when the call returns 0: the REG_DWORD case
    // shows that a stored 1 is neither accepted nor turned into text.
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
