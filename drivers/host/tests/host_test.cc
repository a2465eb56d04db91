// The system backend's own cases over umockdev: which kernel drivers it detaches and gives
// back, the record that survives a crash, hubs left alone, devices it refuses or cannot open,
// and udev events that arrive between scans.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "pal/event_consumer.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"
#include "drivers/urb.h"
#include "drivers/host/host.h"
#include "drivers/host/tests/backends.h"
#include "drivers/host/tests/contract_support.h"

namespace usbtest {
namespace {

// How a share rule asks for its device's switch after the substitution: a port cycle, or a
// power reset of its port (the rule's reset-power option).
enum class ShareBy { kPortCycle, kPowerReset };

// Holds a driver switch at its log line: the detach of the device whose id has `serial` waits
// in "... detached from ..." (on whatever thread runs it), from Arm() on, until Open(). It also
// hears a request say that it waits for a switch to end.
class SwitchHold {
 public:
  explicit SwitchHold(std::string serial) : serial_(std::move(serial)) {
    usbhost::SetLogSink([this](int, const std::string& text) {
      std::unique_lock<std::mutex> lock(mu_);
      if (text.find("waits for that switch to end") != std::string::npos) {
        waiting_ = true;
        cv_.notify_all();
        return;
      }
      if (!armed_ || text.find(serial_) == std::string::npos ||
          text.find("detached from") == std::string::npos)
        return;
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    });
  }
  ~SwitchHold() {
    Open();
    usbhost::SetLogSink(nullptr);
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
  }
  // Whether the switch got to its line (within 60 s).
  bool WaitHeld() {
    return WaitUntil([&] { return held_; });
  }
  // Whether a request said it waits, before `answered` (set by the request's thread, which
  // then calls Wake) or 60 s.
  bool WaitForWaiter(const std::atomic<bool>& answered) {
    WaitUntil([&] { return waiting_ || answered; });
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), done);
  }
  const std::string serial_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, open_ = false, waiting_ = false;
};

