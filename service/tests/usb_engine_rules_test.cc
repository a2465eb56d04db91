// Rule matching and the rule list through the engine: which rule a device gets, adding,
// removing and editing rules, lifetimes, interface lists, port rules and the port map.
#include <gtest/gtest.h>

#include "service/tests/usb_engine_fakes.h"

using namespace enginetest;

namespace {

class UsbEngineRuleTest : public EngineTest {};

}  // namespace

TEST_F(UsbEngineRuleTest, AMatchingShareRuleSharesAPluggedDeviceAndTheOthersStayAlone) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
  Plug({.id = 1});
  Plug({.id = 2, .vid = 0x9999});
  EXPECT_EQ(State(1), kUsbStateShareRequested);
  ASSERT_EQ(plug_.Marks(1).size(), 1u);
  EXPECT_EQ(plug_.Marks(1)[0].action, 1u);
  EXPECT_EQ(State(2), kUsbStateNotShared);
  EXPECT_TRUE(plug_.Marks(2).empty());
  EXPECT_EQ(RuleOf(2).RuleId, kNoRuleId);
}

TEST_F(UsbEngineRuleTest, PriorityOfRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<DeviceInfo, BYTE>> rules;
    BYTE expectedShare;
  } cases[] = {
      {"equal specificity: share then keep unshared",
       {{Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {{3, 1, 1}}), 1},
        {Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {{8, 6, 0x50}}), 2}},
       2},
      {"equal specificity: keep unshared then share",
       {{Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {{3, 1, 1}}), 2},
        {Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {{8, 6, 0x50}}), 1}},
       2},
      {"serial beats vid and pid", {{Info(0x1234, 0x5678), 2}, {Info(0x1234, 0x5678, 0xFFFF, "SN9"), 1}}, 1},
      {"port beats vid", {{Info(0x1234, 0xFFFF), 1}, {Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x0401), 2}}, 2},
      {"disabled rules take no part", {{Info(0x1234, 0x5678, 0xFFFF, "SN9"), 0}, {Info(0x1234, 0xFFFF), 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DestroyEngine();
    settings_.stored.clear();
    MakeEngine();
    for (auto& [info, share] : c.rules) {
      DeviceRule a = Action(share == 0 ? 1 : share, share == 0 ? 0 : 1);
      ASSERT_EQ(engine_->AddRule(info, a, nullptr), 0u);
    }
    Plug({.id = 1, .serial = u"SN9", .classes = {{8, 6, 0x50}, {3, 1, 1}}});
    EXPECT_EQ(RuleOf(1).Rule.Share, c.expectedShare);
  }
}

TEST_F(UsbEngineRuleTest, InterfaceRulesAndWholeDeviceRulesNeverCross) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {1}), Action(1), nullptr), 0u);
  Plug({.id = 10, .classes = {{3, 1, 1}, {3, 1, 2}}});
  // The same identification without interfaces is the same rule.
  EXPECT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 7u);
  Plug({.id = 11, .classes = {{3, 1, 1}}, .parent = 10, .iface = 0});
  Plug({.id = 12, .classes = {{3, 1, 2}}, .parent = 10, .iface = 1});
  EXPECT_EQ(RuleOf(10).RuleId, kNoRuleId);
  EXPECT_EQ(RuleOf(11).RuleId, kNoRuleId);
  EXPECT_NE(RuleOf(12).RuleId, kNoRuleId);
  EXPECT_EQ(State(12), kUsbStateShareRequested);

  // A whole-device rule never reaches an interface instance.
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0x0100), Action(1), nullptr), 0u);
  EXPECT_NE(RuleOf(10).RuleId, kNoRuleId);
  EXPECT_EQ(RuleOf(11).RuleId, kNoRuleId);
}

