// The device map and sharing: arrivals and removals, the share and unshare commands (which work
// by rules), the plug manager's outcome reports, what both audiences are told, safe mode and the
// power request.
#include <gtest/gtest.h>

#include "foundation/apiwire/api_wire.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/usb_device_types.h"
#include "service/usb_engine_api.h"

using namespace enginetest;

namespace {

class UsbEngineSharingTest : public EngineTest {};

constexpr DWORD kPowerWaitMs = 60000;

std::u16string RuleName(const UsbDevRule& r) { return std::u16string(r.Rule.RuleName); }

}  // namespace

TEST_F(UsbEngineSharingTest, ArrivalSetsTheTypeAndTellsBothAudiences) {
  UsbDevInstance* kbd = Plug({.id = 1, .classes = {{3, 1, 2}, {3, 1, 1}}});
  UsbDevInstance* bare = Plug({.id = 2, .classes = {}});
  EXPECT_EQ(kbd->nDeviceType, 0u);
  EXPECT_EQ(bare->nDeviceType, 11u);
  EXPECT_EQ(api_.CountDevice(1), 1u);
  EXPECT_EQ(net_.CountInfo(1), 1u);  // the network engine itself skips unavailable devices
  EXPECT_EQ(engine_->GetDeviceIds(), (std::vector<DWORD>{1, 2}));
}

TEST_F(UsbEngineSharingTest, ASecondArrivalReplacesTheObjectWithoutARemovalNotice) {
  Plug({.id = 1});
  Plug({.id = 1, .name = u"Other"});
  EXPECT_TRUE(api_.gone.empty());
  EXPECT_EQ(engine_->GetDeviceIds().size(), 1u);
  WCHAR name[256];
  ASSERT_TRUE(engine_->GetDeviceOnPort(0x0401, name));
  EXPECT_EQ(std::u16string(name), u"Other");
}

TEST_F(UsbEngineSharingTest, RemovalTellsTheApiWithTheRuleAndTheClientsWhenItWasAvailable) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
  Plug({.id = 1});
  Plug({.id = 2, .vid = 0x1111});
  ASSERT_TRUE(Shared(1));
  const DWORD ruleId = engine_->GetRules()[0].RuleId;
  Unplug(1);
  Unplug(2);
  Unplug(3);  // unknown: logged and ignored
  ASSERT_EQ(api_.gone.size(), 2u);
  EXPECT_EQ(api_.gone[0], std::make_pair(DWORD(1), ruleId));
  EXPECT_EQ(api_.gone[1], std::make_pair(DWORD(2), kNoRuleId));
  EXPECT_EQ(net_.CountUnavail(1), 1u);
  EXPECT_EQ(net_.CountUnavail(2), 0u);
}

TEST_F(UsbEngineSharingTest, ShareDeviceAddsOneRuleNamedAfterThePortOrTheSerial) {
  EXPECT_EQ(engine_->ShareDevice(42), 5u);
  Plug({.id = 1});
  Plug({.id = 2, .pid = 0x1111, .serial = u"AB12", .name = u"Stick"});
  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  ASSERT_EQ(engine_->ShareDevice(2), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(RuleName(rules[0]), u"Disk (USB Port: 1-4)");
  EXPECT_EQ(rules[0].Info.PortPath(), 0x0401u);
  EXPECT_EQ(rules[0].Rule.Share, 1);
  EXPECT_EQ(rules[0].Rule.Enable, 1);
  EXPECT_EQ(rules[0].Rule.CachingLevel, 10u);
  EXPECT_EQ(RuleName(rules[1]), u"Stick (S/N: AB12)");
  EXPECT_EQ(rules[1].Info.PortPath(), kNoPortPath);
  EXPECT_EQ(State(1), kUsbStateShareRequested);
  EXPECT_EQ(plug_.Marks(1).size(), 1u);
  // The outcome: shared and offered, told to both audiences.
  api_.Clear();
  net_.Clear();
  ASSERT_TRUE(Shared(1));
  EXPECT_EQ(State(1), kUsbStateShared);
  EXPECT_TRUE(Available(1));
  EXPECT_EQ(api_.CountDevice(1), 1u);
  EXPECT_EQ(net_.CountInfo(1), 1u);
}

TEST_F(UsbEngineSharingTest, UnshareDeviceRemovesTheDevicesOwnRuleOrAddsAKeepUnsharedRule) {
  Plug({.id = 1});
  EXPECT_EQ(engine_->UnshareDevice(1), 0u);
  EXPECT_TRUE(engine_->GetRules().empty());
  EXPECT_EQ(engine_->UnshareDevice(9), 5u);

  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  ASSERT_TRUE(Shared(1));
  ASSERT_EQ(engine_->UnshareDevice(1), 0u);
  EXPECT_TRUE(engine_->GetRules().empty());
  EXPECT_EQ(State(1), kUsbStateUnshareRequested);
  EXPECT_EQ(plug_.Marks(1).back().action, 2u);

  // Shared by a broad rule: a rule that keeps this one device unshared is added.
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0xFFFF), Action(1), nullptr), 0u);
  engine_->OnDeviceUnshared(1);
  ASSERT_EQ(engine_->ShareDevice(1), 0u);  // already says share
  ASSERT_TRUE(Shared(1));
  ASSERT_EQ(engine_->UnshareDevice(1), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].Rule.Share, 2);
  EXPECT_EQ(rules[1].Rule.CachingLevel, 0u);  // an all-zero block
  EXPECT_EQ(RuleName(rules[1]), u"Disk (USB Port: 1-4)");
  EXPECT_EQ(RuleOf(1).RuleId, rules[1].RuleId);
  // Sharing again removes that rule; the broad rule applies once more.
  engine_->OnDeviceUnshared(1);
  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  EXPECT_EQ(engine_->GetRules().size(), 1u);
  EXPECT_EQ(RuleOf(1).RuleId, rules[0].RuleId);
}