class HostTest : public ContractTest {
 protected:
  void SetUp() override {
    if (!InMockEnvironment()) GTEST_SKIP() << "not under umockdev-wrapper";
    backend_.BuildBus();
  }
  void Start() {
    std::string why;
    ASSERT_TRUE(backend_.Start(&why)) << why;
    Attach(&backend_);
  }
  void TearDown() override {
    usbhost::SetLogSink(nullptr);
    CloseAll();
    backend_.host.reset();
  }
  std::string ReadRecord() {
    std::ifstream f(backend_.recordPath);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::u16string InterfaceId(const std::string& name, int iface) {
    pal::DeviceNodeProperties combo;
    EXPECT_TRUE(Node(IdOf(name), &combo));
    for (pal::DEVINST d : Scan()) {
      pal::DeviceNodeProperties p;
      setup_->GetNodeProperties(d, &p);
      char mi[16];
      std::snprintf(mi, sizeof mi, "&MI_%02X\\", iface);
      if (p.parent == combo.devInst && p.instanceId.find(PalUtf8ToUtf16(mi)) != std::u16string::npos) {
        return p.instanceId;
      }
    }
    return u"";
  }
  // Scans until the device has (or has not) the sharing driver's interface.
  bool ScansUntilShared(const std::u16string& id, bool shared) {
    return WaitFor([&] {
      Scan();
      return HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED) == shared;
    });
  }
  // 64 bytes of `fill` written to the loopback device's bulk OUT pipe come back from its IN pipe.
  void ExpectBulkEcho(HANDLE h, std::map<BYTE, ULONGLONG>& pipes, uint8_t fill) {
    const usbsim::Bytes payload(64, fill);
    usbsim::Bytes done = Run(h, simtest::BulkUrb(10, pipes[0x01], 64, payload));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    done = Run(h, simtest::BulkUrb(11, pipes[0x81], 512));
    EXPECT_EQ(simtest::DataOf(done), payload);
  }
  // The share a rule asks for; `ports` is the device's place, from the root hub's port down.
  DWORD AskShare(const std::u16string& id, ShareBy by, const std::vector<ULONG>& ports) {
    const DWORD substituted = Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id);
    if (substituted != ERROR_SUCCESS) return substituted;
    if (by == ShareBy::kPortCycle) return Loader(IOCTL_ZQLOAD_CYCLE_PORT, id);
    HANDLE hub = Open(u"\\\\.\\" + RootHubName(Open(u"\\\\.\\HCD0")));
    for (size_t i = 0; i + 1 < ports.size(); ++i) {
      hub = Open(u"\\\\.\\" + ChildHubName(hub, ports[i]));
    }
    HANDLE loader = Open(u"\\\\.\\zqusbload2");
    ZQ_POWER_RECORD r{pal::HandleLow32(hub), static_cast<USHORT>(ports.back()), 1};
    DWORD got = 0;
    return DeviceIoControl(loader, IOCTL_ZQLOAD_RESET_POWER, &r, sizeof r, nullptr, 0, &got,
                           nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  // A replugged device after its share was answered: off its kernel driver, its port never
  // reset, seen shared, and its pipes echo through a handle of its own.
  void ExpectSharedAsAnswered(const std::string& name, const std::u16string& id, uint8_t fill) {
    EXPECT_EQ(backend_.bus->Driver(name, 0), "");
    EXPECT_EQ(backend_.bus->Log(name).resets, 0);
    Scan();
    EXPECT_TRUE(HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
    std::map<BYTE, ULONGLONG> pipes;
    HANDLE event = nullptr;
    HANDLE h = OpenAndConfigure(name, &pipes, &event);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ExpectBulkEcho(h, pipes, fill);
  }
  // loop1 shared and configured (its pipes), then reset from another program's open file: usbfs
  // let go of the interface and the kernel's driver took it.
  HANDLE ShareLoop1AndResetItElsewhere(std::map<BYTE, ULONGLONG>* pipes) {
    HANDLE event = nullptr;
    HANDLE h = ShareAndConfigure("loop1", pipes, &event);
    if (h == INVALID_HANDLE_VALUE) return h;
    const int fd = ::open(backend_.bus->Devnode("loop1").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, USBDEVFS_RESET, nullptr), 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
    return h;
  }
  // The stop gives the device back to its kernel driver and leaves no record.
  void ExpectGivenBackAtStop(const std::string& name, const std::string& driver) {
    CloseAll();
    backend_.host.reset();
    EXPECT_EQ(backend_.bus->Driver(name, 0), driver);
    EXPECT_EQ(ReadRecord(), "");
  }
  HostBackendUnderTest backend_;
};

class HostShareTest : public HostTest, public ::testing::WithParamInterface<ShareBy> {};

TEST_F(HostTest, OneInterfaceOfACompositeDeviceIsDetachedAloneAndComesBackAtStop) {
  Start();
  Scan();
  std::u16string id = InterfaceId("combo1", 1);
  ASSERT_FALSE(id.empty());
  // An interface is substituted on its own; the port cycled is its device's.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdOf("combo1")), ERROR_SUCCESS);
  ASSERT_TRUE(ScansUntilShared(id, true));
  UsbfsLog log = backend_.bus->Log("combo1");
  EXPECT_EQ(log.disconnects, std::vector<int>{1});
  EXPECT_EQ(log.claims, std::vector<int>{1});
  EXPECT_EQ(backend_.bus->Driver("combo1", 0), "usbhid");  // its other interface kept its driver
  EXPECT_NE(ReadRecord().find(backend_.bus->Syspath("combo1")), std::string::npos);
  backend_.host->Uninstall();
  log = backend_.bus->Log("combo1");
  EXPECT_EQ(log.connects, std::vector<int>{1});
  EXPECT_EQ(backend_.bus->Driver("combo1", 1), "usbtest");
  EXPECT_EQ(ReadRecord(), "");
}

TEST_F(HostTest, ADeviceLeftDetachedByACrashGetsItsDriversAtTheNextStart) {
  // What a run that died with loop1 shared leaves: the record, and the driver off.
  std::string syspath = backend_.bus->Syspath("loop1");
  backend_.recordPath = PalServiceDataDir() + "/usbhost-detached";
  std::filesystem::create_directories(PalServiceDataDir());
  {
    std::ofstream f(backend_.recordPath);
    // loop1 is the fifth device added on bus 1 (addresses from 2): address 6.
    f << syspath << " 1 6 0\n" << "/sys/devices/gone 1 99 0\n";
  }
  Start();
  UsbfsLog log = backend_.bus->Log("loop1");
  EXPECT_EQ(log.connects, std::vector<int>{0});
  EXPECT_EQ(ReadRecord(), "");
  EXPECT_TRUE(backend_.bus->Log("disk1").connects.empty());
}

TEST_F(HostTest, HubsAndHostControllersAreNeverDetached) {
  Start();
  for (pal::DEVINST d : Scan()) {
    pal::DeviceNodeProperties p;
    ASSERT_EQ(setup_->GetNodeProperties(d, &p), ERROR_SUCCESS);
    std::vector<std::u16string> hub;
    setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, p.instanceId, true, &hub);
    if (hub.empty()) continue;
    SCOPED_TRACE(PalUtf16ToUtf8(p.instanceId));
    EXPECT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, p.instanceId), ERROR_NOT_SUPPORTED);
  }
  EXPECT_TRUE(backend_.bus->Log("hub1").disconnects.empty());
}

