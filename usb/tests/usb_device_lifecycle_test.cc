// CUsbDevice ownership and teardown on the simulated world: what OnShared takes when it
// refuses, and a detach that runs while an interrupt-caching sender thread is just starting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "pal/sync.h"
#include "drivers/sim/tests/sim_fixture.h"
#include "usb/hid_optimizer.h"
#include "usb/net_urb.h"
#include "usb/optimizer_factory.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/tests/usb_test_support.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"

namespace usbdevtest {
namespace {

class DeviceLifecycleTest : public simtest::SimTest {
 protected:
  void TearDown() override {
    if (device_) device_->ResetConnection();
    device_.reset();
    simtest::SimTest::TearDown();
  }

  // Shares the device in the world and builds its plug record and the device object.
  void Prepare(const std::string& name) {
    Share(name);
    auto model = world_->Model(name);
    instance_.nUniqId = 7;
    instance_.devDescr = model->DeviceDescriptor();
    instance_.speed = 3;
    const std::u16string id = world_->InstanceIdOf(name);
    std::copy(id.begin(), id.end(), instance_.szInstanceId);
    std::vector<uint8_t> strings;
    for (const auto& c : model->Configurations()) {
      Bytes copy = c;
      ASSERT_TRUE(ParseConfDescr(copy.data(), copy.size(), &instance_, &strings, nullptr));
    }
    device_ = std::make_unique<CUsbDevice>(&instance_, &host_);
    UsbDevRule rule;
    rule.RuleId = 1;
    rule.Rule.Share = 1;
    device_->SetRule(rule);
    path_ = world_->SharedPathOf(name);
  }
  CZqUsbApi* OpenApi(HANDLE event) {
    const std::string narrow(path_.begin(), path_.end());
    return new CZqUsbApi(narrow.c_str(), event);
  }

