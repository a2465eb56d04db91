// Plug events, API commands, client sessions and the plug manager's outcome reports all at once
// on one engine, under the sanitizers: no deadlock (every lock taken in the one order), no race,
// no use of a removed device. A deadlock fails the test after a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "service/tests/usb_engine_fakes.h"

using namespace enginetest;

namespace {

// Fixture for four threads that drive one engine. It builds devices through MakeInstance because
// the base class's Plug writes its map without a lock and frees the previous instance when an id
// is plugged again.
class UsbEngineConcurrencyTest : public EngineTest {
 protected:
  // An instance that outlives the engine (the devices read it until they are deleted).
  UsbDevInstance* MakeInstance(const DevSpec& d) {
    auto inst = std::make_unique<UsbDevInstance>();
    inst->nUniqId = d.id;
    inst->nParentUniqId = d.parent;
    inst->nInterface = d.iface;
    inst->devDescr.idVendor = d.vid;
    inst->devDescr.idProduct = d.pid;
    inst->classes = d.classes;
    inst->portPath = d.port;
    std::u16string name(d.name);
    // The copy takes the UTF-16 units without a terminator, so the name has to fit szName and rely
    // on the array being zero beforehand.
    std::memcpy(inst->szName, name.data(), name.size() * 2);
    // The lock is held until the return, so back() is the instance just pushed. Growth of the
    // vector moves the unique_ptrs but not the instances, so pointers handed out earlier stay
    // valid.
    std::lock_guard<std::mutex> l(keepMu_);
    kept_.push_back(std::move(inst));
    return kept_.back().get();
  }
  void TearDown() override {
    // Devices read their instances until they are deleted, so the engine has to go before kept_ is
    // cleared.
    DestroyEngine();
    kept_.clear();
  }
  std::mutex keepMu_;
  std::vector<std::unique_ptr<UsbDevInstance>> kept_;
};

}  // namespace

