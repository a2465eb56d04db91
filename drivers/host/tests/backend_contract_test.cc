// One contract, two USB backends: the simulated world and the system backend (over umockdev)
// answer the same enumeration, hub, notification, loader, URB, cancel and removal cases
// through the platform interfaces alone.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pal/registry.h"
#include "drivers/host/tests/backends.h"
#include "drivers/host/tests/contract_support.h"
#include "drivers/sim/model_audio.h"
#include "drivers/urb_dispatch.h"

namespace usbtest {
namespace {

// Runs each contract case once per backend type B. ContractTest supplies the helpers that open
// handles, scan and exchange containers. This layer owns the backend and adds a route that calls
// the URB operations without going through a handle's submit path. Because the base depends on B,
// test bodies must reach inherited members through this->.
template <class B>
class BackendContractTest : public ContractTest {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<B>();
    std::string why;
    // A backend that cannot start skips the case instead of failing it. The macro returns from
    // SetUp, so Attach is not reached and the test body does not run, but googletest still calls
    // TearDown. TearDown therefore has to cope with a backend that was created but never attached.
    if (!backend_->Start(&why)) GTEST_SKIP() << why;
    Attach(backend_.get());
  }
  void TearDown() override {
    // Handles are closed while the backend they were opened against still exists, so this must
    // stay ahead of the reset.
    CloseAll();
    backend_.reset();
  }

  // A request as the front end hands it over: the fields every operation reads.
  static drivers::UsbUrb UrbOf(Bytes* c, BYTE endpoint = 0) {
    drivers::UsbUrb urb;
    urb.container = c;
    // A request needs the 24-byte container header plus at least 8 bytes of URB before its length
    // and function can be read. The 24-byte port reset container stops here with only the
    // container pointer set.
    if (c->size() < 24 + 8) return urb;  // a port reset: no URB
    urb.urbLength = simtest::Get<USHORT>(*c, 24);
    urb.function = simtest::Get<USHORT>(*c, 26);
    urb.row = drivers::FindUrbFunction(urb.function);
    // The transfer length occupies URB bytes 36 to 39, so it is read only when the URB declares at
    // least 40 bytes. Shorter URBs keep the default.
    if (urb.urbLength >= 40) urb.transferLength = simtest::Get<ULONG>(*c, 24 + 36);
    // The caller names the endpoint; the pipe handle inside the URB is not looked up here. Tests
    // must pass the address that matches the pipe they put in the request, such as 0x81 with
    // pipes[0x81]. The default 0 is the control endpoint.
    urb.endpoint = endpoint;
    urb.endpointValid = true;
    return urb;
  }
  using Operation =
      std::function<drivers::UrbOutcome(const drivers::UsbUrbOperations&, drivers::UsbUrb&)>;
  // Runs one operation of the shared device's table on a request and gives its completion:
  // in place when the operation completed it, else from the device's completion queue.
  Bytes RunOperation(const std::string& name, HANDLE h, Bytes c, BYTE endpoint,
                     const Operation& op) {
    // The URB points at c, this function's own copy, so an operation that completes in place
    // leaves its result there. The copy lives until return and so covers the wait for a pending
    // completion as well.
    drivers::UsbUrb urb = UrbOf(&c, endpoint);
    drivers::UrbOutcome outcome = drivers::UrbOutcome::kPending;
    // EXPECT is used because ASSERT macros cannot be used in a function that returns a value. If
    // the callback never runs, the outcome stays kPending and the function goes on to wait for a
    // completion.
    EXPECT_TRUE(backend_->WithUrbOperations(
        name, IdOf(name), [&](const drivers::UsbUrbOperations& ops) { outcome = op(ops, urb); }));
    return outcome == drivers::UrbOutcome::kComplete ? c : WaitCompletion(h, event_);
  }
  static drivers::UrbOutcome Control(const drivers::UsbUrbOperations& ops, drivers::UsbUrb& urb) {
    // The setup packet sits 128 bytes into the URB, behind the 24-byte header. The container must
    // reach at least byte 157, the last one read below.
    const uint8_t* setup = urb.container->data() + 24 + 128;
    urb.setup.bmRequestType = setup[0];
    urb.setup.bRequest = setup[1];
    // USB sends setup words low byte first: bytes 0x34, 0x12 give 0x1234. The length word of the
    // packet is not copied; UrbOf has already taken the transfer length from the URB.
    urb.setup.wValue = static_cast<WORD>(setup[2] | setup[3] << 8);
    urb.setup.wIndex = static_cast<WORD>(setup[4] | setup[5] << 8);
    return ops.submitControl(urb);
  }
  // Serves both bulk directions, since the direction is carried by the endpoint address given to
  // RunOperation.
  static drivers::UrbOutcome Bulk(const drivers::UsbUrbOperations& ops, drivers::UsbUrb& urb) {
    return ops.submitBulkOrInterrupt(urb);
  }

