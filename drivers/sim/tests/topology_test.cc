// The world's tree as the plug manager reads it: nodes, properties, hubs and host
// controllers, re-enumeration, substitution, power reset, loader and enumeration faults.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "pal/registry.h"
#include "drivers/sim/tests/sim_fixture.h"

// Handed to posix_spawn, so that the tool runs with this process's environment and finds the same
// root.
extern char** environ;

namespace simtest {
namespace {

// Reads the tree through the setup interface and the hub controls. The helpers mostly record
// failures with EXPECT and go on, so a test may see default values after a failed call. Only
// PresentIds, through Scan, enumerates; the others can be called between scans without bringing a
// cycled device closer to its return.
class TopologyTest : public SimTest {
 protected:
  pal::DeviceNodeProperties Props(const std::u16string& id) {
    pal::DEVINST node = 0;
    EXPECT_EQ(setup_->LocateNode(id, &node), ERROR_SUCCESS) << PalUtf16ToUtf8(id);
    pal::DeviceNodeProperties p;
    setup_->GetNodeProperties(node, &p);
    return p;
  }
  bool Present(const std::u16string& id) {
    pal::DEVINST node = 0;
    if (setup_->LocateNode(id, &node) != ERROR_SUCCESS) return false;
    pal::DeviceNodeProperties p;
    // Finding the node is not enough: a node may be known while its device is away, so the present
    // flag and a non-empty pdoName are needed as well. Nothing is enumerated here, so the check
    // doesn't use up a scan.
    return setup_->GetNodeProperties(node, &p) == ERROR_SUCCESS && p.present && !p.pdoName.empty();
  }
  // An empty id asks for the whole class. Finding nothing must still be a success with an empty
  // list, as the substitution test relies on.
  std::vector<std::u16string> Interfaces(const GUID& cls, const std::u16string& id = u"") {
    std::vector<std::u16string> paths;
    EXPECT_EQ(setup_->GetInterfaces(cls, id, true, &paths), ERROR_SUCCESS);
    return paths;
  }
  // Present scan of the USB enumerator: instance ids.
  std::vector<std::u16string> PresentIds() {
    std::vector<std::u16string> ids;
    for (pal::DEVINST d : Scan()) {
      pal::DeviceNodeProperties p;
      setup_->GetNodeProperties(d, &p);
      if (p.present) ids.push_back(p.instanceId);
    }
    return ids;
  }
  HANDLE OpenHub(const std::u16string& path) { return Open(path, GENERIC_WRITE); }
  ULONG PortsOf(HANDLE hub) {
    USB_NODE_INFORMATION info{};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info,
                                sizeof info, &got, nullptr));
    return info.u.HubInformation.HubDescriptor.bNumberOfPorts;
  }
  USB_NODE_CONNECTION_INFORMATION_EX Connection(HANDLE hub, ULONG port) {
    USB_NODE_CONNECTION_INFORMATION_EX info{};
    info.ConnectionIndex = port;
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &info,
                                sizeof info, &info, sizeof info, &got, nullptr));
    EXPECT_EQ(got, USB_NODE_CONNECTION_INFORMATION_FIXED);
    return info;
  }
  std::u16string HubOf(const std::u16string& instanceId) {
    auto paths = Interfaces(pal::GUID_DEVINTERFACE_USB_HUB, instanceId);
    return paths.empty() ? std::u16string() : paths[0];
  }
  std::u16string RootHubPath(int hcd) {
    HANDLE h = Open(u"\\\\.\\HCD" + PalU16(std::to_string(hcd)), GENERIC_WRITE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // Two calls are needed: the first has room only for the head and gives ActualLength, the
    // second uses a buffer of that size. The name begins after the 4-byte length, is read up to
    // its zero terminator and comes without the device prefix, which is added here.
    USB_ROOT_HUB_NAME head{};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, &head, sizeof head,
                                &got, nullptr));
    EXPECT_EQ(got, sizeof head);
    Bytes full(head.ActualLength);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, full.data(),
                                static_cast<DWORD>(full.size()), &got, nullptr));
    EXPECT_EQ(got, head.ActualLength);
    return u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(full.data() + 4));
  }
};