TEST_F(UsbEngineRuleTest, ASecondRuleForTheSameThingIsRefused) {
  ASSERT_EQ(engine_->AddRule(Info(1, 2, 3), Action(1), nullptr), 0u);
  const int saves = settings_.saves;
  EXPECT_EQ(engine_->AddRule(Info(1, 2, 3, "", kNoPortPath, {{8, 6, 0}}), Action(2), nullptr), 7u);
  EXPECT_EQ(engine_->GetRules().size(), 1u);
  EXPECT_EQ(settings_.saves, saves);
}

TEST_F(UsbEngineRuleTest, AddRuleFromApiChecksLifetimesAndFoldsFullInterfaceLists) {
  Plug({.id = 10, .serial = u"K1", .classes = {{3, 1, 1}, {3, 1, 2}}});
  Plug({.id = 11, .serial = u"K1", .classes = {{3, 1, 1}}, .parent = 10, .iface = 0});
  Plug({.id = 12, .serial = u"K1", .classes = {{3, 1, 2}}, .parent = 10, .iface = 1});

  DeviceRule untilUnplug = Action(1);
  untilUnplug.RuleTTL = 1;
  const std::vector<uint32_t> none = {0xFFFFFFFFu};
  EXPECT_EQ(engine_->AddRuleFromApi(Info(0x1234, 0x5678), untilUnplug, &none, nullptr), 4u);
  EXPECT_EQ(engine_->AddRuleFromApi(Info(0x1234, 0x5678), Action(1), nullptr, nullptr), 4u);
  EXPECT_TRUE(engine_->GetRules().empty());

  // Both interfaces chosen: the rule is for the whole device.
  const std::vector<uint32_t> both = {0, 1, 0xFFFFFFFFu, 7};
  ASSERT_EQ(engine_->AddRuleFromApi(Info(0x1234, 0x5678, 0xFFFF, "K1"), untilUnplug, &both, nullptr), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].Info.devinterface.empty());
  EXPECT_EQ(RuleOf(10).RuleId, rules[0].RuleId);

  // An until-unplug rule goes with its device; a permanent one stays. The device is shared
  // first: one that leaves in the middle of its switch to the sharing driver is coming back.
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "", 0x0401), Action(2), nullptr), 0u);
  ASSERT_TRUE(Shared(10));
  ASSERT_EQ(State(10), kUsbStateShared);
  Unplug(12);
  Unplug(11);
  Unplug(10);
  rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Info.PortPath(), 0x0401u);
}

TEST_F(UsbEngineRuleTest, RuleIdsGrowAndRemovingUnknownIdsSavesNothing) {
  settings_.stored.push_back({});
  settings_.stored.back().Info = Info(1, 1, 1);
  settings_.stored.back().Rule = Action(1);
  settings_.stored.push_back({});
  settings_.stored.back().Info = Info(2, 2, 2);
  settings_.stored.back().Rule = Action(2);
  DestroyEngine();
  MakeEngine();
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].RuleId, 0u);
  EXPECT_EQ(rules[1].RuleId, 1u);
  const int saves = settings_.saves;
  EXPECT_EQ(engine_->RemoveRule(99), 5u);
  EXPECT_EQ(settings_.saves, saves);
  ASSERT_EQ(engine_->RemoveRule(0), 0u);
  ASSERT_EQ(engine_->AddRule(Info(3, 3, 3), Action(1), nullptr), 0u);
  EXPECT_EQ(engine_->GetRules().back().RuleId, 2u);
}

TEST_F(UsbEngineRuleTest, RemovingTheOnlyShareRuleUnsharesTheDevice) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
  Plug({.id = 1});
  ASSERT_TRUE(Shared(1));
  ASSERT_EQ(State(1), kUsbStateShared);
  api_.Clear();
  const DWORD id = RuleOf(1).RuleId;
  ASSERT_EQ(engine_->RemoveRule(id), 0u);
  EXPECT_EQ(RuleOf(1).RuleId, kNoRuleId);
  EXPECT_EQ(State(1), kUsbStateUnshareRequested);
  EXPECT_EQ(plug_.Marks(1).back().action, 2u);
  // The API clients see the removed rule's id with a default action block.
  ASSERT_FALSE(api_.rules.empty());
  EXPECT_EQ(api_.rules.back().RuleId, id);
  EXPECT_EQ(api_.rules.back().Rule.Share, 0);
  EXPECT_EQ(net_.CountUnavail(1), 1u);
}

