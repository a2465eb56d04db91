// The engine with the real plug manager on the simulated USB world: a device shared by the share
// command, a client session (fake) connecting to it end to end and moving URBs, a second client
// refused while the first holds it, the session closing, sharing on request finishing a waiting
// connect, unsharing back to the device's own driver, and an unplug while the client leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pal/cycleclock.h"
#include "drivers/sim/world.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/usb_engine_adapters.h"
#include "usb/net_urb.h"
#include "usb/plug_unplug_manager.h"
#include "usb/zq_usb_api.h"

using namespace enginetest;
using usbdevtest::Req;

namespace {

class PlugSettings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  BOOL GetDoNotObtainDeviceName() override { return 1; }
  BOOL GetRemoveSerial(std::vector<uint8_t>*) override { return FALSE; }
};

const char kWorld[] =
    "hcd 0 ports=4\n"
    "device loop1 model=loopback at=0:3 serial=LB000001 manufacturer=Acme product=Looper\n"
    "device kbd1 model=hid at=0:1 speed=full\n";

class UsbEngineWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<pal::SteppedCycleClock>();
    pal::SetCycleClock(clock_);
    CZqUsbLoadApi::SetResetTimeout(10);
    world_ = usbsim::World::Create();
    std::string error;
    ASSERT_TRUE(world_->ApplyText(kWorld, &error)) << error;
    ASSERT_EQ(world_->Install(), 0u);

    plugAdapter_ = std::make_unique<CUsbEnginePlugAdapter>(nullptr, &plugSettings_);
    UsbEngineServices s;
    s.pApi = &api_;
    s.pNet = &net_;
    s.pPlug = plugAdapter_.get();
    s.pSettings = &settings_;
    s.pTags = &tags_;
    s.pPlatform = &platform_;
    engine_ = new CUsbEngine(s);
    manager_ = std::make_unique<CPlugUnplugManager>(engine_, &plugSettings_);
    ASSERT_TRUE(manager_->HasLoader());
    *plugAdapter_ = CUsbEnginePlugAdapter(manager_.get(), &plugSettings_);
    manager_->Run();
    ASSERT_TRUE(clock_->RunCycles(2));
  }
  void TearDown() override {
    if (manager_) manager_->Stop(10000);
    if (engine_) engine_->Stop();
    delete engine_;  // before the manager: the devices read its instances
    engine_ = nullptr;
    manager_.reset();
    if (world_) world_->Uninstall();
    pal::SetCycleClock(nullptr);
    CZqUsbLoadApi::SetResetTimeout(4000);
  }

  DWORD Uniq(const std::string& name) {
    const std::u16string id = world_->InstanceIdOf(name);
    for (DWORD u : engine_->GetDeviceIds()) {
      std::u16string inst;
      engine_->WithDevice(u, [&](CUsbDevice& d) { inst = d.GetInstance()->szInstanceId; });
      if (inst == id) return u;
    }
    return 0xFFFFFFFFu;
  }
  DWORD State(DWORD id) {
    DWORD s = 0;
    engine_->WithDevice(id, [&](CUsbDevice& d) { s = d.GetState(); });
    return s;
  }
  // Runs manage cycles until the device reaches the state (a bounded number of cycles).
  bool CyclesUntil(const std::string& name, DWORD state) {
    for (int i = 0; i < 20; ++i) {
      if (State(Uniq(name)) == state) return true;
      if (!clock_->RunCycles(1)) return false;
    }
    return State(Uniq(name)) == state;
  }
  std::vector<BYTE> Request(DWORD id) {
    std::vector<BYTE> r(24, 0);
    std::memcpy(r.data(), &id, 4);
    return r;
  }
  // One URB message from the session through the engine; the answer the URB thread sends.
  bool Urb(FakeSession* s, DWORD id, const Req& r, const usbdevtest::Bytes& payload,
           usbdevtest::Bytes* answer) {
    s->Feed(payload);
    usbdevtest::Bytes h = r.Build();
    if (!engine_->OnDeviceUrb(id, h.data(), static_cast<DWORD>(34 + payload.size()), FALSE, FALSE,
                              s->Token()))
      return false;
    return s->WaitForIrp(r.irp, answer);
  }

  // loop1 shared by a rule that lasts until it is unplugged.
  void ShareLoopUntilUnplugged() {
    DeviceRule untilUnplug = Action(1);
    untilUnplug.RuleTTL = 1;
    ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "LB000001"), untilUnplug, nullptr), 0u);
    for (int i = 0; i < 60 && !world_->IsBoundToSharing("loop1"); ++i)
      ASSERT_TRUE(clock_->RunCycles(1));
    ASSERT_TRUE(CyclesUntil("loop1", kUsbStateShared));
  }

  // Unplugs loop1 and runs manage cycles until the engine has let it go (a bounded number).
  bool UnplugLoop() {
    std::string reply;
    if (!world_->ApplyLine("unplug loop1", &reply)) return false;
    for (int i = 0; i < 20 && Uniq("loop1") != 0xFFFFFFFFu; ++i)
      if (!clock_->RunCycles(1)) return false;
    return Uniq("loop1") == 0xFFFFFFFFu;
  }

  kvtest::ScopedRoot root_;
  std::shared_ptr<pal::SteppedCycleClock> clock_;
  std::shared_ptr<usbsim::World> world_;
  PlugSettings plugSettings_;
  std::unique_ptr<CUsbEnginePlugAdapter> plugAdapter_;
  FakeApi api_;
  CUsbEngine* engine_ = nullptr;
  FakeNet net_{&engine_};
  FakeSettings settings_;
  FakeTags tags_;
  FakePlatform platform_;
  std::unique_ptr<CPlugUnplugManager> manager_;
};

}  // namespace