  // Owned here and created anew for each case; Attach receives only the raw pointer, so the base
  // must not use it after TearDown.
  std::unique_ptr<Backend> backend_;
};

using Backends = ::testing::Types<SimBackend, HostBackendUnderTest>;
// Googletest asks this class for the suffix of each typed suite, so results read "Simulated" or
// "System" instead of 0 and 1. Any type other than SimBackend would be labelled "System".
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimBackend> ? "Simulated" : "System";
  }
};
TYPED_TEST_SUITE(BackendContractTest, Backends, BackendNames);

// Looks nodes up by instance id, then follows parent links upwards from the disk to the hub and on
// to the root hub. The expected port numbers describe the one topology that both backends must
// present.
TYPED_TEST(BackendContractTest, EnumeratesHubsDevicesAndInterfacesOfCompositeDevices) {
  std::vector<pal::DEVINST> nodes = this->Scan();
  pal::DeviceNodeProperties disk, hub, loop, combo;
  ASSERT_TRUE(this->Node(this->IdOf("disk1"), &disk));
  ASSERT_TRUE(this->Node(this->IdOf("loop1"), &loop));
  ASSERT_TRUE(this->Node(this->IdOf("combo1"), &combo));
  EXPECT_TRUE(std::find(nodes.begin(), nodes.end(), disk.devInst) != nodes.end());
  EXPECT_TRUE(disk.present);
  EXPECT_FALSE(disk.pdoName.empty());
  // The storage device hangs on port 1 of the hub, which hangs on port 2 of the root hub.
  EXPECT_TRUE(disk.hasAddress);
  EXPECT_EQ(disk.address, 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // hub number after the prefix is left open because it may differ between backends.
  EXPECT_EQ(disk.locationInfo.rfind(u"Port_#0001.Hub_#", 0), 0u) << PalUtf16ToUtf8(disk.locationInfo);
  ASSERT_EQ(this->setup_->GetNodeProperties(disk.parent, &hub), ERROR_SUCCESS);
  EXPECT_EQ(hub.address, 2u);
  std::vector<std::u16string> hubPaths;
  ASSERT_EQ(this->setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, hub.instanceId, true, &hubPaths),
            ERROR_SUCCESS);
  EXPECT_EQ(hubPaths.size(), 1u);
  pal::DeviceNodeProperties root;
  ASSERT_EQ(this->setup_->GetNodeProperties(hub.parent, &root), ERROR_SUCCESS);
  EXPECT_EQ(loop.parent, root.devInst);
  EXPECT_EQ(loop.address, 3u);
  // Hardware ids, most specific first.
  const USB_DEVICE_DESCRIPTOR& dd = this->backend_->Model("disk1")->DeviceDescriptor();
  char rev[64];
  // The ids are padded to four upper-case hex digits, so a vendor id of 0x46D would appear as
  // 046D.
  std::snprintf(rev, sizeof rev, "USB\\VID_%04X&PID_%04X&REV_%04X", dd.idVendor, dd.idProduct, dd.bcdDevice);
  ASSERT_FALSE(disk.hardwareIds.empty());
  EXPECT_EQ(disk.hardwareIds[0], PalUtf8ToUtf16(rev));
  ASSERT_FALSE(disk.compatibleIds.empty());
  // Class 08, subclass 06, protocol 50 is mass storage with the SCSI command set over bulk-only
  // transport.
  EXPECT_EQ(disk.compatibleIds[0], u"USB\\Class_08&SubClass_06&Prot_50");
  // The composite device has a node per interface below it.
  int interfaces = 0;
  for (pal::DEVINST d : nodes) {
    pal::DeviceNodeProperties p;
    ASSERT_EQ(this->setup_->GetNodeProperties(d, &p), ERROR_SUCCESS);
    if (p.parent != combo.devInst) continue;
    ++interfaces;
    // The counter has already been raised, so the first child found must be MI_00 and the next
    // MI_01. The scan therefore has to list the interface nodes in interface order, not merely
    // contain both.
    EXPECT_NE(p.instanceId.find(interfaces == 1 ? u"&MI_00\\" : u"&MI_01\\"), std::u16string::npos);
  }
  EXPECT_EQ(interfaces, 2);
  // Device interfaces in the "\\.\" form the device namespace opens.
  std::vector<std::u16string> paths;
  ASSERT_EQ(this->setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, this->IdOf("loop1"), true, &paths),
            ERROR_SUCCESS);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].rfind(u"\\\\.\\", 0), 0u);
  // An unknown instance must be reported as an error, not as success with an empty list.
  EXPECT_EQ(this->setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, u"USB\\VID_0000&PID_0000\\NONE",
                                        true, &paths),
            ERROR_NOT_FOUND);
}