  usbtest::LogCapture log_{3};
  UsbDevInstance instance_;
  FakeHost host_;
  std::u16string path_;
  std::unique_ptr<CUsbDevice> device_;
};

// FALSE from OnShared means the caller keeps the driver interface and the event and frees
// them (the plug manager does): the device must not hold on to them too.
TEST_F(DeviceLifecycleTest, RefusedShareLeavesTheDriverInterfaceWithTheCaller) {
  Prepare("loop1");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  CZqUsbApi* api = OpenApi(event);
  EXPECT_FALSE(device_->OnShared(std::u16string(), event, api));
  EXPECT_TRUE(log_.Contains(u"CUsbDevice::OnShared(): m_sSharedSymlink is empty."));
  // What the caller does with a refusal.
  delete api;
  CloseHandle(event);
  // A later share with a real link works, and the device frees that one itself.
  HANDLE event2 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(device_->OnShared(path_, event2, OpenApi(event2)));
  device_.reset();  // under ASan: no second free of the refused interface or event
}

// A client whose GetPeerAddress (called under the device's connection lock) runs a hook.
class HookedClient : public FakeClient {
 public:
  using FakeClient::FakeClient;
  DWORD GetPeerAddress() const override {
    if (hook) hook();
    return FakeClient::GetPeerAddress();
  }
  std::function<void()> hook;
};

// A detach holds the connection lock while it stops URB processing and deletes the
// optimizers; the interrupt-caching sender thread, started by the first interrupt-IN URB,
// reads the client's flags first. That read must not wait for the lock once the stop is under
// way, or the detach waits for the sender forever.
TEST_F(DeviceLifecycleTest, DetachWhileTheInterruptSenderStartsDoesNotHang) {
  CUsbOptimizerFactory factory([](IUsbOptimizerHost* h) -> std::unique_ptr<IHidOptimizer> {
    return std::make_unique<CHIDOptimizer>(h);
  });
  host_.factory = &factory;
  host_.interruptCfg = 1;
  HookedClient client(kUsbClientInterruptConfig);
  Prepare("kbd1");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(device_->OnShared(path_, event, OpenApi(event)));
  BYTE digest[20] = {};
  ASSERT_EQ(device_->OnConnected(&client, digest), kConnectOk);
  ASSERT_NE(device_->GetHidOptimizer(), nullptr);

  Req select;
  select.irp = 1;
  select.function = kNetUrbSelectConfiguration;
  select.request[0] = 1;
  Bytes h = select.Build();
  ASSERT_TRUE(device_->SubmitUrb(&client, h.data(), 34, FALSE));
  ASSERT_TRUE(client.WaitForIrp(1, nullptr));

  // Thread A holds the connection lock (inside GetPeerAddress) from before the sender thread
  // exists until it has detached the client, so the sender cannot read the flags first.
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CUsbDevice* device = device_.get();
  std::atomic<bool> fired{false};
  client.hook = [&] {
    if (fired.exchange(true)) return;
    SetEvent(holding);
    WaitForSingleObject(go, 60000);
    device->DisconnectClient(TRUE);
  };
  auto detach = std::async(std::launch::async, [device] { device->GetClientAddress(); });
  ASSERT_EQ(WaitForSingleObject(holding, 60000), WAIT_OBJECT_0);

  Req read;
  read.irp = 4;
  read.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.pipeKey = 0x381;
  read.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  read.length = 8;
  Bytes rh = read.Build();
  ASSERT_TRUE(device_->SubmitUrb(&client, rh.data(), 34, FALSE));  // starts the sender thread
  SetEvent(go);
  if (detach.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The detach waits for a sender that waits for the detach's lock: nothing can end it.
    std::fprintf(stderr, "detach did not finish: the sender thread waits for the connection lock\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_FALSE(device_->IsUrbProcessing());
  EXPECT_EQ(client.disconnectMessages, 1);
  CloseHandle(holding);
  CloseHandle(go);
}

// An interrupt optimizer that, inside the read thread's call, lets the engine's side detach
// the client (ResetConnection on another thread), and records whether it was deleted before
// that call returned.
struct DetachProbe {
  HANDLE deleted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::future<void> detach;
  std::atomic<bool> deletedDuringCall{false};
  std::atomic<int> calls{0};
  ~DetachProbe() { CloseHandle(deleted); }
};

class DetachingHidOptimizer : public IHidOptimizer {
 public:
  DetachingHidOptimizer(DetachProbe* probe, CUsbDevice** device) : probe_(probe), device_(device) {}
  ~DetachingHidOptimizer() override { SetEvent(probe_->deleted); }
  void ChangeCachingLevel(DWORD) override {}
  void CachedUrbToDevice(urb_container_header_t* c, DWORD size, DWORD) override {
    // Only the interrupt read: the select before it passes untouched.
    if (size < 24 + 8 || NetGet<USHORT>(reinterpret_cast<BYTE*>(c), 24 + 2) != 9) return;
    if (probe_->calls++ != 0) return;
    CUsbDevice* device = *device_;
    probe_->detach = std::async(std::launch::async, [device] { device->ResetConnection(); });
    // Deleting this object now would pull it from under this call: give the detach ample
    // time to do that (it must not), then go on using the object.
    if (WaitForSingleObject(probe_->deleted, 1000) == WAIT_OBJECT_0) probe_->deletedDuringCall = true;
    seen_ = probe_->calls.load();  // touches the object after the wait
  }
  DWORD CachedUrbFromDevice(const BYTE*, DWORD, DWORD) override { return 0; }

 private:
  DetachProbe* probe_;
  CUsbDevice** device_;
  int seen_ = 0;
};

// The read thread submits without the engine's lock; a detach on another thread meanwhile
// must not delete an optimizer the submission is inside of.
TEST_F(DeviceLifecycleTest, DetachWaitsForTheSubmissionInsideAnOptimizer) {
  DetachProbe probe;
  CUsbDevice* raw = nullptr;
  CUsbOptimizerFactory factory([&](IUsbOptimizerHost*) -> std::unique_ptr<IHidOptimizer> {
    return std::make_unique<DetachingHidOptimizer>(&probe, &raw);
  });
  host_.factory = &factory;
  host_.interruptCfg = 1;
  FakeClient client(kUsbClientInterruptConfig);
  Prepare("kbd1");
  raw = device_.get();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(device_->OnShared(path_, event, OpenApi(event)));
  BYTE digest[20] = {};
  ASSERT_EQ(device_->OnConnected(&client, digest), kConnectOk);
  Req select;
  select.irp = 1;
  select.function = kNetUrbSelectConfiguration;
  select.request[0] = 1;
  Bytes sh = select.Build();
  ASSERT_TRUE(device_->SubmitUrb(&client, sh.data(), 34, FALSE));
  ASSERT_TRUE(client.WaitForIrp(1, nullptr));

  Req read;
  read.irp = 4;
  read.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.pipeKey = 0x381;
  read.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  read.length = 8;
  Bytes h = read.Build();
  EXPECT_TRUE(device_->SubmitUrb(&client, h.data(), 34, FALSE));
  ASSERT_TRUE(probe.detach.valid());
  ASSERT_EQ(probe.detach.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(probe.deletedDuringCall);
  EXPECT_EQ(WaitForSingleObject(probe.deleted, 0), WAIT_OBJECT_0);  // deleted once it returned
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_FALSE(device_->IsUrbProcessing());
}

}  // namespace
}  // namespace usbdevtest
