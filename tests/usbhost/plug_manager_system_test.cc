// The plug manager on the system USB backend over umockdev: it finds the devices with their
// port paths and serials, and a device it shares comes back under the sharing driver, is
// opened and has its descriptors read (from the hub, then through usbfs).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "pal/cycleclock.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "drivers/host/tests/backends.h"
#include "usb/plug_unplug_manager.h"
#include "usb/zq_usb_api.h"

namespace {

// Records what the plug manager reports, so the tests can compare it afterwards. The callbacks
// that record take m, because the manager's work and the test's checks may run on different
// threads.
class Events : public IUsbPlugEvents {
 public:
  // A copy of the values at plug time; it stays readable after the manager has dropped the
  // instance.
  struct Plug {
    uint32_t uniqId;
    std::u16string instanceId;
    uint64_t portPath;
    std::u16string serial;
    BOOL shared;
  };
  ~Events() override {
    for (HANDLE h : events) CloseHandle(h);
  }
  // The plug list keeps a history, while live holds the current instance for each id, which
  // OnDeviceShared looks up.
  void OnDevicePlugged(UsbDevInstance* i, BOOL isShared) override {
    std::lock_guard<std::mutex> l(m);
    plugs.push_back({i->nUniqId, i->szInstanceId, i->portPath, i->szSerial, isShared});
    live[i->nUniqId] = i;
  }
  void OnDeviceUnplugged(uint32_t uniqId) override {
    std::lock_guard<std::mutex> l(m);
    live.erase(uniqId);
    ++unplugs[uniqId];
  }
  void OnSharingFailed(uint32_t uniqId, BOOL share) override {
    std::lock_guard<std::mutex> l(m);
    failures.push_back({uniqId, share});
  }
  void ApplyRuleToDevices() override {}
  // Returning TRUE takes over the api object and the event handle; the destructor closes the
  // handle. For an id that is not live it returns FALSE and keeps neither. The descriptor and the
  // number of configurations are copied now, as the test reads them later without touching the
  // instance.
  BOOL OnDeviceShared(uint32_t uniqId, const WCHAR*, HANDLE ev, CZqUsbApi* api) override {
    std::lock_guard<std::mutex> l(m);
    auto it = live.find(uniqId);
    if (it == live.end()) return FALSE;
    apis.emplace_back(api);
    events.push_back(ev);
    shared[uniqId] = it->second->devDescr;
    configs[uniqId] = it->second->configs.size();
    return TRUE;
  }
  // Searches from the newest entry back, so a device that was plugged twice is found with its
  // latest id. When nothing matches, out is left alone.
  bool Find(const std::u16string& id, Plug* out) {
    std::lock_guard<std::mutex> l(m);
    for (auto it = plugs.rbegin(); it != plugs.rend(); ++it) {
      if (it->instanceId == id) {
        *out = *it;
        return true;
      }
    }
    return false;
  }
  // Guards the containers below.
  std::mutex m;
  std::vector<Plug> plugs;
  std::map<uint32_t, UsbDevInstance*> live;
  std::map<uint32_t, USB_DEVICE_DESCRIPTOR> shared;
  std::map<uint32_t, size_t> configs;
  std::map<uint32_t, int> unplugs;
  std::vector<std::pair<uint32_t, BOOL>> failures;
  std::vector<std::unique_ptr<CZqUsbApi>> apis;
  std::vector<HANDLE> events;
};

class Settings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  BOOL GetDoNotObtainDeviceName() override { return 1; }
  BOOL GetRemoveSerial(std::vector<uint8_t>*) override { return FALSE; }
  // A waitMs of 0 means that no timeout is configured: the answer is then FALSE, although ms is
  // still written.
  BOOL GetWaitActionTimeout(DWORD* ms) override {
    *ms = waitMs;
    return waitMs != 0;
  }
  DWORD waitMs = 0;
};