TEST_F(UsbEngineWorldTest, AClientConnectsToASharedDeviceMovesUrbsAndTheDeviceIsHeld) {
  const DWORD loop = Uniq("loop1");
  ASSERT_NE(loop, 0xFFFFFFFFu);
  ASSERT_EQ(engine_->ShareDevice(loop), 0u);
  ASSERT_TRUE(CyclesUntil("loop1", kUsbStateShared));
  ASSERT_TRUE(world_->IsBoundToSharing("loop1"));
  EXPECT_EQ(Uniq("loop1"), loop);

  FakeSession a, b;
  net_.Clear();
  api_.Clear();
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), a.Token()));
  EXPECT_TRUE(a.answers.empty());
  EXPECT_GT(a.configsSent, 0u);  // the connect answer with the descriptors
  EXPECT_EQ(engine_->GetHolder(loop), a.Token());
  DeviceHolder result = DeviceHolder(9);
  EXPECT_EQ(engine_->GetDeviceClientAddress(loop, &result), 0x7F000001u);
  EXPECT_EQ(result, DeviceHolder::kHeld);
  // Every other session hears that the device is taken; the API clients get its record.
  {
    std::lock_guard<std::mutex> l(net_.mu);
    ASSERT_FALSE(net_.infoToAll.empty());
    EXPECT_EQ(net_.infoToAll.back(), std::make_pair(loop, DWORD(1)));
    EXPECT_EQ(net_.holders.back(), a.Token());
  }
  EXPECT_GE(api_.CountDevice(loop), 1u);

  // Configuration, then an echo through the loopback pipes.
  Req sel;
  sel.irp = 1;
  sel.function = kNetUrbSelectConfiguration;
  sel.request[0] = 1;
  usbdevtest::Bytes answer;
  ASSERT_TRUE(Urb(&a, loop, sel, {}, &answer));
  Req out;
  out.irp = 2;
  out.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  out.pipeKey = 0x201;
  out.length = 4;
  ASSERT_TRUE(Urb(&a, loop, out, {'p', 'i', 'n', 'g'}, &answer));
  Req in;
  in.irp = 3;
  in.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  in.pipeKey = 0x281;
  in.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  in.length = 64;
  ASSERT_TRUE(Urb(&a, loop, in, {}, &answer));
  ASSERT_EQ(answer.size(), 50u);
  EXPECT_EQ(std::string(answer.begin() + 46, answer.end()), "ping");

  // Another client is refused (10), the holder asking again hears 2, and the other one's URBs
  // are not taken.
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), b.Token()));
  ASSERT_EQ(b.answers.size(), 1u);
  EXPECT_EQ(b.answers[0].second, 10u);
  EXPECT_EQ(b.apiStates[0].second, 7u);
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), a.Token()));
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0].second, 2u);
  usbdevtest::Bytes h = in.Build();
  EXPECT_FALSE(engine_->OnDeviceUrb(loop, h.data(), 34, FALSE, FALSE, b.Token()));

  // The holder's session closes: the device is free and offered again.
  api_.Clear();
  engine_->DisconnectClientDevices(a.Token());
  EXPECT_EQ(engine_->GetHolder(loop), nullptr);
  EXPECT_EQ(engine_->GetDeviceClientAddress(loop, &result), 0xFFFFFFFFu);
  EXPECT_EQ(api_.CountDevice(loop), 1u);
  EXPECT_EQ(State(loop), kUsbStateShared);
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), b.Token()));
  EXPECT_TRUE(b.answers.size() == 1u);
  EXPECT_EQ(engine_->GetHolder(loop), b.Token());

  // Unsharing drops the client and gives the device back to its own driver.
  ASSERT_EQ(engine_->UnshareDevice(loop), 0u);
  EXPECT_TRUE(b.WaitForDisconnectMessage());
  ASSERT_TRUE(CyclesUntil("loop1", kUsbStateNotShared));
  EXPECT_FALSE(world_->IsBoundToSharing("loop1"));
  EXPECT_TRUE(engine_->WaitForPostedReports(30000));
}