// Each handle comes from a name given by the level above: controller, root hub, then the external
// hub. A failure early in the chain would make the later checks meaningless, hence the ASSERTs on
// names and handles.
TYPED_TEST(BackendContractTest, HubsAnswerForTheirPortsFromTheHostControllerDown) {
  this->Scan();
  HANDLE hcd = this->Open(u"\\\\.\\HCD0");
  ASSERT_NE(hcd, INVALID_HANDLE_VALUE);
  std::u16string rootName = this->RootHubName(hcd);
  ASSERT_FALSE(rootName.empty());
  HANDLE root = this->Open(u"\\\\.\\" + rootName);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  EXPECT_EQ(this->PortCount(root), 4);
  USB_NODE_CONNECTION_INFORMATION_EX info{};
  ASSERT_TRUE(this->ConnectionInfo(root, 3, &info));
  // The unary plus makes a temporary copy of the value. Googletest takes its arguments by
  // reference, which cannot bind to fields of a packed structure.
  EXPECT_EQ(+info.ConnectionStatus, DeviceConnected);
  EXPECT_EQ(+info.DeviceDescriptor.idVendor, this->backend_->Model("loop1")->DeviceDescriptor().idVendor);
  EXPECT_EQ(+info.Speed, UsbHighSpeed);
  ASSERT_TRUE(this->ConnectionInfo(root, 4, &info));
  EXPECT_EQ(+info.Speed, UsbFullSpeed);
  ASSERT_TRUE(this->ConnectionInfo(root, 2, &info));
  EXPECT_TRUE(+info.DeviceIsHub);
  std::u16string hubName = this->ChildHubName(root, 2);
  ASSERT_FALSE(hubName.empty());
  HANDLE hub = this->Open(u"\\\\.\\" + hubName);
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  // An empty port still answers the query successfully; only the connection status says that
  // nothing is attached.
  ASSERT_TRUE(this->ConnectionInfo(hub, 2, &info));
  EXPECT_EQ(+info.ConnectionStatus, NoDeviceConnected);
  // The configuration descriptor of the storage device, through its hub port.
  usbsim::Bytes config;
  // Asks for up to 255 bytes, more than the descriptor set needs, and expects exactly the model's
  // bytes back without padding.
  ASSERT_TRUE(this->DescriptorFromPort(hub, 1, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255, &config));
  EXPECT_EQ(config, this->backend_->Model("disk1")->Configurations()[0]);
}