TEST_F(TopologyTest, NodesCarryWhatThePlugManagerReads) {
  std::vector<std::u16string> ids = PresentIds();
  // Root hubs, the hub, five devices and the composite device's two interfaces.
  EXPECT_EQ(ids.size(), 2u + 1u + 5u + 2u);
  std::u16string loop = world_->InstanceIdOf("loop1");
  EXPECT_EQ(loop, u"USB\\VID_1D5C&PID_0101\\LB000001");
  pal::DeviceNodeProperties p = Props(loop);
  EXPECT_TRUE(p.present);
  EXPECT_FALSE(p.pdoName.empty());
  EXPECT_EQ(p.service, u"WinUSB");
  EXPECT_TRUE(p.hasAddress);
  // The address is the port number on the parent hub, the same 3 that locationInfo spells as
  // Port_#0003.
  EXPECT_EQ(p.address, 3u);
  EXPECT_EQ(p.locationInfo, u"Port_#0003.Hub_#0001");
  EXPECT_EQ(p.hardwareIds[0], u"USB\\VID_1D5C&PID_0101&REV_0100");
  EXPECT_EQ(p.compatibleIds[0], u"USB\\Class_FF&SubClass_00&Prot_00");
  EXPECT_TRUE(p.hasBusType && p.busType == pal::GUID_BUS_TYPE_USB);
  // Parent chain: root hub (hub interface), host controller (host-controller interface).
  std::u16string parentId;
  pal::DEVINST parent = 0, hcd = 0, node = 0;
  // Climbs two levels, from device to root hub to host controller. Each is recognised by the
  // interface class registered on its instance id, not by its name.
  setup_->LocateNode(loop, &node);
  ASSERT_EQ(setup_->GetParent(node, &parent), ERROR_SUCCESS);
  setup_->GetInstanceId(parent, &parentId);
  EXPECT_EQ(Interfaces(pal::GUID_DEVINTERFACE_USB_HUB, parentId).size(), 1u);
  ASSERT_EQ(setup_->GetParent(parent, &hcd), ERROR_SUCCESS);
  std::u16string hcdId;
  setup_->GetInstanceId(hcd, &hcdId);
  EXPECT_EQ(Interfaces(pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, hcdId).size(), 1u);
  EXPECT_EQ(Props(hcdId).service, u"USBXHCI");

  // A device without a serial is named by its place.
  EXPECT_EQ(world_->InstanceIdOf("kbd1").find(u"\\5&"), 21u);
  // Composite: the device and one node per interface, whose parent is the device.
  std::u16string combo = world_->InstanceIdOf("combo1");
  EXPECT_EQ(Props(combo).service, u"usbccgp");
  EXPECT_EQ(Props(combo).compatibleIds.back(), u"USB\\COMPOSITE");
  int interfaces = 0;
  pal::DEVINST comboNode = 0;
  setup_->LocateNode(combo, &comboNode);
  for (const auto& id : ids) {
    if (id.find(u"&MI_") == std::u16string::npos) continue;
    ++interfaces;
    // The interface nodes hang below the device's own node and carry no port address, since the
    // port belongs to the whole device.
    EXPECT_EQ(Props(id).parent, comboNode);
    EXPECT_FALSE(Props(id).hasAddress);
  }
  // Without this count the loop would pass even if no interface node had been listed.
  EXPECT_EQ(interfaces, 2);
  // Enumerating another enumerator sees the host controllers only.
  std::vector<pal::DEVINST> pci;
  ASSERT_EQ(setup_->EnumerateNodes(u"PCI", &pci), ERROR_SUCCESS);
  EXPECT_EQ(pci.size(), 2u);
}