TEST_F(UsbEngineWorldTest, SharingOnRequestConnectsTheWaitingClientAndUnsharesWhenItLeaves) {
  DeviceRule onRequest = Action(1);
  onRequest.PostponeShare = 1;
  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "LB000001"), onRequest, nullptr), 0u);
  const DWORD loop = Uniq("loop1");
  ASSERT_NE(loop, 0xFFFFFFFFu);
  EXPECT_EQ(State(loop), kUsbStateNotShared);
  EXPECT_FALSE(world_->IsBoundToSharing("loop1"));

  FakeSession a;
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), a.Token()));
  EXPECT_TRUE(a.answers.empty());
  EXPECT_TRUE(engine_->GetConnectedDeviceRecord(loop, nullptr));
  ASSERT_TRUE(CyclesUntil("loop1", kUsbStateShared));
  // Connected without asking again; the record is gone.
  EXPECT_EQ(engine_->GetHolder(loop), a.Token());
  EXPECT_GT(a.configsSent, 0u);
  EXPECT_FALSE(engine_->GetConnectedDeviceRecord(loop, nullptr));

  // The client releases it: back to local use.
  engine_->OnDeviceDisconnected(loop, a.Token(), TRUE);
  EXPECT_EQ(engine_->GetHolder(loop), nullptr);
  ASSERT_TRUE(CyclesUntil("loop1", kUsbStateNotShared));
  EXPECT_FALSE(world_->IsBoundToSharing("loop1"));
}

