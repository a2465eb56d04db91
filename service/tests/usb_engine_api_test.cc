// The engine behind the API pipe server: device record facts (interface counts, the client of a
// partly shared device, rules that share on request), and the command handler's conversions.
#include <gtest/gtest.h>

#include "service/api_records.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/usb_engine_api.h"

using namespace enginetest;

namespace {

class UsbEngineApiTest : public EngineTest {};

// Builds a rule record that leaves revision, port and class open and matches on vendor, product
// and serial. An interface list of {1} fills the first slot with 1 and the others with 0xFFFFFFFF;
// zero cannot mark a free slot, since interface 0 is a real one.
ApiRuleRecord Record(WORD vid, WORD pid, const char* serial, BYTE share, BYTE ttl,
                     std::vector<DWORD> interfaces) {
  ApiRuleRecord r = {};
  r.wVid = vid;
  r.wPid = pid;
  r.wRevision = 0xFFFF;
  std::strncpy(r.szSerial, serial, 255);
  r.u64PortLocation = kNoPortPath;
  r.wClass = r.wSubClass = r.wProtocol = 0xFFFF;
  r.bShare = share;
  r.bEnable = 1;
  r.bRuleTTL = ttl;
  r.dwCachingLevel = 10;
  for (size_t i = 0; i < kApiRuleInterfaces; ++i)
    r.Interfaces[i] = i < interfaces.size() ? interfaces[i] : 0xFFFFFFFFu;
  return r;
}

}  // namespace

TEST_F(UsbEngineApiTest, DeviceFactsOfDevicesAndInterfaces) {
  DeviceRule onRequest = Action(1);
  onRequest.PostponeShare = 1;
  // Added before the devices are plugged in, so the rule is already there when they arrive.
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "Q"), onRequest, nullptr), 0u);
  Plug({.id = 1, .serial = u"Q", .classes = {{3, 1, 1}, {3, 1, 2}}, .name = u"Pad"});
  Plug({.id = 2, .serial = u"Q", .classes = {{3, 1, 1}}, .parent = 1, .iface = 0});
  Plug({.id = 3, .serial = u"Q", .classes = {{3, 1, 2}}, .parent = 1, .iface = 1});
  engine_->EditNickName(1, u"My pad");
  ApiDeviceFacts whole, iface;
  // The device is only touched inside the callback; the facts are copied out and checked
  // afterwards.
  engine_->WithDevice(1, [&](CUsbDevice& d) { whole = CUsbEngineApiSender::MakeFacts(engine_, &d); });
  engine_->WithDevice(3, [&](CUsbDevice& d) { iface = CUsbEngineApiSender::MakeFacts(engine_, &d); });
  // Two class entries were plugged for device 1, so it counts two interfaces, while device 3 has
  // one entry and counts one.
  EXPECT_EQ(whole.nInterfaceCount, 2u);
  EXPECT_EQ(whole.dwDeviceType, 0u);
  EXPECT_EQ(whole.nParentId, kWholeDevice);
  EXPECT_EQ(whole.bRuleShare, 1);
  EXPECT_EQ(whole.bRulePostponeShare, 1);
  EXPECT_EQ(whole.strName, u"Pad");
  EXPECT_EQ(whole.strNickName, u"My pad");
  EXPECT_TRUE(whole.bNickNameSet);
  EXPECT_EQ(whole.strSerial, "Q");
  EXPECT_TRUE(whole.bHasClass);
  // No client holds the device, which shows as an address of all ones.
  EXPECT_EQ(whole.dwClientAddress, 0xFFFFFFFFu);
  EXPECT_EQ(iface.nParentId, 1u);
  EXPECT_EQ(iface.nInterfaceCount, 1u);
  EXPECT_EQ(iface.nRuleId, kNoRuleId);  // a whole-device rule does not reach it
}