TEST_F(TopologyTest, HostControllersAndHubsAnswerTheirControls) {
  std::u16string root0 = RootHubPath(0);
  auto hubPaths = Interfaces(pal::GUID_DEVINTERFACE_USB_HUB);
  ASSERT_EQ(hubPaths.size(), 3u);
  // The three are two root hubs and the external one. The test doesn't fix the order of the root
  // hubs, so root0 may be either of the first two, compared without regard to case.
  EXPECT_TRUE(PalEqualNoCase(root0, hubPaths[0]) || PalEqualNoCase(root0, hubPaths[1]));
  // The host controller's interface path opens the same controller.
  auto hcdPaths = Interfaces(pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER);
  ASSERT_EQ(hcdPaths.size(), 2u);
  EXPECT_NE(Open(hcdPaths[0], GENERIC_WRITE), INVALID_HANDLE_VALUE);

  HANDLE root = OpenHub(root0);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PortsOf(root), 4u);
  USB_NODE_CONNECTION_INFORMATION_EX loop = Connection(root, 3);
  // The unary plus passes gtest a copy of the value; its macros bind arguments by reference, which
  // a packed member may not allow.
  EXPECT_EQ(+loop.ConnectionStatus, DeviceConnected);
  EXPECT_EQ(+loop.DeviceDescriptor.idProduct, 0x0101);
  EXPECT_EQ(loop.Speed, UsbHighSpeed);
  EXPECT_FALSE(loop.DeviceIsHub);
  EXPECT_NE(+loop.DeviceAddress, 0);
  EXPECT_EQ(+Connection(root, 1).ConnectionStatus, NoDeviceConnected);
  USB_NODE_CONNECTION_INFORMATION_EX hub = Connection(root, 2);
  EXPECT_TRUE(hub.DeviceIsHub);

  // The child hub's name, asked with 10 bytes first.
  USB_NODE_CONNECTION_NAME head{};
  head.ConnectionIndex = 2;
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, &head, sizeof head, &head,
                              sizeof head, &got, nullptr));
  // The second request is sized by the first reply. Its input is only the 4-byte port number,
  // while the same buffer takes the reply; the name starts after two ULONGs, at offset 8.
  Bytes full(head.ActualLength);
  Set<ULONG>(&full, 0, 2);
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, full.data(), 4, full.data(),
                              static_cast<DWORD>(full.size()), &got, nullptr));
  std::u16string child = u"\\\\.\\" + std::u16string(reinterpret_cast<const char16_t*>(full.data() + 8));
  HANDLE external = OpenHub(child);
  ASSERT_NE(external, INVALID_HANDLE_VALUE);
  EXPECT_EQ(+Connection(external, 1).DeviceDescriptor.idProduct, 0x0201);  // disk1 at 0:2.1
  // No hub on a device's port.
  head.ConnectionIndex = 3;
  EXPECT_FALSE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, &head, sizeof head, &head,
                               sizeof head, &got, nullptr));

  // Descriptors through the hub: the 12-byte request, then the descriptor.
  Bytes req(12 + 255, 0);
  // Bytes 0 to 3 are the port, bytes 4 to 11 a standard setup packet: 0x80 and 6 ask the device
  // for a descriptor, 0x0303 is string index 3, 0x0409 the language and 255 the most that may come
  // back.
  Set<ULONG>(&req, 0, 3);
  req[4] = 0x80;
  req[5] = 6;
  Set<USHORT>(&req, 6, 0x0303);
  Set<USHORT>(&req, 8, 0x0409);
  Set<USHORT>(&req, 10, 255);
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, req.data(),
                              static_cast<DWORD>(req.size()), req.data(),
                              static_cast<DWORD>(req.size()), &got, nullptr));
  // The returned count includes the 12-byte request in front: LB000001 makes a string descriptor
  // of 2 + 16 = 18 bytes, so got is 30 and the descriptor lies in bytes 12 to 29.
  Bytes serial(req.begin() + 12, req.begin() + got);
  EXPECT_EQ(serial, usbsim::StringDescriptorFromUtf8("LB000001"));
  // The same buffer now asks for configuration 0, cut to its 9-byte header, so 12 + 9 = 21 bytes
  // return.
  Set<USHORT>(&req, 6, 0x0200);
  Set<USHORT>(&req, 10, 9);
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, req.data(), 12 + 9,
                              req.data(), 12 + 9, &got, nullptr));
  EXPECT_EQ(got, 21u);
  EXPECT_EQ(req[12 + 1], USB_CONFIGURATION_DESCRIPTOR_TYPE);

  // The older connection data gives the low-speed flag; V2 tells super speed apart.
  Apply("device slow model=hid at=0:4 speed=low");
  USB_NODE_CONNECTION_INFORMATION old{};
  old.ConnectionIndex = 4;
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, &old, sizeof old, &old,
                              sizeof old, &got, nullptr));
  EXPECT_EQ(old.LowSpeed, 1);
  Apply("device fast model=loopback at=0:1 speed=super serial=SS1");
  // Port 1, structure length 16 and the protocol asked about go in; the flags start at zero, so a
  // set super-speed bit can only come from the reply.
  USB_NODE_CONNECTION_INFORMATION_EX_V2 v2{1, 16, USB_PROTOCOL_USB300, 0};
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, &v2, 16, &v2,
                              16, &got, nullptr));
  EXPECT_EQ(v2.Flags & USB_V2_FLAG_OPERATING_AT_SUPER_SPEED, USB_V2_FLAG_OPERATING_AT_SUPER_SPEED);
  EXPECT_EQ(Connection(root, 1).Speed, UsbSuperSpeed);
  // Bad ports are refused.
  USB_NODE_CONNECTION_INFORMATION_EX bad{};
  bad.ConnectionIndex = 9;
  EXPECT_FALSE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &bad, sizeof bad,
                               &bad, sizeof bad, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A hub with nothing on it is still a hub: its node carries the hub interface, which opens
// and answers for its ports, and the root hub names it on its port.
class EmptyHubTest : public TopologyTest {
 protected:
  // One controller and one external hub, with no device lines, so a node that isn't a root hub can
  // only be hub1.
  std::string WorldText() override { return "hcd 0\nhub hub1 at=0:2 ports=7\n"; }
};