TYPED_TEST(BackendContractTest, ArrivalsAndRemovalsAreNotified) {
  this->Scan();
  // Listening has to start before the unplug, or the removal could pass unnoticed. The interface
  // path is also fetched while the device is still there, to compare with the note afterwards.
  this->Listen(pal::GUID_DEVINTERFACE_USB_DEVICE);
  std::vector<std::u16string> paths;
  ASSERT_EQ(this->setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, this->IdOf("loop1"), true, &paths),
            ERROR_SUCCESS);
  ASSERT_EQ(paths.size(), 1u);
  this->backend_->Unplug("loop1");
  EXPECT_TRUE(this->WaitForNote(pal::DBT_DEVICEREMOVECOMPLETE, paths[0]));
  pal::DeviceNodeProperties loop;
  ASSERT_TRUE(this->Node(this->IdOf("loop1"), &loop));
  EXPECT_FALSE(loop.present);  // listed, not present, as a phantom node
  this->backend_->PlugLoopbackOnHub("new1", "NW000001");
  std::u16string id = this->IdOfSerial("new1", "NW000001");
  // Arrival takes time, so the interface list is polled. The size check inside the condition also
  // makes paths[0] valid for the line that follows.
  ASSERT_TRUE(this->WaitFor([&] {
    return this->setup_->GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, id, true, &paths) == ERROR_SUCCESS &&
           paths.size() == 1;
  }));
  EXPECT_TRUE(this->WaitForNote(pal::DBT_DEVICEARRIVAL, paths[0]));
}

