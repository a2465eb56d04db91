// The system backend's own cases over umockdev: which kernel drivers it detaches and gives
// back, the record that survives a crash, hubs left alone, devices it refuses or cannot open,
// and udev events that arrive between scans.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/paths.h"
#include "pal/usbhost/tests/backends.h"
#include "pal/usbhost/tests/contract_support.h"

namespace usbtest {
namespace {

// SetUp builds the simulated bus but does not start the backend. Each test calls Start itself, so
// it can first add a device, make a claim fail or write a record, and have the backend meet that
// state on its first look.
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
    // The handles are closed while the backend that serves them still exists.
    CloseAll();
    backend_.host.reset();
  }
  std::string ReadRecord() {
    std::ifstream f(backend_.recordPath);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Finds the node of one interface of a composite device: its parent must be the device's node
  // and its id must contain the interface number in two hex digits, "&MI_01\" for interface 1.
  // Returns an empty string when there is none.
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
  HostBackendUnderTest backend_;
};

TEST_F(HostTest, OneInterfaceOfACompositeDeviceIsDetachedAloneAndComesBackAtStop) {
  Start();
  Scan();
  std::u16string id = InterfaceId("combo1", 1);
  ASSERT_FALSE(id.empty());
  // An interface is substituted on its own; the port cycled is its device's.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdOf("combo1")), ERROR_SUCCESS);
  // Scans repeatedly, because a cycled device is away for one scan and its shared interface shows
  // up only after that.
  ASSERT_TRUE(WaitFor([&] {
    Scan();
    return HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
  }));
  UsbfsLog log = backend_.bus->Log("combo1");
  EXPECT_EQ(log.disconnects, std::vector<int>{1});
  EXPECT_EQ(log.claims, std::vector<int>{1});
  EXPECT_EQ(backend_.bus->Driver("combo1", 0), "usbhid");  // its other interface kept its driver
  EXPECT_NE(ReadRecord().find(backend_.bus->Syspath("combo1")), std::string::npos);
  backend_.host->Uninstall();
  // log is a copy, so it is read again to see what Uninstall did.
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
    // The inner block closes the file, and so flushes it, before Start reads it. The second line
    // names a device that is not on the bus; it must be passed over without stopping recovery.
    std::ofstream f(backend_.recordPath);
    // loop1 is the fifth device added on bus 1 (addresses from 2): address 6.
    f << syspath << " 1 6 0\n" << "/sys/devices/gone 1 99 0\n";
  }
  Start();
  UsbfsLog log = backend_.bus->Log("loop1");
  EXPECT_EQ(log.connects, std::vector<int>{0});
  // Nothing is shared in this run, so the rewritten record is empty.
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
    // Nodes without a hub interface are skipped; what is left are the hubs, root hubs included.
    if (hub.empty()) continue;
    SCOPED_TRACE(PalUtf16ToUtf8(p.instanceId));
    // The request itself is refused, so no later port cycle can find a binding to apply.
    EXPECT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, p.instanceId), ERROR_NOT_SUPPORTED);
  }
  EXPECT_TRUE(backend_.bus->Log("hub1").disconnects.empty());
}

TEST_F(HostTest, ADeviceWithBadDescriptorsIsRefusedAndNothingElseTouched) {
  // The first byte promises 18 bytes, but only 10 are there.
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
  // Goes down from the host controller: its root hub, the hub on root port 2, then port 2 of that
  // hub, in line with the "1-2" and 2 given to AddDevice.
  HANDLE root = Open(u"\\\\.\\" + RootHubName(hcd));
  HANDLE hub = Open(u"\\\\.\\" + ChildHubName(root, 2));
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  USB_NODE_CONNECTION_INFORMATION_EX info{};
  ASSERT_TRUE(ConnectionInfo(hub, 2, &info));
  // The unary plus hands EXPECT_EQ a value instead of a reference to the field.
  EXPECT_EQ(+info.ConnectionStatus, DeviceFailedEnumeration);
}

TEST_F(HostTest, ADeviceThatCannotBeClaimedIsNotSharedAndKeepsItsDriver) {
  backend_.bus->FailClaim("loop1", EBUSY);
  Start();
  std::u16string id = IdOf("loop1");
  Scan();
  // This succeeds because it only stores the wish. The claim is tried during the port cycle, where
  // EBUSY comes back as ERROR_BUSY.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, id), ERROR_BUSY);
  // The cycled device is away for one scan, so the second one shows it again.
  Scan();
  Scan();
  EXPECT_FALSE(HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
  EXPECT_EQ(backend_.bus->Driver("loop1", 0), "usbtest");
  // The driver had already been detached when the claim failed, and one re-attachment of interface
  // 0 shows that it was given back.
  EXPECT_EQ(backend_.bus->Log("loop1").connects, std::vector<int>{0});
  EXPECT_EQ(ReadRecord(), "");
}

TEST_F(HostTest, UdevEventsAreNotifiedWithoutAScan) {
  Start();
  Listen(pal::GUID_DEVINTERFACE_USB_DEVICE);
  backend_.PlugLoopbackOnHub("new1", "NW000002");
  std::u16string path;
  // Unlike the other waits, this one does not call Scan, so the arrival has to come from the udev
  // event alone.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(noteMu_);
    for (auto& n : notes_) {
      if (n.first == pal::DBT_DEVICEARRIVAL && n.second.find(u"NW000002") != std::u16string::npos) {
        // Kept so that the removal below is matched against the same path.
        path = n.second;
        return true;
      }
    }
    return false;
  }));
  backend_.Unplug("new1");
  EXPECT_TRUE(WaitForNote(pal::DBT_DEVICEREMOVECOMPLETE, path, /*scan=*/false));
}

}  // namespace
}  // namespace usbtest