TEST_F(UsbEngineApiTest, HandlerConvertsRuleRecordsAndRefusesMalformedTags) {
  Plug({.id = 10, .serial = u"K", .classes = {{3, 1, 1}, {3, 1, 2}}});
  Plug({.id = 11, .serial = u"K", .classes = {{3, 1, 1}}, .parent = 10, .iface = 0});
  Plug({.id = 12, .serial = u"K", .classes = {{3, 1, 2}}, .parent = 10, .iface = 1});
  CUsbEngineApiHandler handler(engine_);

  // Interface 1 of the device is the child with id 12, so that is where this rule must land, not
  // on child 11.
  const ApiRuleRecord one = Record(0x1234, 0x5678, "K", 1, 0, {1});
  DeviceInfo info;
  DeviceRule rule = NewDeviceRule();
  ASSERT_TRUE(ApiRuleRecordToRule(one, &info, &rule));
  // The interface list travels beside the converted rule as its own argument; passing null for it
  // is refused with 4 below.
  ASSERT_EQ(handler.AddRuleFromApi(info, rule, one.Interfaces, nullptr), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Info.devinterface, std::vector<uint32_t>{1});
  EXPECT_EQ(RuleOf(12).RuleId, rules[0].RuleId);
  EXPECT_EQ(handler.AddRuleFromApi(info, rule, nullptr, nullptr), 4u);

  ApiTagText bad;
  bad.dwError = 4;
  const ApiRuleRecord both = Record(0x1234, 0x5678, "K", 1, 0, {0, 1});
  // The tag error comes back as the result and the edit is dropped whole: the rule still names
  // interface 1, although the record asked for 0 and 1.
  EXPECT_EQ(handler.EditRule(rules[0].RuleId, both, bad), 4u);
  EXPECT_EQ(engine_->GetRules()[0].Info.devinterface, std::vector<uint32_t>{1});
  ApiTagText tags;
  tags.bPresent = true;
  tags.text = u"desk";
  EXPECT_EQ(handler.EditRule(rules[0].RuleId, both, tags), 0u);
  rules = engine_->GetRules();
  // Both interfaces chosen: the first matching device's interfaces are all covered.
  EXPECT_TRUE(rules[0].Info.devinterface.empty());
  std::u16string text;
  EXPECT_EQ(engine_->GetRuleTagsText(rules[0], &text), 0u);
  EXPECT_EQ(text, u"desk");
  EXPECT_EQ(handler.EditRule(999, both, tags), 5u);
  // An unknown rule id wins over a tag error: 5, not 4.
  EXPECT_EQ(handler.EditRule(999, both, bad), 5u);

  ApiAliasSettings alias = {};
  // Asks for the name to be tidied: the outer blanks go and the inner pair becomes one, so six
  // characters shrink to three, and dwFixed reports the change.
  alias.dwNormalize = 1;
  const std::u16string name = u" a  b ";
  std::memcpy(alias.szName, name.data(), name.size() * 2);
  EXPECT_EQ(handler.SetAliasSettings(&alias), 0u);
  EXPECT_EQ(alias.dwFixed, 1u);
  EXPECT_EQ(std::u16string(alias.szName), u"a b");
}

// Rule records never carry the stored password to the API clients, so an edit sent back with
// the protection on and no new password must keep the stored password; a typed one replaces it
// and protection off clears it.
TEST_F(UsbEngineApiTest, EditingAProtectedRuleKeepsItsPasswordUnlessANewOneIsGiven) {
  CUsbEngineApiHandler handler(engine_);
  ApiRuleRecord add = Record(0x1234, 0x5678, "K", 1, 0, {});
  add.dwPasswordProtected = 1;
  const std::u16string secret = u"s3cret";
  // Copies the characters without a terminator; the zeroed record supplies it.
  std::memcpy(add.szDevicePass, secret.data(), secret.size() * 2);
  DeviceInfo info;
  DeviceRule rule = NewDeviceRule();
  ASSERT_TRUE(ApiRuleRecordToRule(add, &info, &rule));
  ASSERT_EQ(handler.AddRuleFromApi(info, rule, add.Interfaces, nullptr), 0u);
  const DWORD id = engine_->GetRules()[0].RuleId;
  // Later checks compare with this stored form, not with the typed text, so the test does not
  // depend on how a password is kept.
  const std::u16string stored(engine_->GetRules()[0].Rule.DevicePass);
  // An empty value here would let the "kept" case pass without any password having been stored.
  ASSERT_FALSE(stored.empty());

  // At most one of the two flags is set; with both false the password must be replaced, that is,
  // neither empty nor equal to the stored one.
  struct Case {
    const char* name;
    DWORD protectedFlag;
    std::u16string typed;
    bool expectKept;
    bool expectEmpty;
  } cases[] = {
      {"protected, nothing typed", 1, u"", true, false},
      {"protected, new password", 1, u"other", false, false},
      {"protection off", 0, u"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put the original password back before each case.
    ASSERT_EQ(handler.EditRule(id, add, ApiTagText()), 0u);
    ApiRuleRecord edit = Record(0x1234, 0x5678, "K", 1, 0, {});
    edit.dwPasswordProtected = c.protectedFlag;
    // With nothing typed this copies zero bytes and the field stays all zero, just as a client
    // would send back a record that never showed it the password.
    std::memcpy(edit.szDevicePass, c.typed.data(), c.typed.size() * 2);
    ASSERT_EQ(handler.EditRule(id, edit, ApiTagText()), 0u);
    const std::u16string now(engine_->GetRules()[0].Rule.DevicePass);
    if (c.expectKept) { EXPECT_EQ(now, stored); }
    if (!c.expectKept && !c.expectEmpty) {
      EXPECT_FALSE(now.empty());
      EXPECT_NE(now, stored);
    }
    if (c.expectEmpty) { EXPECT_TRUE(now.empty()); }
  }
}