TEST_F(EmptyHubTest, AHubWithNoDevicesHasItsHubInterface) {
  std::u16string hubId;
  for (const std::u16string& id : PresentIds()) {
    if (id.find(u"ROOT_HUB") == std::u16string::npos) hubId = id;
  }
  ASSERT_FALSE(hubId.empty());
  const std::u16string path = HubOf(hubId);
  ASSERT_FALSE(path.empty()) << PalUtf16ToUtf8(hubId);
  EXPECT_EQ(Interfaces(pal::GUID_DEVINTERFACE_USB_HUB).size(), 2u);
  HANDLE hub = OpenHub(path);
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PortsOf(hub), 7u);
  EXPECT_EQ(+Connection(hub, 1).ConnectionStatus, NoDeviceConnected);

  HANDLE root = OpenHub(RootHubPath(0));
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Connection(root, 2).DeviceIsHub);
  // Here the name is asked for once with a generous buffer, without the sizing call used
  // elsewhere. The reply's name lacks the prefix, so it is added before the comparison with the
  // interface path.
  Bytes name(512);
  Set<ULONG>(&name, 0, 2);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, name.data(), 4, name.data(),
                              static_cast<DWORD>(name.size()), &got, nullptr));
  const std::u16string named(reinterpret_cast<const char16_t*>(name.data() + 8));
  EXPECT_TRUE(PalEqualNoCase(u"\\\\.\\" + named, path)) << PalUtf16ToUtf8(named);
}

TEST_F(TopologyTest, CyclePortTakesTheDeviceAwayForTheConfiguredScans) {
  // Larger than the two scans used elsewhere, to show that the count is honoured: with 3, the
  // device is missing from three enumerations and listed by the fourth.
  Apply("scans 3");
  std::u16string id = world_->InstanceIdOf("loop1");
  pal::DEVINST before = 0;
  setup_->LocateNode(id, &before);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), ERROR_SUCCESS);
  EXPECT_FALSE(Present(id));
  std::vector<bool> seen;
  for (int i = 0; i < 5; ++i) {
    auto ids = PresentIds();
    seen.push_back(std::find(ids.begin(), ids.end(), id) != ids.end());
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true, true}));
  pal::DEVINST after = 0;
  setup_->LocateNode(id, &after);
  // The node number survives the cycle, so a caller that kept it still has the same device.
  EXPECT_EQ(before, after);
  EXPECT_EQ(Props(id).service, u"WinUSB");  // nothing was substituted
  // Cycling something unknown fails; cycling an interface node is refused.
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(u"USB\\VID_FFFF&PID_FFFF\\X")), ERROR_FILE_NOT_FOUND);
  // Three bytes can't be whole UTF-16 units, so the request is refused as malformed and not as an
  // unknown device.
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, Bytes{1, 0, 2}), ERROR_INVALID_PARAMETER);
}

TEST_F(TopologyTest, SubstitutionTakesEffectAtReenumeration) {
  std::u16string id = world_->InstanceIdOf("loop1");
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, IdBytes(id)), ERROR_SUCCESS);
  // A scan without a port cycle must change nothing: the mark and the shared interface appear only
  // once the device has been enumerated anew.
  Scan();
  DWORD mark = 0;
  EXPECT_EQ(setup_->GetDeviceRegistryDword(id, u"ZqSubst", &mark), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Interfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, id).empty());

  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), ERROR_SUCCESS);
  Scan();
  Scan();
  ASSERT_TRUE(Present(id));
  EXPECT_EQ(Props(id).service, usbsim::kSharingService);
  auto shared = Interfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, id);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0], world_->SharedPathOf("loop1"));
  ASSERT_EQ(setup_->GetDeviceRegistryDword(id, u"ZqSubst", &mark), ERROR_SUCCESS);
  EXPECT_EQ(mark, 1u);
  // The mark is in the registry too, where Windows keeps it.
  HKEY key = nullptr;
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Enum\\" + id;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0, size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"ZqSubst", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
  EXPECT_NE(Open(shared[0]), INVALID_HANDLE_VALUE);

  // Restore: back on its own driver at the next re-enumeration.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_RESTORE_DRIVER, IdBytes(id)), ERROR_SUCCESS);
  // Restoring, like substituting, has no effect by itself; the sharing driver stays bound until
  // the port is cycled.
  EXPECT_EQ(Props(id).service, usbsim::kSharingService);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), ERROR_SUCCESS);
  Scan();
  Scan();
  EXPECT_EQ(Props(id).service, u"WinUSB");
  EXPECT_EQ(setup_->GetDeviceRegistryDword(id, u"ZqSubst", &mark), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(shared[0]), INVALID_HANDLE_VALUE);
}