TEST(PlugManagerOnSystemBackend, FindsDevicesByPortAndSharesOne) {
  if (!usbtest::InMockEnvironment()) GTEST_SKIP() << "not under umockdev-wrapper";
  kvtest::ScopedRoot root;
  // The manager's cycles advance when the test calls RunCycles, not with real time. The clock is
  // installed before the manager is created, so the manager starts out on it.
  auto clock = std::make_shared<pal::SteppedCycleClock>();
  pal::SetCycleClock(clock);
  usbtest::HostBackendUnderTest backend;
  std::string why;
  ASSERT_TRUE(backend.Start(&why)) << why;
  Events events;
  Settings settings;
  auto manager = std::make_unique<CPlugUnplugManager>(&events, &settings);
  ASSERT_TRUE(manager->HasLoader());
  manager->Run();
  ASSERT_TRUE(clock->RunCycles(3));

  const USB_DEVICE_DESCRIPTOR& dd = backend.Model("loop1")->DeviceDescriptor();
  char id[64];
  // The expected id is put together from the model's own descriptor; %04X pads, so a vendor id of
  // 0x12 would read VID_0012.
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\LB000001", dd.idVendor, dd.idProduct);
  Events::Plug loop, disk;
  ASSERT_TRUE(events.Find(PalUtf8ToUtf16(id), &loop));
  EXPECT_EQ(loop.portPath, 0x0301u);  // host controller 0, root port 3
  EXPECT_EQ(loop.serial, u"LB000001");
  EXPECT_FALSE(loop.shared);
  const USB_DEVICE_DESCRIPTOR& sd = backend.Model("disk1")->DeviceDescriptor();
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\MS000001", sd.idVendor, sd.idProduct);
  ASSERT_TRUE(events.Find(PalUtf8ToUtf16(id), &disk));
  // Read from the low byte upwards: 01 for the controller, as in 0x0301 above, then 02 for the
  // root port and 01 for the port of the hub.
  EXPECT_EQ(disk.portPath, 0x010201u);  // behind the hub on root port 2, its port 1

  // Action 1 asks for sharing, and the answer 0 just means that the request was accepted.
  // Completion is reported later through OnDeviceShared.
  ASSERT_EQ(manager->MarkDeviceToChangeState(loop.uniqId, 1, 0, 0), 0u);
  // Stops as soon as the device is shared, after 40 cycles at most. The lock covers the look alone
  // and is released before RunCycles, because a callback that needs m during the cycle would
  // otherwise block it.
  for (int cycle = 0; cycle < 40; ++cycle) {
    {
      std::lock_guard<std::mutex> l(events.m);
      if (events.shared.count(loop.uniqId)) break;
    }
    ASSERT_TRUE(clock->RunCycles(1));
  }
  {
    std::lock_guard<std::mutex> l(events.m);
    ASSERT_TRUE(events.shared.count(loop.uniqId));
    EXPECT_EQ(events.shared[loop.uniqId].idVendor, dd.idVendor);
    EXPECT_EQ(events.shared[loop.uniqId].bNumConfigurations, dd.bNumConfigurations);
    EXPECT_EQ(events.configs[loop.uniqId], backend.Model("loop1")->Configurations().size());
  }
  // Checks both sides: the shared device has lost its system drivers, and the one nobody asked for
  // still has them.
  EXPECT_TRUE(backend.DriversDetached("loop1"));
  EXPECT_FALSE(backend.DriversDetached("disk1"));

  // The teardown order matters: the manager stops and goes first so that no more callbacks come,
  // then the api objects it handed over, and the host backend last.
  manager->Stop(10000);
  manager.reset();
  {
    std::lock_guard<std::mutex> l(events.m);
    events.apis.clear();
  }
  backend.host.reset();
  EXPECT_FALSE(backend.DriversDetached("loop1"));  // given back at the stop
  pal::SetCycleClock(nullptr);
}

// A device whose node cannot be opened (no permission, a driver that will not let go) is
// not taken: it stays plugged where it is, with its drivers, and after three attempts the
// request is given up and reported once, with the node and the error in the log, instead of
// the port being cycled (and the device re-enumerated) every other scan for ever.
TEST(PlugManagerOnSystemBackend, ADeviceThatCannotBeOpenedIsGivenUpNotCycledForEver) {
  if (!usbtest::InMockEnvironment()) GTEST_SKIP() << "not under umockdev-wrapper";
  kvtest::ScopedRoot root;
  auto clock = std::make_shared<pal::SteppedCycleClock>();
  pal::SetCycleClock(clock);
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink captures lines and linesMu by reference, so it has to be removed before this
  // function's locals are gone; the lock allows for log calls from other threads.
  usbhost::SetLogSink([&](int, const std::string& text) {
    std::lock_guard<std::mutex> l(linesMu);
    lines.push_back(text);
  });
  usbtest::HostBackendUnderTest backend;
  std::string why;
  ASSERT_TRUE(backend.Start(&why)) << why;
  Events events;
  Settings settings;
  // A value other than 0 makes GetWaitActionTimeout return TRUE, unlike in the test above.
  settings.waitMs = 1000;
  auto manager = std::make_unique<CPlugUnplugManager>(&events, &settings);
  manager->Run();
  ASSERT_TRUE(clock->RunCycles(3));
  const USB_DEVICE_DESCRIPTOR& dd = backend.Model("loop1")->DeviceDescriptor();
  char id[64];
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\LB000001", dd.idVendor, dd.idProduct);
  Events::Plug loop;
  ASSERT_TRUE(events.Find(PalUtf8ToUtf16(id), &loop));
  const size_t plugsBefore = events.plugs.size();

  // The node goes away after the scans have found the device, so the manager knows it and accepts
  // the request, and the failure comes at the open.
  backend.bus->DropNode("loop1");
  ASSERT_EQ(manager->MarkDeviceToChangeState(loop.uniqId, 1, 0, 0), 0u);
  // All 60 cycles are run without an early exit, since the test must also show that nothing more
  // happens once the request is given up.
  for (int cycle = 0; cycle < 60; ++cycle) ASSERT_TRUE(clock->RunCycles(1));
  {
    std::lock_guard<std::mutex> l(events.m);
    // Exactly one report is expected, with 1 for a share request; a second one would make the
    // vectors differ.
    EXPECT_EQ(events.failures, (std::vector<std::pair<uint32_t, BOOL>>{{loop.uniqId, 1}}));
    EXPECT_EQ(events.unplugs[loop.uniqId], 0) << "the device left and came back";
    EXPECT_EQ(events.plugs.size(), plugsBefore);
    EXPECT_TRUE(events.live.count(loop.uniqId));
    EXPECT_FALSE(events.shared.count(loop.uniqId));
  }
  EXPECT_FALSE(backend.DriversDetached("loop1"));
  {
    std::lock_guard<std::mutex> l(linesMu);
    // The last component of the sysfs path: "/x/y/1-3" would give "1-3".
    const std::string sysname =
        backend.bus->Syspath("loop1").substr(backend.bus->Syspath("loop1").rfind('/') + 1);
    int opens = 0;
    for (const std::string& line : lines) {
      // Matches the device name together with the start of its node path, so messages about other
      // devices are not counted.
      if (line.find("cannot open device " + sysname + " (/dev/bus/usb/") != std::string::npos)
        ++opens;
    }
    EXPECT_EQ(opens, 3) << "one open per attempt, three attempts";
  }
  manager->Stop(10000);
  manager.reset();
  backend.host.reset();
  usbhost::SetLogSink(nullptr);
  pal::SetCycleClock(nullptr);
}

}  // namespace