TEST_F(HostTest, ADeviceWithBadDescriptorsIsRefusedAndNothingElseTouched) {
  usbsim::Bytes shortDescriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12};  // cut off
  usbsim::ModelOptions o;
  o.serial = "BAD00001";
  backend_.bus->AddDevice("bad1", usbsim::MakeLoopbackDevice(o), "1-2", 2, {{0, "usbtest"}}, "BAD00001",
                          &shortDescriptor);
  Start();
  for (pal::DEVINST d : Scan()) {
    pal::DeviceNodeProperties p;
    ASSERT_EQ(setup_->GetNodeProperties(d, &p), ERROR_SUCCESS);
    EXPECT_EQ(p.instanceId.find(u"BAD00001"), std::u16string::npos);
  }
  pal::DeviceNodeProperties disk;
  EXPECT_TRUE(Node(IdOf("disk1"), &disk));
  // Its hub port says the device failed its enumeration.
  HANDLE hcd = Open(u"\\\\.\\HCD0");
  ASSERT_NE(hcd, INVALID_HANDLE_VALUE);
  HANDLE root = Open(u"\\\\.\\" + RootHubName(hcd));
  HANDLE hub = Open(u"\\\\.\\" + ChildHubName(root, 2));
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  USB_NODE_CONNECTION_INFORMATION_EX info{};
  ASSERT_TRUE(ConnectionInfo(hub, 2, &info));
  EXPECT_EQ(+info.ConnectionStatus, DeviceFailedEnumeration);
}

TEST_F(HostTest, ADeviceThatCannotBeClaimedIsNotSharedAndKeepsItsDriver) {
  backend_.bus->FailClaim("loop1", EBUSY);
  Start();
  std::u16string id = IdOf("loop1");
  Scan();
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, id), ERROR_BUSY);
  Scan();
  Scan();
  EXPECT_FALSE(HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
  EXPECT_EQ(backend_.bus->Log("loop1").connects, std::vector<int>{0});
  EXPECT_EQ(ReadRecord(), "");
}

// Port power switching is not something Linux offers: a power cycle resets the port and says
// so; a port reset request of the sharing driver resets the device through usbfs.
TEST_F(HostTest, PowerCycleAndPortResetBecomeUsbfsResets) {
  std::mutex mu;
  std::vector<std::string> lines;
  usbhost::SetLogSink([&](int, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(text);
  });
  Start();
  Scan();
  HANDLE hcd = Open(u"\\\\.\\HCD0");
  ASSERT_NE(hcd, INVALID_HANDLE_VALUE);
  HANDLE root = Open(u"\\\\.\\" + RootHubName(hcd));
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  HANDLE loader = Open(u"\\\\.\\zqusbload2");
  ASSERT_NE(loader, INVALID_HANDLE_VALUE);
  for (BYTE on : {0, 1}) {
    ZQ_POWER_RECORD r{pal::HandleLow32(root), 3, on};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(loader, IOCTL_ZQLOAD_RESET_POWER, &r, sizeof r, nullptr, 0, &got, nullptr));
  }
  EXPECT_EQ(backend_.bus->Log("loop1").resets, 1);
  // Not a hub handle, or a port the hub does not have: refused, nothing reset.
  ZQ_POWER_RECORD bad{pal::HandleLow32(hcd), 3, 1};
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(loader, IOCTL_ZQLOAD_RESET_POWER, &bad, sizeof bad, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  bad = {pal::HandleLow32(root), 9, 1};
  EXPECT_FALSE(DeviceIoControl(loader, IOCTL_ZQLOAD_RESET_POWER, &bad, sizeof bad, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(backend_.bus->Log("loop1").resets, 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    bool said = false;
    for (const auto& l : lines) said = said || l.find("no port power switching") != std::string::npos;
    EXPECT_TRUE(said);
  }

  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  usbsim::Bytes reset(24, 0);
  simtest::Set<DWORD>(&reset, 4, ZQ_CONTAINER_FLAGS_REQUEST);
  simtest::Set<DWORD>(&reset, 12, IOCTL_INTERNAL_USB_RESET_PORT);
  simtest::Set<DWORD>(&reset, 16, 77);
  usbsim::Bytes done = Run(h, reset);
  EXPECT_EQ(simtest::HeaderOf(done).irp_id, 77u);
  EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_SUCCESS);
  EXPECT_EQ(backend_.bus->Log("loop1").resets, 2);
}

// A shared device plugged again is detached at its arrival, before the share its rule asks for
// again comes: that request (the substitution, then a port cycle or a power reset) finds it
// done, leaves the port alone and answers once every interface is held for sharing. A reset
// from an open file other than the shared one would have the kernel give the interface back to
// its driver while the device still counted as shared; and in the test bed the arrival comes
// before the kernel made the interfaces and bound its driver.
TEST_P(HostShareTest, AReplugOfASharedDeviceKeepsItOffItsKernelDriver) {
  Start();
  backend_.PlugLoopbackOnHub("new1", "NW000003");
  const std::u16string id = IdOf("new1");
  Share(id);
  if (HasFatalFailure()) return;
  for (int plug = 1; plug <= 3; ++plug) {
    SCOPED_TRACE(::testing::Message() << "replug " << plug);
    backend_.Unplug("new1");
    ASSERT_TRUE(ScansUntilShared(id, false));
    backend_.PlugLoopbackOnHub("new1", "NW000003");
    ASSERT_TRUE(ScansUntilShared(id, true));
    // The share the rule asks for on the arrival; its answer is the device's state.
    ASSERT_EQ(AskShare(id, GetParam(), {2, 4}), ERROR_SUCCESS);
    ExpectSharedAsAnswered("new1", id, static_cast<uint8_t>(plug));
    if (HasFatalFailure()) return;
  }
}

// A share asked for a device already shared, whose interface a kernel driver took meanwhile (a
// reset from another program): the port is left alone and the interface taken back before the
// answer, which is then true; the shared handle goes on working.
TEST_P(HostShareTest, AShareOfASharedDeviceLeavesItsPortAloneAndTakesBackWhatItsDriverTook) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE h = ShareLoop1AndResetItElsewhere(&pipes);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(AskShare(IdOf("loop1"), GetParam(), {3}), ERROR_SUCCESS);
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "");
  EXPECT_EQ(backend_.bus->Log("loop1").resets, 1);  // the other program's alone
  ExpectBulkEcho(h, pipes, 0x6B);
  ExpectGivenBackAtStop("loop1", "usbtest");
}