TEST_F(TopologyTest, OneInterfaceOfACompositeDeviceIsShared) {
  std::u16string parent = world_->InstanceIdOf("combo1");
  std::u16string mi01;
  for (const auto& id : PresentIds()) {
    if (id.find(u"&MI_01") != std::u16string::npos) mi01 = id;
  }
  ASSERT_FALSE(mi01.empty());
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, IdBytes(mi01)), ERROR_SUCCESS);
  // The driver is substituted on the interface, but the cycle is asked of the parent device, as
  // the port is the whole device's. The interface goes away with it.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(parent)), ERROR_SUCCESS);
  EXPECT_FALSE(Present(mi01));
  Scan();
  Scan();
  EXPECT_TRUE(Present(mi01));
  EXPECT_EQ(Props(mi01).service, usbsim::kSharingService);
  EXPECT_EQ(Props(parent).service, u"usbccgp");
  EXPECT_TRUE(world_->IsBoundToSharing("combo1", 1));
  // Only the named interface changes hands; its neighbour and the composite device's own driver
  // stay as they were.
  EXPECT_FALSE(world_->IsBoundToSharing("combo1", 0));
  EXPECT_EQ(Interfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, mi01)[0], world_->SharedPathOf("combo1", 1));
  EXPECT_NE(Open(world_->SharedPathOf("combo1", 1)), INVALID_HANDLE_VALUE);
}

TEST_F(TopologyTest, PowerResetThroughTheParentHub) {
  // With 2, a port switched on shows its device at the third scan, which lets the checks below
  // tell a port that is on but still waiting from one that has its device back.
  Apply("scans 2");
  std::u16string id = world_->InstanceIdOf("disk1");  // at 0:2.1, behind the external hub
  pal::DEVINST node = 0, hubNode = 0;
  setup_->LocateNode(id, &node);
  setup_->GetParent(node, &hubNode);
  std::u16string hubId;
  setup_->GetInstanceId(hubNode, &hubId);
  HANDLE hub = OpenHub(HubOf(hubId));
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  // The record names the hub by the low 32 bits of an open handle, so hub must stay open while the
  // record is in use. Port 1 is where disk1 sits; the final 0 switches it off.
  ZQ_POWER_RECORD off{pal::HandleLow32(hub), 1, 0};
  Bytes record(sizeof off);
  std::memcpy(record.data(), &off, sizeof off);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_RESET_POWER, record), ERROR_SUCCESS);
  EXPECT_FALSE(Present(id));
  Scan();
  Scan();
  EXPECT_FALSE(Present(id));  // stays off until switched on
  // Byte 10 is the power state; the handle and port are left as they were.
  record[10] = 1;
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_RESET_POWER, record), ERROR_SUCCESS);
  Scan();
  Scan();
  EXPECT_FALSE(Present(id));
  Scan();
  EXPECT_TRUE(Present(id));

  // Each lambda runs at once and yields the raw bytes of one bad record. The 10-byte record stops
  // just before the power state. The loader's own handle is open but isn't a hub, so it gets a
  // different error from a bad port number.
  struct Case {
    const char* what;
    Bytes record;
    DWORD error;
  } cases[] = {
      {"short record", Bytes(10, 0), ERROR_INVALID_PARAMETER},
      {"not a hub handle", [this] {
         ZQ_POWER_RECORD r{pal::HandleLow32(Open(u"\\\\.\\zqusbload2")), 1, 0};
         Bytes b(sizeof r);
         std::memcpy(b.data(), &r, sizeof r);
         return b;
       }(), ERROR_INVALID_HANDLE},
      {"port 0", [&] {
         ZQ_POWER_RECORD r{pal::HandleLow32(hub), 0, 0};
         Bytes b(sizeof r);
         std::memcpy(b.data(), &r, sizeof r);
         return b;
       }(), ERROR_INVALID_PARAMETER},
      {"port beyond the hub", [&] {
         ZQ_POWER_RECORD r{pal::HandleLow32(hub), 5, 0};
         Bytes b(sizeof r);
         std::memcpy(b.data(), &r, sizeof r);
         return b;
       }(), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(Loader(IOCTL_ZQLOAD_RESET_POWER, c.record), c.error) << c.what;
}

TEST_F(TopologyTest, LoaderRecordsCallsAndNonUniqueDeviceBytes) {
  Bytes none;
  // False means nothing was sent yet; below, an empty value still gives true, so the two states
  // stay distinct.
  EXPECT_FALSE(world_->NonUniqDevices(&none));
  // The value has an odd length and zero bytes inside, so it comes back whole only if it is kept
  // as raw bytes and not as text.
  Bytes removeSerial = {'0', 0, 'x', 0, 0, 0, 0xFF};
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SET_NON_UNIQ, removeSerial), ERROR_SUCCESS);
  Bytes got;
  ASSERT_TRUE(world_->NonUniqDevices(&got));
  EXPECT_EQ(got, removeSerial);
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_SET_NON_UNIQ, Bytes{}), ERROR_SUCCESS);  // an empty value is sent too
  ASSERT_TRUE(world_->NonUniqDevices(&got));
  EXPECT_TRUE(got.empty());
  auto calls = world_->LoaderCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, IOCTL_ZQLOAD_SET_NON_UNIQ);
  EXPECT_EQ(calls[0].input, removeSerial);
  EXPECT_EQ(Loader(0x80006000, Bytes{}), ERROR_INVALID_FUNCTION);
}