TEST_F(UsbEngineRuleTest, EditRuleReplacesTheRuleAndItsTags) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(2), nullptr), 0u);
  Plug({.id = 1});
  const DWORD id = engine_->GetRules()[0].RuleId;
  const std::u16string tags = u"lab,printer";
  EXPECT_EQ(engine_->EditRule(77, Info(0x1234, 0x5678), Action(1), {}, &tags), 5u);
  DeviceRule ttl = Action(1);
  ttl.RuleTTL = 1;
  EXPECT_EQ(engine_->EditRule(id, Info(0x1234, 0x5678), ttl, {}, &tags), 4u);
  ASSERT_EQ(engine_->EditRule(id, Info(0x1234, 0x5678), Action(1), {}, &tags), 0u);
  const UsbDevRule r = engine_->GetRules()[0];
  EXPECT_EQ(r.RuleId, id);
  EXPECT_EQ(r.Rule.Share, 1);
  std::u16string text;
  EXPECT_EQ(engine_->GetRuleTagsText(r, &text), 0u);
  EXPECT_EQ(text, u"lab,printer");
  EXPECT_EQ(State(1), kUsbStateShareRequested);
  // Tags changed: the clients are told about the device at once.
  EXPECT_GE(net_.CountInfo(1), 1u);
}

TEST_F(UsbEngineRuleTest, PortRulesShareEveryPortBelowAndShowEmptyPorts) {
  // Below port 3 of the hub on root port 1.
  plug_.emptyPorts = {0x010301, 0x020301, 0x0201, 0x0301};
  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0xFF0301), Action(1), nullptr), 0u);
  // A rule of depth 0 is never a port's rule.
  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0xFF), Action(1), nullptr), 0u);
  engine_->UpdateEmptyPorts();
  auto ports = engine_->GetPorts();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0x010301].dwShared, 1u);
  EXPECT_EQ(ports[0x020301].dwShared, 1u);
  EXPECT_EQ(ports[0x0201].dwShared, 0u);
  EXPECT_EQ(ports[0x0301].dwShared, 0u);
  EXPECT_EQ(ports[0x0301].dwReserved, 0xFFFFFFFFu);
  EXPECT_EQ(net_.portsToAll.size(), 2u);

  Plug({.id = 5, .port = 0x050301});
  EXPECT_EQ(State(5), kUsbStateShareRequested);
  // The depth-0 rule is no port's rule, but as a device rule it names every plugged device.
  Plug({.id = 6, .port = 0x0301});
  EXPECT_EQ(State(6), kUsbStateShareRequested);
  EXPECT_EQ(RuleOf(6).Info.PortPath(), 0xFFu);

  // A full location wins at once and its flags travel in the entry.
  DeviceRule strict = Action(2);
  strict.ForceDisconnect = 1;
  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x010301), strict, nullptr), 0u);
  ports = engine_->GetPorts();
  EXPECT_EQ(ports[0x010301].dwShared, 0u);
  EXPECT_EQ(ports[0x010301].dwFlags, 1u);

  // A port that got a device is dropped; a shared one is announced once more.
  net_.Clear();
  plug_.emptyPorts = {0x0201, 0x0301, 0x010301};
  engine_->UpdateEmptyPorts();
  EXPECT_EQ(engine_->GetPorts().size(), 3u);
  ASSERT_EQ(net_.portsToAll.size(), 1u);
  EXPECT_EQ(net_.portsToAll[0].first, 0x020301u);
  // The empty-port list leaves out a port with a device on it (device 6 sits at 0x0301).
  std::vector<uint64_t> list;
  engine_->GetPortList(&list);
  EXPECT_EQ(list, (std::vector<uint64_t>{0x0201, 0x010301}));
}