INSTANTIATE_TEST_SUITE_P(Shares, HostShareTest,
                         ::testing::Values(ShareBy::kPortCycle, ShareBy::kPowerReset),
                         [](const ::testing::TestParamInfo<ShareBy>& param) {
                           return param.param == ShareBy::kPortCycle ? "PortCycle" : "PowerReset";
                         });

// The share a rule asks for on a replugged device while the arrival's own detach of it is
// still under way (held here at its log line): the request waits for that switch, then
// answers success with every interface held, and the port is never reset. Until the switch
// ends the device is not seen shared: no caller sees it half done.
TEST_F(HostTest, AShareAskedWhileTheArrivalsSwitchIsUnderWayWaitsForItsEnd) {
  SwitchHold hold("NW000005");
  Start();
  backend_.PlugLoopbackOnHub("new1", "NW000005");
  const std::u16string id = IdOf("new1");
  Share(id);
  if (HasFatalFailure()) return;
  backend_.Unplug("new1");
  ASSERT_TRUE(ScansUntilShared(id, false));
  hold.Arm();
  // Nothing here scans: the arrival comes from udev, and its switch runs on the backend's
  // own thread.
  backend_.PlugLoopbackOnHub("new1", "NW000005");
  ASSERT_TRUE(hold.WaitHeld()) << "the arrival's switch never got to its log line";
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  std::atomic<DWORD> cycled{ERROR_IO_PENDING};
  std::atomic<bool> answered{false};
  std::thread share([&] {
    cycled = Loader(IOCTL_ZQLOAD_CYCLE_PORT, id);
    answered = true;
    hold.Wake();
  });
  EXPECT_TRUE(hold.WaitForWaiter(answered))
      << "answered " << cycled.load() << " while the switch was under way";
  Scan();
  EXPECT_FALSE(HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED)) << "seen shared half done";
  hold.Open();
  share.join();
  EXPECT_EQ(cycled.load(), ERROR_SUCCESS);
  ExpectSharedAsAnswered("new1", id, 0x77);
}

// A shared device unplugged and plugged again in a way the scans do not see as a departure
// and an arrival is detached again for a handle of its own: one enumerated again between two
// scans (the events of its removal lost, or seen together with those of its arrival), whose
// node stays; one seen in its place while it was taken apart (its descriptors unreadable), so
// that its node departed with something still there.
TEST_F(HostTest, ASharedDevicePluggedAgainUnseenIsDetachedAgain) {
  Start();
  backend_.PlugLoopbackOnHub("new1", "NW000004");
  const std::u16string id = IdOf("new1");
  Share(id);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::function<void()> unplug;
  } cases[] = {
      {"between two scans", [&] { backend_.bus->Remove("new1", /*announce=*/false); }},
      {"unreadable while taken apart",
       [&] {
         backend_.bus->BlankDescriptors("new1");
         EXPECT_TRUE(ScansUntilShared(id, false));
         backend_.bus->Remove("new1");
         Scan();
       }},
  };
  uint8_t fill = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.unplug();
    backend_.PlugLoopbackOnHub("new1", "NW000004");
    EXPECT_TRUE(WaitFor([&] {
      Scan();
      return backend_.bus->Driver("new1", 0).empty() &&
             HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
    })) << "held by '" << backend_.bus->Driver("new1", 0) << "'";
    std::map<BYTE, ULONGLONG> pipes;
    HANDLE event = nullptr;
    HANDLE h = OpenAndConfigure("new1", &pipes, &event);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ExpectBulkEcho(h, pipes, ++fill);
  }
  ExpectGivenBackAtStop("new1", "usbtest");
}

// A reset of a shared device from another program (or one at a resume) has usbfs let go of
// its interfaces and the kernel probe its own driver on them. The next scan takes them back
// for the shared handle, which goes on working, and the stop gives them to the driver.
TEST_F(HostTest, ASharedDeviceResetByAnotherProgramIsTakenBackFromItsKernelDriver) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  // The kernel's driver has it until the next scan.
  HANDLE h = ShareLoop1AndResetItElsewhere(&pipes);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WaitFor([&] {
    Scan();
    return backend_.bus->Driver("loop1", 0).empty();
  }));
  ExpectBulkEcho(h, pipes, 0x5A);
  ExpectGivenBackAtStop("loop1", "usbtest");
}