TEST_F(TopologyTest, LoaderAndEnumerationFaults) {
  std::u16string id = world_->InstanceIdOf("loop1");
  // Two cycle calls fail with error 31 and the third works. The failed ones leave the device in
  // place.
  Apply("fault loader cycle 31 2");
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), 31u);
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), 31u);
  EXPECT_TRUE(Present(id));
  EXPECT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), ERROR_SUCCESS);
  Scan();

  Apply("fault enum 1");
  // EnumerateNodes is called directly because Scan expects success. The Scan above and the good
  // call here are the two scans that bring the device back.
  std::vector<pal::DEVINST> nodes;
  EXPECT_EQ(setup_->EnumerateNodes(u"USB", &nodes), ERROR_GEN_FAILURE);
  EXPECT_EQ(setup_->EnumerateNodes(u"USB", &nodes), ERROR_SUCCESS);
  EXPECT_TRUE(Present(id));
}

TEST_F(TopologyTest, DeviceFaultsOnReenumeration) {
  // Comes back on its own driver although substituted.
  std::u16string loop = world_->InstanceIdOf("loop1");
  Apply("fault own-driver loop1");
  Loader(IOCTL_ZQLOAD_SUBST_DRIVER, IdBytes(loop));
  Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(loop));
  Scan();
  Scan();
  EXPECT_TRUE(Present(loop));
  EXPECT_EQ(Props(loop).service, u"WinUSB");

  // Does not come back until plugged again.
  std::u16string dual = world_->InstanceIdOf("dual1");
  Apply("fault no-return dual1");
  Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(dual));
  // Twice the scans a normal return takes, so the absence isn't merely a matter of waiting.
  for (int i = 0; i < 4; ++i) Scan();
  EXPECT_FALSE(Present(dual));
  Apply("plug dual1 at=1:2");
  EXPECT_TRUE(Present(dual));

  // Descriptor reads through the hub fail for one device only.
  Apply("fault hub-descriptors loop1");
  HANDLE root = OpenHub(RootHubPath(0));
  // The 12-byte request and an 18-byte device descriptor make the 30 bytes passed below.
  // Connection data for the same port must still be readable while this fails.
  Bytes req(12 + 18, 0);
  Set<ULONG>(&req, 0, 3);
  Set<USHORT>(&req, 6, 0x0100);
  Set<USHORT>(&req, 10, 18);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(root, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, req.data(), 30,
                               req.data(), 30, &got, nullptr));
  EXPECT_EQ(+Connection(root, 3).ConnectionStatus, DeviceConnected);

  // A device that fails its enumeration: the port says so, no node appears.
  std::u16string kbd = world_->InstanceIdOf("kbd1");
  Apply("fault enumeration kbd1");
  // The fault hits a device already in the tree and clearing it brings the device back, both
  // without a scan.
  EXPECT_FALSE(Present(kbd));
  HANDLE root1 = OpenHub(RootHubPath(1));
  EXPECT_EQ(+Connection(root1, 1).ConnectionStatus, DeviceFailedEnumeration);
  Apply("clear-faults");
  EXPECT_TRUE(Present(kbd));
  EXPECT_EQ(+Connection(root1, 1).ConnectionStatus, DeviceConnected);
}