// A rule added or edited while its device is still between drivers (the plug manager refuses a
// second request until the running switch ends) is stored and answered as done; the device
// takes the rule when its switch ends, in the state the rule asks for.
TEST_F(UsbEngineWorldTest, ARuleChangedWhileTheDeviceSwitchesIsDoneAndTakenAfterTheSwitch) {
  const DeviceInfo own = Info(0xFFFF, 0xFFFF, 0xFFFF, "LB000001");
  const DeviceInfo model = Info(0x1D5C, 0x0101);
  struct Case {
    const char* what;
    bool unsharing;  // shared by its own rule, which is removed: else its share is asked for
    BYTE added;      // Share of the rule added meanwhile, and of its edit
    BYTE edited;
    DWORD end;
  } cases[] = {
      {"unsharing, shared again by the new rule", true, 1, 1, kUsbStateShared},
      {"unsharing, shared again by the edit", true, 2, 1, kUsbStateShared},
      {"sharing, kept unshared by the edit", false, 1, 2, kUsbStateNotShared},
  };
  const DWORD loop = Uniq("loop1");
  ASSERT_NE(loop, 0xFFFFFFFFu);
  // Cycles until the device is back in the state with its driver to match (a bounded number).
  const auto settles = [&](DWORD state) {
    for (int i = 0; i < 40; ++i) {
      if (State(Uniq("loop1")) == state &&
          world_->IsBoundToSharing("loop1") == (state == kUsbStateShared))
        return true;
      if (!clock_->RunCycles(1)) return false;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unsharing) {
      ASSERT_EQ(engine_->AddRule(own, Action(1), nullptr), 0u);
      ASSERT_TRUE(settles(kUsbStateShared));
      ASSERT_EQ(engine_->RemoveRule(engine_->GetRules().front().RuleId), 0u);
      ASSERT_EQ(State(loop), kUsbStateUnshareRequested);
    }
    EXPECT_EQ(engine_->AddRule(model, Action(c.added), nullptr), 0u);
    ASSERT_EQ(engine_->GetRules().size(), 1u);
    const DWORD id = engine_->GetRules().front().RuleId;
    DeviceRule edited = Action(c.edited);
    edited.ForceDisconnect = 2;
    EXPECT_EQ(engine_->EditRule(id, model, edited, {0xFFFFFFFFu}, nullptr), 0u);
    EXPECT_EQ(Uniq("loop1"), loop);  // the switch has not ended yet

    ASSERT_TRUE(settles(c.end));
    UsbDevRule applied;
    engine_->WithDevice(Uniq("loop1"), [&](CUsbDevice& d) { applied = d.GetRule(); });
    EXPECT_EQ(applied.RuleId, id);
    EXPECT_EQ(applied.Rule.Share, c.edited);
    EXPECT_EQ(applied.Rule.ForceDisconnect, 2);

    ASSERT_EQ(engine_->RemoveRule(id), 0u);
    ASSERT_TRUE(settles(kUsbStateNotShared));
  }
}

// A rule that lasts until its device is unplugged shares the device and stays: the device's
// leaving its driver for the sharing one is no unplug. The unplug itself ends the rule.
TEST_F(UsbEngineWorldTest, AnUntilUnplugRuleOutlastsItsDevicesSwitchAndEndsAtTheUnplug) {
  ShareLoopUntilUnplugged();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(world_->IsBoundToSharing("loop1"));
  EXPECT_EQ(engine_->GetRules().size(), 1u) << "the switch ended the rule";
  ASSERT_TRUE(UnplugLoop());
  EXPECT_TRUE(engine_->GetRules().empty()) << "the unplug left the rule";
}

// A device unplugged while its client's session closes: the session's release no longer finds
// the device in the map once the unplug has taken it out, so the device lets go of its client
// there; nothing reaches the session after its release (in the service the session is deleted
// then). The release runs where the unplug removes the device's until-unplug rule, between
// the device leaving the map and its deletion.
TEST_F(UsbEngineWorldTest, ADeviceUnpluggedWhileItsClientLeavesTellsItBeforeItsRelease) {
  ShareLoopUntilUnplugged();
  if (HasFatalFailure()) return;
  const DWORD loop = Uniq("loop1");
  FakeSession a;
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(loop).data(), a.Token()));
  ASSERT_EQ(engine_->GetHolder(loop), a.Token());

  bool released = false;
  int toldBeforeRelease = 0;
  api_.onRule = [&](const UsbDevRule&) {
    if (released) return;
    released = true;
    engine_->DisconnectClientDevices(a.Token());
    toldBeforeRelease = a.DisconnectMessages();
  };
  ASSERT_TRUE(UnplugLoop());
  ASSERT_TRUE(engine_->WaitForPostedReports(30000));
  api_.onRule = nullptr;
  ASSERT_TRUE(released) << "the until-unplug rule was not removed";
  EXPECT_EQ(toldBeforeRelease, 1) << "the client was not told that its device went";
  EXPECT_EQ(a.DisconnectMessages(), toldBeforeRelease) << "the released session was told later";
}