// A device gone between the scan and the share: the loader says so, nothing is detached.
TEST_F(HostTest, ADeviceThatCannotBeOpenedIsNotDetached) {
  Start();
  std::u16string id = IdOf("loop1");
  Scan();
  backend_.bus->DropNode("loop1");
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, id), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(backend_.bus->Log("loop1").disconnects.empty());
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
  EXPECT_FALSE(HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
}

// Arrivals and removals reach the listeners from udev alone, every time: a lost uevent leaves
// the backend's view behind for good here, as nothing scans.
TEST_F(HostTest, UdevEventsAreNotifiedWithoutAScan) {
  Start();
  Listen(pal::GUID_DEVINTERFACE_USB_DEVICE);
  auto count = [&](DWORD event) {
    std::lock_guard<std::mutex> lock(noteMu_);
    int n = 0;
    for (auto& note : notes_) {
      if (note.first == event && note.second.find(u"NW000002") != std::u16string::npos) ++n;
    }
    return n;
  };
  for (int i = 1; i <= 10 && !HasFailure(); ++i) {
    backend_.PlugLoopbackOnHub("new1", "NW000002");
    EXPECT_TRUE(WaitFor([&] { return count(pal::DBT_DEVICEARRIVAL) == i; })) << "arrival " << i;
    backend_.Unplug("new1");
    EXPECT_TRUE(WaitFor([&] { return count(pal::DBT_DEVICEREMOVECOMPLETE) == i; })) << "removal " << i;
  }
  // The device plugged again at the same port is the same device, under the same path.
  std::lock_guard<std::mutex> lock(noteMu_);
  std::u16string path;
  for (auto& note : notes_) {
    if (note.second.find(u"NW000002") == std::u16string::npos) continue;
    if (path.empty()) path = note.second;
    EXPECT_TRUE(PalEqualNoCase(note.second, path)) << PalUtf16ToUtf8(note.second);
  }
}

// libusb calls a transfer back with the lock held that libusb_open takes. A device shared
// while another one's transfers keep completing must not leave the two waiting on each other.
TEST_F(HostTest, SharingOneDeviceWhileAnothersTransfersCompleteDoesNotHang) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0}, lost{0};
  std::thread traffic([&] {
    usbsim::Bytes payload(64, 0x5a);
    for (DWORD irp = 100; !stop; ++irp) {
      if (!Submit(h, simtest::BulkUrb(irp, pipes[0x01], 64, payload))) {
        ++lost;
        return;
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (Drain(h).empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
          ++lost;
          return;
        }
        WaitForSingleObject(event, 100);
      }
      ++completed;
    }
  });
  std::u16string disk = IdOf("disk1");
  for (int i = 0; i < 4 && !HasFatalFailure(); ++i) {
    Share(disk);
    Unshare(disk);
  }
  stop = true;
  traffic.join();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(completed, 0);
}

// ---- devices an administrator meets on real machines ----

// Lines the backend logs, for the cases that check what an administrator is told.
class LogLines {
 public:
  LogLines() {
    usbhost::SetLogSink([this](int, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(text);
    });
  }
  ~LogLines() { usbhost::SetLogSink(nullptr); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A device whose udev event never reached libusb (no udev daemon, or an event lost) is shared
// all the same: the backend opens the node its own scan found. Here libusb starts while the
// fake tree is out of its sight, so it hears of none of the devices.
TEST_F(HostTest, ADeviceLibusbNeverHeardOfIsShared) {
  LogLines log;
  backend_.recordPath = PalServiceDataDir() + "/usbhost-detached";
  usbhost::HostOptions options;
  options.recordPath = backend_.recordPath;
  std::string why;
  backend_.bus->Disable();
  backend_.host = usbhost::HostBackend::Create(options, &why);
  backend_.bus->Enable();
  ASSERT_TRUE(backend_.host) << why;
  ASSERT_EQ(backend_.host->Install(), ERROR_SUCCESS);
  Attach(&backend_);
  EXPECT_TRUE(log.Has("usbhost: libusb 1.0."));
  std::u16string id = IdOf("loop1");
  Share(id);
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "");
  EXPECT_EQ(backend_.bus->Log("loop1").claims, std::vector<int>{0});
  EXPECT_FALSE(log.Has("cannot open device"));
}

// A rule with the power-reset option: the port is reset (no port power switching here) and
// the driver switch asked for takes effect, both ways.
TEST_F(HostTest, APowerResetAppliesTheDriverSwitchAskedFor) {
  Start();
  std::u16string id = IdOf("loop1");
  Scan();
  HANDLE hcd = Open(u"\\\\.\\HCD0");
  HANDLE root = Open(u"\\\\.\\" + RootHubName(hcd));
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  auto powerCycle = [&] {
    HANDLE loader = Open(u"\\\\.\\zqusbload2");
    ZQ_POWER_RECORD r{pal::HandleLow32(root), 3, 1};
    DWORD got = 0;
    return DeviceIoControl(loader, IOCTL_ZQLOAD_RESET_POWER, &r, sizeof r, nullptr, 0, &got,
                           nullptr) != 0;
  };
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  ASSERT_TRUE(powerCycle());
  EXPECT_TRUE(ScansUntilShared(id, true));
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "");
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_RESTORE_DRIVER, id), ERROR_SUCCESS);
  ASSERT_TRUE(powerCycle());
  EXPECT_TRUE(WaitFor([&] {
    Scan();
    return HasInterface(id, pal::GUID_DEVINTERFACE_USB_DEVICE);
  }));
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
  EXPECT_EQ(backend_.bus->Log("loop1").resets, 2);
}