TEST_F(TopologyTest, VanishedHubComesBackWithItsHostController) {
  Apply("fault hub-vanish hub1");
  std::u16string disk = world_->InstanceIdOf("disk1");
  std::u16string hubId;
  pal::DEVINST node = 0, hubNode = 0;
  // The node numbers are taken while the hub is still there; hubNode is used again after it has
  // vanished, to climb to the controller.
  setup_->LocateNode(disk, &node);
  setup_->GetParent(node, &hubNode);
  setup_->GetInstanceId(hubNode, &hubId);
  // Cycling a port on the hub sets off the fault: the hub goes too, and three scans don't bring it
  // back.
  ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(disk)), ERROR_SUCCESS);
  for (int i = 0; i < 3; ++i) Scan();
  EXPECT_FALSE(Present(hubId));
  EXPECT_FALSE(Present(disk));
  EXPECT_TRUE(Present(world_->InstanceIdOf("loop1")));  // the rest of the tree stays
  // Recovery: disable and enable the host controller above it.
  pal::DEVINST root = 0, hcd = 0;
  setup_->GetParent(hubNode, &root);
  setup_->GetParent(root, &hcd);
  ASSERT_EQ(setup_->DisableNode(hcd, pal::CM_DISABLE_UI_NOT_OK), ERROR_SUCCESS);
  // Disabling the controller takes away what is below it, loop1 included, and the HCD0 name no
  // longer opens.
  EXPECT_FALSE(Present(world_->InstanceIdOf("loop1")));
  EXPECT_EQ(Open(u"\\\\.\\HCD0", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  ASSERT_EQ(setup_->EnableNode(hcd, 0), ERROR_SUCCESS);
  EXPECT_TRUE(Present(hubId));
  EXPECT_TRUE(Present(disk));
  EXPECT_EQ(setup_->DisableNode(node, 0), ERROR_NOT_SUPPORTED);
}

TEST_F(TopologyTest, RemovalAndArrivalNotifications) {
  // Guards notes, because the callback may run on another thread than the test.
  std::mutex mu;
  std::vector<std::pair<DWORD, std::u16string>> notes;
  DWORD cookie = 0;
  ASSERT_EQ(setup_->RegisterNotification(
                pal::GUID_DEVINTERFACE_ZQUSB_SHARED,
                [&](DWORD event, const GUID&, const std::u16string& path) {
                  std::lock_guard<std::mutex> lock(mu);
                  notes.push_back({event, path});
                },
                &cookie),
            ERROR_SUCCESS);
  Share("loop1");
  std::u16string path = world_->SharedPathOf("loop1");
  auto has = [&](DWORD event) {
    // Takes the lock itself, so it must not be called with mu held: std::mutex isn't recursive.
    std::lock_guard<std::mutex> lock(mu);
    for (auto& n : notes) {
      if (n.first == event && n.second == path) return true;
    }
    return false;
  };
  // Notifications may come after the call that caused them, hence the wait and not a single check.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return has(pal::DBT_DEVICEARRIVAL); }));
  Apply("unplug loop1");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return has(pal::DBT_DEVICEREMOVECOMPLETE); }));
  // The callback holds references to locals of this test, so it must be unregistered before they
  // go. The count is then taken, and later plugging must not add to it.
  setup_->UnregisterNotification(cookie);
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mu);
    count = notes.size();
  }
  Apply("plug loop1 at=0:3");
  Apply("unplug loop1");
  std::string reply;
  EXPECT_FALSE(world_->ApplyLine("device probe model=hid at=1:1", &reply));  // port taken
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(notes.size(), count);
}

TEST_F(TopologyTest, VirtualHostControllerAndForeignDrivers) {
  Apply("hcd 5 ports=2 virtual=1");
  Apply("device v1 model=loopback at=5:1 serial=VIRT01");
  Apply("device c1 model=loopback at=0:4 serial=CTX001 service=Ctxusbr");
  pal::DeviceNodeProperties v = Props(world_->InstanceIdOf("v1"));
  EXPECT_TRUE(v.hasBusType && v.busType == pal::GUID_BUS_TYPE_ZQVIRTUAL);
  // The services of its ancestors name the virtual controller.
  pal::DEVINST node = v.devInst, parent = 0;
  std::vector<std::u16string> services;
  // Climbs until a node has no parent and collects the services on the way, so the virtual
  // controller is found at whatever depth it stands.
  while (setup_->GetParent(node, &parent) == ERROR_SUCCESS) {
    pal::DeviceNodeProperties p;
    setup_->GetNodeProperties(parent, &p);
    services.push_back(p.service);
    node = parent;
  }
  EXPECT_NE(std::find(services.begin(), services.end(), u"zqusbhc3"), services.end());
  EXPECT_NE(Open(u"\\\\.\\HCD5", GENERIC_WRITE), INVALID_HANDLE_VALUE);  // named after install too
  EXPECT_EQ(Props(world_->InstanceIdOf("c1")).service, u"Ctxusbr");
  // A foreign driver doesn't change the bus: c1 has its own service yet still reports USB, while
  // v1 gets its bus type from the virtual controller.
  EXPECT_TRUE(Props(world_->InstanceIdOf("c1")).busType == pal::GUID_BUS_TYPE_USB);
}

