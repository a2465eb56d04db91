/*
 * Drives the engine-facing settings adapter against a fresh registry root and checks both what its
 * calls return and what reaches the registry. Each test creates ServiceKeyRoot first, because
 * CServiceSettings needs the service key in place, then hands one CServiceSettings and one
 * CDevTagStorage to the adapter by pointer, so both must outlive it.
 */
#include "service/settings_engine_adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "service/tests/settings_test_util.h"

using namespace svcsettest;

TEST(UsbEngineSettingsAdapter, RulesKeepTheirTagsThroughOneStorage) {
  ServiceKeyRoot root;
  CServiceSettings s;
  CDevTagStorage tags;
  CUsbEngineSettingsAdapter settings(&s, &tags);
  CUsbEngineTagsAdapter tagView(&tags);
  UsbDevRule r;
  r.RuleId = 5;
  r.Rule = DeviceRule();
  r.Rule.RuleTTL = 0;
  std::memset(r.Rule.Reserved, 0, 3);
  // Tags are written and read back through tagView, which shares its storage with the adapter, so
  // the tags of the loaded rule can be resolved to text again.
  ASSERT_TRUE(tagView.SetRuleTags(5, u"desk, lab", &r.Tags));
  std::vector<DWORD> keys;
  ASSERT_TRUE(settings.SaveRules({r}, &keys));
  std::vector<UsbDevRule> loaded;
  std::vector<std::u16string> unreadable;
  ASSERT_TRUE(settings.LoadRules(&loaded, &unreadable, &keys));
  EXPECT_TRUE(unreadable.empty());
  ASSERT_EQ(loaded.size(), 1u);
  std::u16string text;
  ASSERT_TRUE(tagView.GetTagsText(loaded[0].Tags, &text));
  // The text is rebuilt from the separate tags, so the blank typed after the comma is gone.
  EXPECT_EQ(text, u"desk,lab");
}

TEST(UsbEngineSettingsAdapter, NickNameByKeyPortAndFailuresWithoutExceptions) {
  ServiceKeyRoot root;
  CServiceSettings s;
  CDevTagStorage tags;
  CUsbEngineSettingsAdapter settings(&s, &tags);
  ASSERT_TRUE(settings.SetNickNameByKey(0x1D6B, 2, 0x100, u"a0103", u"Hub"));
  RawValue v;
  // The value name joins the three numbers in lower-case hex without padding and then the port
  // text: 0x1D6B, 2, 0x100 give 1d6b_2_100.
  ASSERT_TRUE(GetRaw(u"NickNames", u"1d6b_2_100_a0103", &v));
  EXPECT_EQ(v, (RawValue{REG_SZ, Sz(u"Hub")}));
  EXPECT_FALSE(settings.SetPortNumber(70000));
  EXPECT_TRUE(settings.SetPortNumber(33005));
  DWORD port = 0;
  EXPECT_TRUE(settings.GetPortNumber(&port));
  EXPECT_EQ(port, 33005u);
  UsbEngineImport in;
  // The folder "none" does not exist, so both calls must report the file error as false.
  EXPECT_FALSE(settings.ExportXml(PalUtf8ToUtf16(root.path() + "/none/x.xml"), {}));
  EXPECT_FALSE(settings.ImportXml(PalUtf8ToUtf16(root.path() + "/none/x.xml"), &in));
}

TEST(UsbEngineSettingsAdapter, ImportWithoutPasswordElementReportsTheStoredPassword) {
  ServiceKeyRoot root;
  CServiceSettings s;
  CDevTagStorage tags;
  CUsbEngineSettingsAdapter settings(&s, &tags);
  PasswordSettings p = {};
  p.UsePassword = 1;
  PalStrCopyW(p.Password, 256, u"kept");
  ASSERT_TRUE(s.SetPassword(p));
  const std::string path = root.path() + "/nopw.xml";
  std::ofstream(path) << "<xml version=\"3\"><nickname><devicename><![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]>"
                         "</devicename><deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo></nickname></xml>";
  UsbEngineImport in;
  ASSERT_TRUE(settings.ImportXml(PalUtf8ToUtf16(path), &in));
  EXPECT_FALSE(in.bHasTcpPort);
  // With no password element in the file, these fields come from the settings stored above.
  EXPECT_EQ(in.Password.UsePassword, 1u);
  EXPECT_EQ(std::u16string(in.Password.Password), u"kept");
  ASSERT_EQ(in.NickNames.size(), 1u);
  // Each pair holds the nickname first and the device key second.
  EXPECT_EQ(in.NickNames[0].first, u"Cam");
  EXPECT_EQ(in.NickNames[0].second, u"1d6b_2_100_AB");
}