// The loader's mark in the registry, where the plug manager of the original system reads it.
bool RegistryMarkSet(const std::u16string& id) {
  // Reads the mark through the registry API, as a second view beside GetDeviceRegistryDword: both
  // must agree on the same device. A missing key or value counts as not set.
  HKEY key = nullptr;
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Enum\\" + id;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0, size = sizeof value, type = 0;
  // Only a stored value of exactly 1 counts. Data longer than four bytes makes the query fail and
  // so also gives false. The result is kept in a variable so the key is closed on either outcome.
  const bool set = RegQueryValueExW(key, u"ZqSubst", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                   value == 1;
  RegCloseKey(key);
  return set;
}

TYPED_TEST(BackendContractTest, SubstitutionTakesTheDeviceAndRestoreGivesItBack) {
  std::u16string id = this->IdOf("loop1");
  this->Scan();
  // Establishes the starting state; without it, the detached check after Share would not prove
  // that sharing caused the change.
  ASSERT_FALSE(this->backend_->DriversDetached("loop1"));
  this->Share(id);
  EXPECT_TRUE(this->backend_->DriversDetached("loop1"));
  DWORD mark = 0;
  EXPECT_EQ(this->setup_->GetDeviceRegistryDword(id, u"ZqSubst", &mark), ERROR_SUCCESS);
  EXPECT_EQ(mark, 1u);
  EXPECT_TRUE(RegistryMarkSet(id));
  pal::DeviceNodeProperties p;
  ASSERT_TRUE(this->Node(id, &p));
  EXPECT_EQ(p.service, u"zqusbshr");
  this->Unshare(id);
  EXPECT_FALSE(this->backend_->DriversDetached("loop1"));
  // Restoring must delete the value, not write 0, so the expected answer is "not found".
  EXPECT_EQ(this->setup_->GetDeviceRegistryDword(id, u"ZqSubst", &mark), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RegistryMarkSet(id));
  // The other devices were never touched.
  EXPECT_FALSE(this->backend_->DriversDetached("disk1"));
  EXPECT_FALSE(this->backend_->DriversDetached("kbd1"));
}

// Sends complete containers through the shared handle, so request parsing, pipe lookup and
// completion are exercised together with the transfer. The operations test further down repeats
// much of this without the handle's submit path.
TYPED_TEST(BackendContractTest, ControlAndBulkUrbsReachTheDevice) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A descriptor read from the device.
  usbsim::Bytes done = this->Run(h, simtest::DescriptorUrb(2, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  usbsim::Bytes device = simtest::DataOf(done);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(std::memcmp(device.data(), &this->backend_->Model("loop1")->DeviceDescriptor(), 18), 0);
  // Vendor requests: store 5 bytes, read them back.
  usbsim::Bytes text = {'h', 'e', 'l', 'l', 'o'};
  // 0x40 marks a vendor request from host to device and 0xC0 one from device to host. Request 0x02
  // stores the text and 0x03 returns it. The read asks for 64 bytes and must come back as 5, so
  // short control reads are covered too.
  done = this->Run(h, simtest::ControlUrb(3, 0x40, 0x02, 0, 0, 5, text));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  done = this->Run(h, simtest::ControlUrb(4, 0xC0, 0x03, 0, 0, 64));
  EXPECT_EQ(simtest::DataOf(done), text);
  // Bulk OUT echoes to bulk IN.
  usbsim::Bytes payload(300);
  // The pattern wraps at a byte: index 37 gives 259, stored as 3. It repeats only after 256 bytes,
  // so swapped or shifted pieces show up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  done = this->Run(h, simtest::BulkUrb(5, pipes[0x01], 300, payload));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(simtest::TransferLengthOf(done), 300u);
  // Asks for 512 bytes although 300 were echoed: the short read must complete with what is there.
  done = this->Run(h, simtest::BulkUrb(6, pipes[0x81], 512));
  EXPECT_EQ(simtest::HeaderOf(done).irp_id, 6u);
  EXPECT_EQ(simtest::DataOf(done), payload);
  // A stalled endpoint: the halt is reported and cleared.
  done = this->Run(h, simtest::ControlUrb(7, 0x40, 0x05, 0, 0x82, 0));
  // The vendor request before this halts the endpoint named in its index, 0x82. The failure must
  // show twice, as the stall code in the URB and as a nonzero status in the container header.
  done = this->Run(h, simtest::BulkUrb(8, pipes[0x82], 16));
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_STALL_PID);
  EXPECT_NE(simtest::HeaderOf(done).status, 0u);
}

TYPED_TEST(BackendContractTest, InterruptUrbsCarryHidReports) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("kbd1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  usbsim::Bytes report = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The read is submitted before any report exists, so it has to wait in the backend and be
  // completed by the report queued next.
  ASSERT_TRUE(this->Submit(h, simtest::BulkUrb(2, pipes[0x81], 8)));
  this->backend_->QueueReport("kbd1", report);
  usbsim::Bytes done = this->WaitCompletion(h, event);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(simtest::DataOf(done), report);
}

TYPED_TEST(BackendContractTest, IsochronousPacketsComeBackEach) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("mic1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Capture interface in its streaming setting.
  usbsim::Bytes done = this->Run(h, SelectInterfaceUrb(2, usbsim::AudioDeviceModel::kCaptureInterface, 1, 1));
  ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  // Selecting the setting yields new pipe handles, so they are taken from this completion and not
  // from the map filled at configuration.
  std::map<BYTE, ULONGLONG> streaming = PipesOfInterface(done);
  // Checked first because operator[] on a missing endpoint would insert a zero handle and send the
  // request to no real pipe.
  ASSERT_TRUE(streaming.count(usbsim::AudioDeviceModel::kCaptureEndpoint));
  ULONG packet = usbsim::AudioDeviceModel::kPacketBytes;
  done = this->Run(h, IsochInUrb(3, streaming[usbsim::AudioDeviceModel::kCaptureEndpoint], {packet, packet, packet}));
  ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(IsoPacketLength(done, i), packet) << i;
    EXPECT_EQ(IsoPacketStatus(done, i), USBD_STATUS_SUCCESS) << i;
  }
  usbsim::Bytes data = simtest::DataOf(done);
  ASSERT_EQ(data.size(), 3u * packet);
  // The capture stream counts bytes: nothing lost or repeated.
  for (size_t i = 1; i < data.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(data[i - 1] + 1), data[i]) << i;
  // Playback: two packets out, the device keeps what it heard.
  done = this->Run(h, SelectInterfaceUrb(4, usbsim::AudioDeviceModel::kPlaybackInterface, 1, 1));
  ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  streaming = PipesOfInterface(done);
  ASSERT_TRUE(streaming.count(usbsim::AudioDeviceModel::kPlaybackEndpoint));
  usbsim::Bytes sound(2 * packet);
  // Counts down, unlike the capture stream, so captured data cannot pass for played data.
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<uint8_t>(255 - i);
  done = this->Run(h, IsochOutUrb(5, streaming[usbsim::AudioDeviceModel::kPlaybackEndpoint], {packet, packet}, sound));
  ASSERT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(IsoPacketStatus(done, 1), USBD_STATUS_SUCCESS);
  // Model gives the general device type; the record of played sound exists only on the audio
  // model, hence the checked cast.
  auto* audio = dynamic_cast<usbsim::AudioDeviceModel*>(this->backend_->Model("mic1").get());
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->Played(), sound);
}