// The kernel probes its drivers on a new configuration's interfaces: they are detached before
// they are claimed and recorded, and unsharing brings back the configuration the device had
// before, with its kernel driver.
TEST_F(HostTest, AConfigurationChangeKeepsItsInterfacesAndUnshareRestoresTheOldOne) {
  usbsim::ModelOptions two;
  two.serial = "TC000001";
  backend_.bus->AddDevice("two1", usbsim::MakeTwoConfigDevice(two), "1-2", 2, {{0, "usbtest"}},
                          "TC000001");
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("two1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const usbsim::Bytes second = backend_.Model("two1")->Configurations()[1];
  usbsim::Bytes done = Run(h, simtest::SelectConfigurationUrb(2, second, {{0, 1}}));
  ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(backend_.bus->Probes("two1"), std::vector<int>{0});
  UsbfsLog log = backend_.bus->Log("two1");
  EXPECT_EQ(log.disconnects, (std::vector<int>{0, 0}));
  EXPECT_EQ(log.claims, (std::vector<int>{0, 0}));
  EXPECT_EQ(backend_.bus->Driver("two1", 0), "");
  EXPECT_NE(ReadRecord().find(backend_.bus->Syspath("two1")), std::string::npos);
  // The new configuration's interrupt endpoint answers.
  pipes = simtest::PipesOf(done);
  ASSERT_TRUE(pipes.count(0x83));
  Unshare(IdOf("two1"));
  EXPECT_EQ(backend_.bus->Probes("two1"), (std::vector<int>{0, 0}));  // configuration 1 again
  EXPECT_EQ(backend_.bus->Driver("two1", 0), "usbtest");
  EXPECT_FALSE(backend_.bus->Log("two1").connects.empty());
  EXPECT_EQ(ReadRecord(), "");
}

// Control transfers carry up to 65535 bytes; libusb takes a page at most.
TEST_F(HostTest, AControlReadOverAPageReachesTheDevice) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (WORD length : {WORD{4096}, WORD{4100}, WORD{65535}}) {
    SCOPED_TRACE(length);
    usbsim::Bytes done = Run(h, simtest::ControlUrb(length, 0xC0, 0x06, 0, 0, length));
    ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    usbsim::Bytes data = simtest::DataOf(done);
    ASSERT_EQ(data.size(), length);
    EXPECT_EQ(simtest::TransferLengthOf(done), length);
    EXPECT_EQ(data[4099 % length], static_cast<uint8_t>(4099 % length));
  }
  EXPECT_EQ(backend_.bus->Log("loop1").largestControl, 65535);
}

// A control request over a page to an interface or an endpoint goes on the open file that
// holds the interface claims: usbfs checks them per open file, and another file's request
// would find the interface claimed by someone else ("busy"). The device answers it or stalls.
TEST_F(HostTest, AControlRequestOverAPageToAnInterfaceOrEndpointReachesTheDevice) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    BYTE requestType;
    WORD index;
    WORD length;
  } cases[] = {{0x81, 0, 4100},    {0xA1, 0, 4100},  {0x21, 0, 4100},
               {0x82, 0x81, 4100}, {0x81, 0, 65535}, {0x81, 0, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.requestType) << " " << c.index << " "
                                    << std::dec << c.length);
    usbsim::Bytes out;
    if (!(c.requestType & 0x80)) out.assign(c.length, 0x5A);
    usbsim::Bytes done =
        Run(h, simtest::ControlUrb(c.length, c.requestType, 0x06, 0x2200, c.index, c.length, out));
    const ULONG status = simtest::UrbStatusOf(done);
    EXPECT_TRUE(status == USBD_STATUS_SUCCESS || status == USBD_STATUS_STALL_PID)
        << std::hex << status;
  }
  EXPECT_EQ(backend_.bus->Log("loop1").largestControl, 65535);
}

// A bulk IN waits for data; an abort of its pipe answers after it, not before.
TEST_F(HostTest, AbortPipeAnswersAfterTheTransfersItCancelled) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(10, pipes[0x81], 512)));
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(11, pipes[0x81], 512)));
  usbsim::Bytes abort = simtest::Container(12, URB_FUNCTION_ABORT_PIPE, 40);
  simtest::Set<ULONGLONG>(&abort, 24 + 24, pipes[0x81]);
  ASSERT_TRUE(Submit(h, abort));
  std::vector<DWORD> order;
  for (int i = 0; i < 3 && !HasFailure(); ++i) {
    usbsim::Bytes c = WaitCompletion(h, event);
    order.push_back(simtest::HeaderOf(c).irp_id);
    if (order.back() != 12)
      EXPECT_EQ(simtest::UrbStatusOf(c), USBD_STATUS_CANCELED);
    else
      EXPECT_EQ(simtest::UrbStatusOf(c), USBD_STATUS_SUCCESS);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 12u);
}