// A device leaves its driver on the way to the other one and comes back with its uniqId: a
// command for it meanwhile hears that it is switching, not that it is unknown. A device still
// there whose switch the plug manager still runs takes the share rule when the switch ends:
// the share is done.
TEST_F(UsbEngineSharingTest, ADeviceBetweenDriversIsSwitchingNotUnknown) {
  CUsbEngineApiHandler handler(engine_);
  Plug({.id = 1});
  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  ASSERT_EQ(State(1), kUsbStateShareRequested);
  Unplug(1);  // on its way to the sharing driver
  EXPECT_TRUE(engine_->IsDeviceSwitching(1));
  EXPECT_EQ(engine_->UnshareDevice(1), eApiResultSwitching);
  EXPECT_EQ(engine_->ShareDevice(1), eApiResultSwitching);
  EXPECT_EQ(handler.UnshareDevice(1), eApiResultSwitching);
  Plug({.id = 1});  // back, under either driver
  EXPECT_FALSE(engine_->IsDeviceSwitching(1));

  // A device that leaves while nothing was asked of it is gone, not switching.
  Plug({.id = 2, .pid = 0x2222, .port = 0x0402});
  Unplug(2);
  EXPECT_FALSE(engine_->IsDeviceSwitching(2));
  EXPECT_EQ(engine_->ShareDevice(2), 5u);

  // Asked again while its switch still runs.
  Plug({.id = 3, .pid = 0x3333, .port = 0x0403});
  plug_.markResult = static_cast<DWORD>(DeviceStateMark::kOtherActionRuns);
  EXPECT_EQ(handler.ShareDevice(3), 0u);
  EXPECT_EQ(RuleOf(3).Rule.Share, 1);
}

TEST_F(UsbEngineSharingTest, ADisabledOptionsRuleBecomesTheShareRule) {
  Plug({.id = 1, .serial = u"S1"});
  engine_->SetTroubleOptByVirtSide(1, 4, 1, 0);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Rule.Enable, 0);
  EXPECT_EQ(rules[0].Rule.TSmask, 2u);
  EXPECT_EQ(State(1), kUsbStateNotShared);
  ASSERT_EQ(engine_->ShareDevice(1), 0u);
  rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Rule.Enable, 1);
  EXPECT_EQ(rules[0].Rule.Share, 1);
  EXPECT_EQ(rules[0].Rule.TSmask, 2u);
  EXPECT_EQ(rules[0].Rule.CachingLevel, 4u);
  EXPECT_EQ(State(1), kUsbStateShareRequested);
}