TEST_F(TopologyTest, WorldLanguageRefusesBadLines) {
  struct Case {
    const char* line;
  } cases[] = {
      {"hcd 0"},                                   // exists
      {"hcd 12"},                                  // out of range
      {"device x model=toaster at=0:1"},           // unknown model
      {"device x model=hid at=0:9"},               // no such port
      {"device x model=hid at=7:1"},               // no such controller
      {"device x model=hid at=0:3"},               // taken
      {"device x model=hid vid=12345"},            // not a 16-bit id
      {"device loop1 model=hid"},                  // duplicate name
      {"plug nobody at=0:1"},
      {"unplug nobody"},
      {"report loop1 00"},                         // takes no reports
      {"report kbd1 0"},                           // odd hex
      {"fault loader explode 5"},
      {"fault delay loop1 -1"},
      {"scans 0"},
      {"frobnicate"},
      {"hub h2 at=0:2.9"},
  };
  for (const Case& c : cases) {
    std::string reply;
    // ApplyLine is called directly, because Apply would count a refusal as a failure. The rfind
    // with position 0 matches only a reply that begins with ERR.
    EXPECT_FALSE(world_->ApplyLine(c.line, &reply)) << c.line;
    EXPECT_EQ(reply.rfind("ERR ", 0), 0u) << c.line;
  }
  std::string reply;
  EXPECT_TRUE(world_->ApplyLine("  # a comment", &reply));
  // x can be created now, although duplicate names are refused, so the rejected lines above left
  // no device of that name behind. Without at= it is defined but not plugged in.
  EXPECT_TRUE(world_->ApplyLine("device x model=hid product=Big_Keyboard", &reply)) << reply;
  EXPECT_NE(world_->List().find("device x model=hid at=none present=0"), std::string::npos);
}

// A second process plugs and unplugs through the control socket while this one scans.
TEST_F(TopologyTest, SecondProcessPlugsAndUnplugs) {
  ASSERT_EQ(world_->StartControl(), ERROR_SUCCESS);
  const char* bin = std::getenv("KELVARD_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string tool = std::string(bin) + "/bin/kelvard-usbsim";
  // Each argument is pointed at in place, so args must live until the spawn, and the list ends in
  // a null pointer. The world can't answer from this thread, which is blocked in waitpid. A failed
  // spawn or a death by signal gives -1, which no exit status can equal.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run({"device", "late1", "model=loopback", "serial=LATE01"}), 0);
  std::u16string id = u"USB\\VID_1D5C&PID_0101\\LATE01";
  EXPECT_FALSE(Present(id));
  EXPECT_EQ(run({"plug", "late1", "at=0:1"}), 0);
  auto ids = PresentIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  EXPECT_EQ(run({"plug", "late1", "at=0:3"}), 1);  // taken by loop1
  EXPECT_EQ(run({"unplug", "late1"}), 0);
  ids = PresentIds();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end());
  world_->StopControl();
  // Status 1 is a refusal by the world; 2 means the tool got no answer at all.
  EXPECT_EQ(run({"list"}), 2);  // nobody answers
}

// The tool's output: the world's answer on standard output, a refusal on standard error with
// a non-zero status, so scripts and terminals tell them apart.
TEST_F(TopologyTest, ToolWritesRefusalsToStandardError) {
  ASSERT_EQ(world_->StartControl(), ERROR_SUCCESS);
  const char* bin = std::getenv("KELVARD_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = std::string(bin) + "/bin/kelvard-usbsim";
  struct Output {
    int status = -1;
    std::string out, err;
  };
  auto run = [&](std::vector<std::string> args) {
    Output o;
    // Files rather than pipes: the child can write its output while the parent only waits, with no
    // full pipe to block both.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // The default status of -1 tells a failed setup from the statuses expected below.
    if (!out || !err) return o;
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (auto [file, text] : {std::pair{out, &o.out}, std::pair{err, &o.err}}) {
      // The child wrote through the same open file, so the shared offset stands at the end of its
      // output and reading must start over.
      std::rewind(file);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
      std::fclose(file);
    }
    return o;
  };
  struct Row {
    std::vector<std::string> args;
    int status;
    bool output;      // something on standard output
    const char* err;  // the start of standard error ("" for nothing)
  } rows[] = {
      {{"list"}, 0, true, ""},
      {{"unplug", "nosuch"}, 1, false, "ERR "},
      {{"frobnicate"}, 1, false, "ERR "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    const Output o = run(row.args);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(!o.out.empty(), row.output) << o.out;
    // Checked for refusals as well: the error text must not be repeated on standard output.
    EXPECT_EQ(o.out.find("ERR"), std::string::npos) << o.out;
    if (*row.err) {
      EXPECT_EQ(o.err.rfind(row.err, 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
  world_->StopControl();
}

}  // namespace
}  // namespace simtest