// A vendor device with a bulk and an interrupt pipe pair, each IN giving back what its OUT
// took, packet for packet; it keeps the length of every OUT packet it was sent.
class PacketEcho : public usbsim::UsbDeviceModel {
 public:
  explicit PacketEcho(const std::string& serial) {
    usbsim::ModelOptions o;
    o.serial = serial;
    o.pid = 0x0e60;
    SetOwnIdentity(o, 0x0e60, 0xFF, 64, 0x0200, "Packet Echo");
    usbsim::Bytes c = usbsim::ConfigHeader(1, 1, 0, 0x80, 50);
    usbsim::Append(&c, usbsim::InterfaceDescriptor(0, 0, 4, 0xFF, 0, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x01, 2, 512, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x81, 2, 512, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x02, 3, 64, 1));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x82, 3, 64, 1));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "packet-echo"; }
  // Lengths of the OUT packets the endpoint took, in order (under the bus's model lock).
  std::vector<size_t> Sent(BYTE ep) const {
    auto it = sent_.find(ep);
    return it == sent_.end() ? std::vector<size_t>{} : it->second;
  }

 protected:
  usbsim::Xfer DoTransfer(BYTE ep, usbsim::Bytes* data, DWORD length) override {
    std::deque<usbsim::Bytes>& queue = queues_[ep & 0x7F];
    if (!(ep & 0x80)) {
      sent_[ep].push_back(data->size());
      queue.push_back(std::move(*data));
      data->clear();
      return usbsim::Xfer::kDone;
    }
    if (queue.empty()) return usbsim::Xfer::kPending;
    *data = std::move(queue.front());
    queue.pop_front();
    if (data->size() > length) data->resize(length);
    return usbsim::Xfer::kDone;
  }

 private:
  std::map<BYTE, std::deque<usbsim::Bytes>> queues_;
  std::map<BYTE, std::vector<size_t>> sent_;
};

// A zero-length OUT (what ends a transfer whose length is a multiple of the packet size) is
// a transfer like any other: it reaches the device as a zero-length packet, is answered, and
// the pipe echoes data after it, on a bulk and on an interrupt pipe.
TEST_F(HostTest, AZeroLengthOutReachesTheDeviceIsAnsweredAndThePipeStillEchoes) {
  auto echo = std::make_shared<PacketEcho>("PE000001");
  backend_.bus->AddDevice("echo1", echo, "1-2", 2, {{0, "usbtest"}}, "PE000001");
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("echo1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    BYTE out, in;
  } cases[] = {{"bulk", 0x01, 0x81}, {"interrupt", 0x02, 0x82}};
  DWORD irp = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(pipes[c.out], 0u);
    usbsim::Bytes done = Run(h, simtest::BulkUrb(irp++, pipes[c.out], 0));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_SUCCESS);
    EXPECT_EQ(simtest::TransferLengthOf(done), 0u);
    EXPECT_TRUE(simtest::DataOf(done).empty());
    // The device got it as a packet of its own: the read after it gives it back empty.
    done = Run(h, simtest::BulkUrb(irp++, pipes[c.in], 64));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    EXPECT_TRUE(simtest::DataOf(done).empty());

    const usbsim::Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    done =
        Run(h, simtest::BulkUrb(irp++, pipes[c.out], static_cast<ULONG>(payload.size()), payload));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    EXPECT_EQ(simtest::TransferLengthOf(done), payload.size());
    done = Run(h, simtest::BulkUrb(irp++, pipes[c.in], 64));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    EXPECT_EQ(simtest::DataOf(done), payload);
    std::vector<size_t> sent;
    backend_.bus->WithModels([&] { sent = echo->Sent(c.out); });
    EXPECT_EQ(sent, (std::vector<size_t>{0, payload.size()}));
  }
}

// usbfs has one memory budget for every device; a request over it can never run. The client
// is told "insufficient resources", the log names the module parameter to raise.
TEST_F(HostTest, ATransferOverTheUsbfsBudgetFailsAndTheLogSaysWhatToRaise) {
  backend_.bus->SetModuleParameter("usbcore", "usbfs_memory_mb", "1");
  LogLines log;
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  usbsim::Bytes done = Run(h, simtest::BulkUrb(20, pipes[0x82], 2u << 20));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(simtest::DataOf(done).empty());
  EXPECT_TRUE(log.Has("usbfs_memory_mb"));
  done = Run(h, simtest::BulkUrb(21, pipes[0x82], 512u << 10));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(simtest::DataOf(done).size(), 512u << 10);
}