// The URB operations of both backends, driven directly as the dispatch drives them: transfers
// reach the device, a halt is cleared, the interface and the port are set anew, the frame
// number goes on.
TYPED_TEST(BackendContractTest, TheUrbOperationsCarryRequestsToTheDevice) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  using Self = BackendContractTest<TypeParam>;
  usbsim::Bytes text = {'t', 'a', 'b', 'l', 'e'};
  usbsim::Bytes done = this->RunOperation(
      "loop1", h, simtest::ControlUrb(2, 0x40, 0x02, 0, 0, 5, text), 0, Self::Control);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  done = this->RunOperation("loop1", h, simtest::ControlUrb(3, 0xC0, 0x03, 0, 0, 64), 0,
                            Self::Control);
  EXPECT_EQ(simtest::HeaderOf(done).irp_id, 3u);
  EXPECT_EQ(simtest::DataOf(done), text);
  usbsim::Bytes payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 3);
  done = this->RunOperation("loop1", h, simtest::BulkUrb(4, pipes[0x01], 100, payload), 0x01,
                            Self::Bulk);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  EXPECT_EQ(simtest::TransferLengthOf(done), 100u);
  done = this->RunOperation("loop1", h, simtest::BulkUrb(5, pipes[0x81], 512), 0x81, Self::Bulk);
  EXPECT_EQ(simtest::DataOf(done), payload);

  // A halted endpoint stalls until its halt is cleared.
  this->RunOperation("loop1", h, simtest::ControlUrb(6, 0x40, 0x05, 0, 0x82, 0), 0, Self::Control);
  done = this->RunOperation("loop1", h, simtest::BulkUrb(7, pipes[0x82], 16), 0x82, Self::Bulk);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_STALL_PID);
  ULONG cleared = 0;
  ULONG frames[2] = {};
  // Both calls share one visit to the operations table. The frame number taken here is the
  // baseline for the poll at the end of the test.
  ASSERT_TRUE(this->backend_->WithUrbOperations("loop1", this->IdOf("loop1"),
                                                [&](const drivers::UsbUrbOperations& ops) {
                                                  cleared = ops.clearHalt(0x82);
                                                  frames[0] = ops.frameNumber();
                                                }));
  EXPECT_EQ(cleared, USBD_STATUS_SUCCESS);
  // Starts as true so that the check fails if the callback does not run. The model's state is read
  // inside WithModels, not directly.
  bool halted = true;
  const std::shared_ptr<usbsim::UsbDeviceModel> model = this->backend_->Model("loop1");
  this->backend_->WithModels([&] { halted = model->IsHalted(0x82); });
  EXPECT_FALSE(halted);

  // The interface's setting selected anew keeps its pipes.
  std::map<BYTE, ULONGLONG> before;
  for (const auto& [ep, pipe] : pipes) before[ep] = pipe;
  done =
      this->RunOperation("loop1", h, SelectInterfaceUrb(8, 0, 0, static_cast<BYTE>(pipes.size())),
                         0, [](const drivers::UsbUrbOperations& ops, drivers::UsbUrb& urb) {
                           return ops.selectInterface(urb);
                         });
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  // Comparing whole maps demands the same endpoints and the same handle values, so callers may
  // keep using handles they already hold.
  EXPECT_EQ(PipesOfInterface(done), before);

  // A port reset keeps the configuration, so the pipes go on working.
  usbsim::Bytes reset(24, 0);
  // A bare 24-byte header: flags at offset 4, the control code at 12 and the request id, 9, at 16.
  // With no URB behind it, the result can be read only from the header status.
  simtest::Set<DWORD>(&reset, 4, ZQ_CONTAINER_FLAGS_REQUEST);
  simtest::Set<DWORD>(&reset, 12, IOCTL_INTERNAL_USB_RESET_PORT);
  simtest::Set<DWORD>(&reset, 16, 9);
  done = this->RunOperation("loop1", h, reset, 0,
                            [](const drivers::UsbUrbOperations& ops, drivers::UsbUrb& urb) {
                              return ops.resetPort(urb);
                            });
  EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_SUCCESS);
  // Reuses handles obtained before the reset; if the reset dropped the configuration, this write
  // or the read after it would fail.
  done = this->RunOperation("loop1", h, simtest::BulkUrb(10, pipes[0x01], 3, {7, 8, 9}), 0x01,
                            Self::Bulk);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
  done = this->RunOperation("loop1", h, simtest::BulkUrb(11, pipes[0x81], 64), 0x81, Self::Bulk);
  EXPECT_EQ(simtest::DataOf(done), (usbsim::Bytes{7, 8, 9}));

  // Frames are 1 ms: the number goes on.
  ASSERT_TRUE(this->WaitFor([&] {
    this->backend_->WithUrbOperations(
        "loop1", this->IdOf("loop1"),
        [&](const drivers::UsbUrbOperations& ops) { frames[1] = ops.frameNumber(); });
    // Tests for a difference, not for a larger number, so a counter that wraps still passes.
    return frames[1] != frames[0];
  }));
}