TEST_F(UsbEngineSharingTest, SharingInterfacesOneByOneGrowsOneRuleUntilItCoversTheDevice) {
  Plug({.id = 10, .serial = u"K", .classes = {{3, 1, 1}, {3, 1, 2}}});
  Plug({.id = 11, .serial = u"K", .classes = {{3, 1, 1}}, .parent = 10, .iface = 0});
  Plug({.id = 12, .serial = u"K", .classes = {{3, 1, 2}}, .parent = 10, .iface = 1});
  ASSERT_EQ(engine_->ShareDevice(11), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Info.devinterface, (std::vector<uint32_t>{0}));
  ASSERT_EQ(rules[0].Info.devclass.size(), 1u);
  EXPECT_EQ(rules[0].Info.devclass[0], (DevClassTriple{0xFFFF, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(State(11), kUsbStateShareRequested);

  // The interface shares: the parent becomes partly shared and is announced.
  net_.Clear();
  ASSERT_TRUE(Shared(11));
  EXPECT_EQ(State(10), kUsbStatePartlyShared);
  EXPECT_TRUE(Available(10));
  EXPECT_EQ(net_.CountInfo(10), 1u);
  std::vector<DeviceClassTriple> classes;
  engine_->CollectDeviceClasses(10, &classes);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].bProtocol, 1);

  ASSERT_EQ(engine_->ShareDevice(12), 0u);
  rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].Info.devinterface.empty());  // both interfaces: the whole device

  // Unsharing a partly shared device removes its interfaces' share rule.
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "K", kNoPortPath, {}, {1}), Action(1), nullptr), 0u);
  EXPECT_EQ(engine_->UnshareDevice(10), 0u);
}

TEST_F(UsbEngineSharingTest, OutcomeReportsOfThePlugManager) {
  Plug({.id = 1});
  EXPECT_FALSE(engine_->OnDeviceShared(9, u"x", nullptr, nullptr));
  engine_->OnDeviceUnshared(9);
  engine_->OnSharingFailed(9, TRUE);

  struct Case {
    const char* what;
    int rule;  // -1 none, else Share
    BOOL share;
    DWORD state;
  } cases[] = {
      {"share failed, rule says share", 1, TRUE, kUsbStateShareFailed},
      {"share failed, no share rule", 2, TRUE, kUsbStateNotShared},
      {"unshare failed, no rule", -1, FALSE, kUsbStateShared},
      {"unshare failed, rule says share", 1, FALSE, kUsbStateShared},
      {"unshare failed, rule keeps unshared", 2, FALSE, kUsbStateUnshareFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DestroyEngine();
    settings_.stored.clear();
    MakeEngine();
    if (c.rule >= 0) { ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(BYTE(c.rule)), nullptr), 0u); }
    Plug({.id = 1});
    api_.Clear();
    engine_->OnSharingFailed(1, c.share);
    EXPECT_EQ(State(1), c.state);
    EXPECT_EQ(api_.failed, std::vector<DWORD>{1});
    EXPECT_EQ(api_.CountDevice(1), 1u);
  }
}

TEST_F(UsbEngineSharingTest, SafeModeAppliesNoRulesAndUnsharesWhatArrivesShared) {
  settings_.stored.push_back({});
  settings_.stored.back().Info = Info(0x1234, 0x5678);
  settings_.stored.back().Rule = Action(1);
  platform_.cleanBoot = 1;
  DestroyEngine();
  MakeEngine();
  EXPECT_TRUE(engine_->IsSafeMode());
  Plug({.id = 1});
  EXPECT_EQ(RuleOf(1).RuleId, kNoRuleId);
  EXPECT_TRUE(plug_.Marks(1).empty());
  api_.Clear();
  Plug({.id = 2}, TRUE);
  ASSERT_EQ(plug_.Marks(2).size(), 1u);
  EXPECT_EQ(plug_.Marks(2)[0].action, 2u);
  EXPECT_EQ(api_.CountDevice(2), 0u);
  EXPECT_EQ(engine_->ShareDevice(1), 0u);
  EXPECT_EQ(State(1), kUsbStateNotShared);
}

TEST_F(UsbEngineSharingTest, StopGivesEverySharedDeviceBack) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0xFFFF), Action(1), nullptr), 0u);
  Plug({.id = 1});
  Plug({.id = 2});
  ASSERT_TRUE(Shared(2));
  engine_->Stop();
  EXPECT_EQ(plug_.unshared, std::vector<DWORD>{2});
}