// Sharing one device takes long (here its log line is slow to write, in the middle of the
// driver switch); another shared device's completions keep coming all the while, and the stop
// waits for the switch and gives both devices back.
TEST_F(HostTest, ASlowDriverSwitchHoldsUpNoOtherDeviceAndTheStopWaitsForIt) {
  SwitchHold hold("MS000001");
  hold.Arm();
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::u16string disk = IdOf("disk1");
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, disk), ERROR_SUCCESS);
  std::atomic<DWORD> cycled{ERROR_IO_PENDING};
  std::thread share([&] { cycled = Loader(IOCTL_ZQLOAD_CYCLE_PORT, disk); });
  if (!hold.WaitHeld()) {
    hold.Open();
    share.join();
    FAIL() << "the driver switch never got to its log line";
  }
  // loop1 keeps working while disk1's switch is held.
  usbsim::Bytes payload(64, 0x42);
  usbsim::Bytes done = Run(h, simtest::BulkUrb(30, pipes[0x01], 64, payload));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  done = Run(h, simtest::BulkUrb(31, pipes[0x81], 64));
  EXPECT_EQ(simtest::DataOf(done), payload);
  std::thread stop([&] { backend_.host->Uninstall(); });
  hold.Open();
  share.join();
  stop.join();
  EXPECT_EQ(cycled.load(), ERROR_SUCCESS);
  EXPECT_EQ(backend_.bus->Log("disk1").connects, std::vector<int>{0});
  EXPECT_EQ(backend_.bus->Driver("disk1", 0), "usb-storage");
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
  EXPECT_EQ(ReadRecord(), "");
}

// A device whose give-back hangs in usbfs (the release of its interface is never answered)
// holds up neither the stop nor the other devices: the stop returns within its time with the
// other device's driver back, and the hung one gets its driver once its call returns.
TEST_F(HostTest, AHungUsbfsCallHoldsUpNeitherTheStopNorTheOtherDevices) {
  backend_.stopTimeout = std::chrono::milliseconds(1000);
  Start();
  Share(IdOf("loop1"));
  Share(IdOf("disk1"));
  ASSERT_TRUE(backend_.DriversDetached("loop1"));
  ASSERT_TRUE(backend_.DriversDetached("disk1"));
  backend_.bus->HoldNext("loop1", USBDEVFS_RELEASEINTERFACE);
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stop([&] {
    backend_.host->Uninstall();
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
  });
  EXPECT_TRUE(backend_.bus->WaitHeld("loop1", std::chrono::seconds(60)));
  {
    // The held call is answered only after the stop returned (or the stop is given up on).
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; }))
        << "the stop waited for the hung call";
    if (stopped) {
      EXPECT_EQ(backend_.bus->Driver("disk1", 0), "usb-storage");
      EXPECT_EQ(backend_.bus->Driver("loop1", 0), "");
    }
  }
  backend_.bus->ReleaseHeld("loop1");
  stop.join();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return backend_.bus->Driver("loop1", 0) == "usbtest"; },
                                std::chrono::seconds(60)));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ReadRecord().empty(); }, std::chrono::seconds(60)))
      << ReadRecord();
}

// A transfer that completes later is offered to the completion event's consumer on the
// backend's event thread, with none of the backend's locks held: the consumer collects it
// there, and the event stays clear. A consumer that declines leaves the event set.
TEST_F(HostTest, ALaterCompletionIsOfferedToTheEventsConsumerOnTheEventThread) {
  Start();
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Consumer : pal::IEventConsumer {
    explicit Consumer(HANDLE device) : h(device) {}
    bool Consume() override {
      thread = GetCurrentThreadId();
      if (!take) {
        ++declined;
        return false;
      }
      // Collects on the offering thread: the backend's object lock must be free here.
      collected += static_cast<int>(ContractTest::Drain(h).size());
      return true;
    }
    HANDLE h;
    std::atomic<bool> take{true};
    std::atomic<int> declined{0};
    std::atomic<DWORD> thread{0};
    std::atomic<int> collected{0};
  };
  auto consumer = std::make_shared<Consumer>(h);
  ASSERT_EQ(pal::SetEventConsumer(event, consumer), ERROR_SUCCESS);
  ResetEvent(event);
  // IN first: it waits for the OUT's data, so it completes on the event thread.
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(20, pipes[0x81], 64)));
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(21, pipes[0x01], 64, usbsim::Bytes(64, 0x33))));
  ASSERT_TRUE(
      kvtest::WaitUntil([&] { return consumer->collected.load() >= 2; }, std::chrono::seconds(60)));
  EXPECT_NE(consumer->thread.load(), GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  consumer->take = false;
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(22, pipes[0x81], 64)));
  ASSERT_TRUE(Submit(h, simtest::BulkUrb(23, pipes[0x01], 64, usbsim::Bytes(64, 0x44))));
  ASSERT_EQ(WaitForSingleObject(event, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GT(consumer->declined.load(), 0);
  pal::SetEventConsumer(event, nullptr);
  std::vector<DWORD> rest;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        for (Bytes& b : Drain(h)) rest.push_back(simtest::HeaderOf(b).irp_id);
        return rest.size() >= 2;
      },
      std::chrono::seconds(60)));
}

}  // namespace
}  // namespace usbtest