// A pending request ends as cancelled by either form of cancel.
TYPED_TEST(BackendContractTest, CancelEndsAPendingRequest) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Both rounds reuse id 40 on one handle. The first request must be fully completed before the
  // second starts, and its event no longer signalled, or the timeout check in the second round
  // fails.
  for (bool byIrp : {true, false}) {
    SCOPED_TRACE(byIrp ? "cancel container" : "cancel pending");
    ASSERT_TRUE(this->Submit(h, simtest::BulkUrb(40, pipes[0x81], 64)));  // nothing to echo yet
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    if (byIrp) {
      usbsim::Bytes cancel(24, 0);
      simtest::Set<DWORD>(&cancel, 4, ZQ_CONTAINER_FLAG_CANCEL);
      simtest::Set<DWORD>(&cancel, 12, IOCTL_INTERNAL_USB_SUBMIT_URB);
      // The cancel container names its target by carrying the target's id, 40, in its own id
      // field. The control code in the other branch names no request at all.
      simtest::Set<DWORD>(&cancel, 16, 40);
      ASSERT_TRUE(this->Submit(h, cancel));
    } else {
      DWORD got = 0;
      ASSERT_TRUE(DeviceIoControl(h, IOCTL_ZQUSB_CANCEL_PENDING, nullptr, 0, nullptr, 0, &got, nullptr));
    }
    usbsim::Bytes done = this->WaitCompletion(h, event);
    EXPECT_EQ(simtest::HeaderOf(done).irp_id, 40u);
    EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_CANCELLED);
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_CANCELED);
  }
}

TYPED_TEST(BackendContractTest, ADeviceThatVanishesEndsItsRequestsAsGone) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event = nullptr;
  HANDLE h = this->ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(this->Submit(h, simtest::BulkUrb(50, pipes[0x81], 64)));
  this->backend_->Unplug("loop1");
  usbsim::Bytes done;
  ASSERT_TRUE(this->WaitFor([&] {
    // Scanning on each pass gives the backend repeated chances to notice the removal. Drain does
    // not block, so an empty result simply means another try.
    this->Scan();
    std::vector<usbsim::Bytes> all = this->Drain(h);
    if (all.empty()) return false;
    done = all[0];
    return true;
  }));
  EXPECT_EQ(simtest::HeaderOf(done).irp_id, 50u);
  EXPECT_EQ(simtest::HeaderOf(done).status, ZQ_STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_DEVICE_GONE);
  EXPECT_TRUE(this->WaitFor([&] {
    this->Scan();
    // Early passes may still accept the request, which counts as not yet gone and leads to a
    // retry. The error code is read directly after the failed submit, before another call can
    // overwrite it.
    return !this->Submit(h, simtest::BulkUrb(51, pipes[0x81], 64)) &&
           GetLastError() == ERROR_DEVICE_NOT_CONNECTED;
  }));
}

}  // namespace
}  // namespace usbtest