TEST_F(UsbEngineSharingTest, PowerRequestFollowsTheMode) {
  struct Case {
    DWORD mode;
    bool heldWhenAvailable;
  } cases[] = {{0, false}, {1, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    settings_.hasPreventSleep = true;
    settings_.preventSleep = c.mode;
    DestroyEngine();
    settings_.stored.clear();
    MakeEngine();
    ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
    Plug({.id = 1});
    ASSERT_TRUE(Shared(1));
    ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
    EXPECT_EQ(engine_->IsPowerRequestHeld() != 0, c.heldWhenAvailable);
    EXPECT_EQ(platform_.Held(), c.heldWhenAvailable ? 1 : 0);
  }
  // Mode 2 holds it only while a client is connected; switching to 0 drops it; the
  // destructor releases it.
  engine_->SetAdditionalOptions(1);
  ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
  EXPECT_TRUE(engine_->IsPowerRequestHeld());
  EXPECT_EQ(settings_.preventSleep, 1u);
  DWORD mode = 9;
  engine_->GetAdditionalOptions(&mode);
  EXPECT_EQ(mode, 1u);
  engine_->SetAdditionalOptions(0);
  ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
  EXPECT_FALSE(engine_->IsPowerRequestHeld());
  engine_->SetAdditionalOptions(1);
  ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
  EXPECT_EQ(platform_.Held(), 1);
  DestroyEngine();
  EXPECT_EQ(platform_.Held(), 0);
  MakeEngine();
}

// With the workers on the caller (the fuzz harness's switch) no wish is acted on until the
// caller asks, then the latest one is; the destructor still releases the request.
TEST_F(UsbEngineSharingTest, WorkersOnTheCallerActWhenAskedAndTheRequestStillGoesAtTheEnd) {
  settings_.hasPreventSleep = true;
  settings_.preventSleep = 1;
  DestroyEngine();
  MakeEngine(CUsbEngine::Workers::kOnCallerForTesting);
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
  Plug({.id = 1});
  ASSERT_TRUE(Shared(1));
  EXPECT_EQ(platform_.Held(), 0);
  EXPECT_FALSE(engine_->WaitForPowerSettings(0));
  engine_->RunQueuedWorkForTesting();
  EXPECT_TRUE(engine_->WaitForPowerSettings(0));
  EXPECT_TRUE(engine_->IsPowerRequestHeld());
  EXPECT_EQ(platform_.Held(), 1);
  EXPECT_EQ(platform_.setCalls, 1);
  engine_->SetAdditionalOptions(0);
  engine_->SetAdditionalOptions(1);
  engine_->RunQueuedWorkForTesting();  // the latest wish: still held, not made again
  EXPECT_EQ(platform_.setCalls, 1);
  DestroyEngine();
  EXPECT_EQ(platform_.Held(), 0);
  MakeEngine();
}

// The power request is made by a worker of its own: a login manager that does not answer
// holds up neither arrivals, removals nor commands on the device map, and once it answers the
// latest wish is what stays.
TEST_F(UsbEngineSharingTest, ASlowPowerRequestDoesNotHoldTheDeviceMap) {
  settings_.hasPreventSleep = true;
  settings_.preventSleep = 1;
  DestroyEngine();
  MakeEngine();
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), Action(1), nullptr), 0u);
  platform_.CloseGate();
  // The first available device makes the request (on another thread, so that an engine that
  // calls the platform under its lock fails the check below instead of stopping the test).
  auto first = std::async(std::launch::async, [&] {
    Plug({.id = 1});
    return Shared(1);
  });
  ASSERT_TRUE(platform_.WaitForSetCalls(1));  // the platform call now waits for the gate

  auto work = std::async(std::launch::async, [&] {
    Plug({.id = 2, .serial = u"B"});
    std::vector<DWORD> ids = engine_->GetDeviceIds();
    Unplug(2);
    // Mode 0: the request goes when the worker is free again, even though it was being made.
    engine_->SetAdditionalOptions(0);
    return ids;
  });
  const bool done = work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  platform_.OpenGate();  // lets the platform call return also when the check failed
  ASSERT_TRUE(done) << "a device-map operation waited for the power request";
  EXPECT_TRUE(first.get());
  EXPECT_EQ(work.get(), (std::vector<DWORD>{1, 2}));
  EXPECT_EQ(engine_->GetDeviceIds(), std::vector<DWORD>{1});

  ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
  EXPECT_FALSE(engine_->IsPowerRequestHeld());
  EXPECT_EQ(platform_.Held(), 0);
  // Back to mode 1: held again.
  engine_->SetAdditionalOptions(1);
  ASSERT_TRUE(engine_->WaitForPowerSettings(kPowerWaitMs));
  EXPECT_TRUE(engine_->IsPowerRequestHeld());
  EXPECT_EQ(platform_.Held(), 1);
}