TEST_F(UsbEngineConcurrencyTest, PlugEventsApiCommandsAndClientsAtOnce) {
  constexpr int kRounds = 150;
  // Ids 1 to 4 are plugged before any thread starts and no thread unplugs them, so they are what
  // the id check at the end allows.
  for (DWORD id = 1; id <= 4; ++id)
    engine_->OnDevicePlugged(MakeInstance({.id = id, .port = 0x0100 + id}), FALSE);
  plug_.emptyPorts = {0x0601, 0x0701};

  auto plugger = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // The parents cycle through 100, 110 and 120, and their interfaces are parent + 1 and parent
      // + 2. Round 3 plugs 100 again with a fresh instance while other threads still name the old
      // ids.
      const DWORD parent = 100 + (i % 3) * 10;
      engine_->OnDevicePlugged(MakeInstance({.id = parent, .classes = {{3, 1, 1}, {8, 6, 0x50}}}), FALSE);
      engine_->OnDevicePlugged(
          MakeInstance({.id = parent + 1, .classes = {{3, 1, 1}}, .parent = parent, .iface = 0}), FALSE);
      engine_->OnDevicePlugged(
          MakeInstance({.id = parent + 2, .classes = {{8, 6, 0x50}}, .parent = parent, .iface = 1}), FALSE);
      engine_->ApplyRuleToDevices();
      // Interfaces leave before their parent, the reverse of plugging. A round thus unplugs all it
      // plugged, which the id check at the end rests on.
      engine_->OnDeviceUnplugged(parent + 2);
      engine_->OnDeviceUnplugged(parent + 1);
      engine_->OnDeviceUnplugged(parent);
    }
  };
  auto commands = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const DWORD id = 1 + i % 4;
      engine_->ShareDevice(id);
      // Aims at 101, 111 or 121, which the plugger adds and removes meanwhile, so the device may
      // be absent. The result is ignored.
      engine_->ShareDevice(101 + (i % 3) * 10);
      engine_->SendDevicesToApi(nullptr);
      engine_->SendInterfacesToApi(nullptr, 0xFFFFFFFFu);
      engine_->SendRulesToApi(nullptr);
      engine_->UnshareDevice(id);
      const std::u16string tags = u"a,b";
      // No other thread adds or removes rules, so the list read back after a successful AddRule is
      // not emptied by a rival call before back() is used.
      if (engine_->AddRule(Info(0x1234, 0xFFFF, 0xFFFF, "", 0xFF06), Action(1), &tags) == 0) {
        const auto rules = engine_->GetRules();
        engine_->RemoveRule(rules.back().RuleId);
      }
      engine_->SetPortName(0x0601, u"P");
      engine_->EditNickName(id, u"N");
      engine_->SetAdditionalOptions(i % 3);
      AliasSettings a = {};
      engine_->SetAliasSettings(&a);
      engine_->BroadcastAlias(nullptr);
    }
  };
  auto clients = [&] {
    // Both sessions live on this thread's stack while the engine gets bare pointers to them. The
    // last round, like the others, disconnects both before the lambda returns.
    FakeSession s1, s2;
    for (int i = 0; i < kRounds; ++i) {
      // 1 and 2 stay plugged, 101 and 111 come and go, and 999 is never plugged, which covers the
      // unknown-device path.
      for (DWORD id : {DWORD(1), DWORD(2), DWORD(101), DWORD(111), DWORD(999)}) {
        std::vector<BYTE> req(24, 0);
        std::memcpy(req.data(), &id, 4);
        // Odd rounds connect as s1, even ones as s2. The URB below goes out as s1 and the
        // disconnect as s2, so one of them comes from the session that did not ask to connect.
        engine_->FinishConnectToDev(req.data(), (i & 1) ? s1.Token() : s2.Token());
        BYTE header[34] = {};
        engine_->OnDeviceUrb(id, header, 34, FALSE, FALSE, s1.Token());
        engine_->SetTroubleOptByVirtSide(id, 5, 0, 0);
        std::vector<DeviceClassTriple> classes;
        engine_->CollectDeviceClasses(id, &classes);
        DeviceHolder r;
        engine_->GetDeviceClientAddress(id, &r);
        engine_->OnDeviceDisconnected(id, s2.Token(), TRUE);
      }
      engine_->SendAllDevicesToClient(s1.Token());
      engine_->SendApiDeviceConnectedByClient(s1.Token());
      engine_->SendToAllNetClientDevicesConnectedByClient(s1.Token());
      engine_->DisconnectClientDevices(s1.Token());
      engine_->DisconnectClientDevices(s2.Token());
    }
  };
  auto outcomes = [&] {
    for (int i = 0; i < kRounds; ++i) {
      for (DWORD id : {DWORD(1), DWORD(3), DWORD(101), DWORD(112)}) {
        // Reports contradictory outcomes for one device in a row, whether or not a switch was
        // requested and whether or not the device is still plugged.
        engine_->OnDeviceShared(id, u"\\\\?\\fake", nullptr, nullptr);
        engine_->OnSharingFailed(id, i & 1);
        engine_->OnDeviceUnshared(id);
        engine_->UpdateEmptyPorts();
      }
    }
  };

  std::vector<std::future<void>> work;
  // std::function gives the four lambdas one type for the list. launch::async forces real threads;
  // a deferred task would never become ready in wait_for.
  for (auto fn : {std::function<void()>(plugger), std::function<void()>(commands),
                  std::function<void()>(clients), std::function<void()>(outcomes)})
    work.push_back(std::async(std::launch::async, fn));
  for (auto& w : work) {
    if (w.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
      // Threads stuck on a lock cannot be joined: report and end the process.
      std::fprintf(stderr, "deadlock: the engine's threads did not finish\n");
      std::fflush(stderr);
      // A normal return or exit path could hang, because the destructor of a future made by
      // std::async waits for its thread. _Exit runs no destructors and need not flush streams,
      // hence the fflush before it.
      std::_Exit(3);
    }
    // Rethrows here an exception that ended the worker.
    w.get();
  }
  // Consistent at the end: every device left is one of the first four or a whole round.
  for (DWORD id : engine_->GetDeviceIds()) EXPECT_LE(id, 4u);
  EXPECT_TRUE(engine_->WaitForPostedReports(30000));
}
