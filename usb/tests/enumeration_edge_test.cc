// Enumeration edge cases on a hand-built device tree (a fake device setup backend and a
// fake hub tree): interface nodes without "MI_", a port that cannot be read, this system's
// virtual devices, nodes of another sharing product, and hubs whose addresses are no ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "pal/setupapi.h"
#include "pal/testing/device_setup_contract.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "usb/plug_unplug_manager.h"
#include "usb/tests/fake_hub_tree.h"
#include "usb/tests/usb_test_support.h"

using usbtest::FakeDevice;
using usbtest::FakeHubTree;
using usbtest::LogCapture;
using usbtest::RecordingDriver;

namespace {

// GUID is 16 bytes with no padding, so comparing the raw bytes compares the values.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// In-memory device tree behind the pal interface. Nodes are kept in nodes_ by DEVINST, while
// order_ decides the sequence in which scans see them. The overrides lock m_, which is not
// recursive, so none of them may call another.
class FakeSetup : public pal::IDeviceSetup {
 public:
  struct Node {
    pal::DeviceNodeProperties props;
    std::vector<std::pair<GUID, std::u16string>> interfaces;
    // Registry values by name, matched exactly. The tests here leave it empty, so
    // GetDeviceRegistryDword ends in ERROR_FILE_NOT_FOUND.
    std::map<std::u16string, DWORD> dwords;
  };
  // A parent of 0 marks a node at the top of the tree. Use each id once: a second Add with the
  // same id would overwrite the properties but also put the id into order_ again, and it would
  // then be enumerated twice.
  void Add(pal::DEVINST id, const std::u16string& instanceId, pal::DEVINST parent,
           const std::u16string& service = u"") {
    std::lock_guard<std::mutex> l(m_);
    Node& n = nodes_[id];
    n.props.devInst = id;
    n.props.present = true;
    n.props.instanceId = instanceId;
    n.props.pdoName = u"\\Device\\USBPDO-" + PalUtf8ToUtf16(std::to_string(id));
    n.props.parent = parent;
    n.props.service = service;
    order_.push_back(id);
  }
  // Hands out a reference without taking m_, so call it only while nothing else is using the tree,
  // such as during set-up or between two ManageCycle calls. The reference stays valid when more
  // nodes are added, because std::map does not move its elements. An unknown id throws.
  Node& At(pal::DEVINST id) { return nodes_.at(id); }
  // An absent node stays in both containers, as an unplugged device stays known to the system:
  // enumeration still returns it and its properties can still be read, with present false and an
  // empty pdoName. Coming back gives it the name \Device\X instead of the numbered one from Add.
  void SetPresent(pal::DEVINST id, bool present) {
    std::lock_guard<std::mutex> l(m_);
    nodes_.at(id).props.present = present;
    nodes_.at(id).props.pdoName = present ? u"\\Device\\X" : u"";
  }
  // Changes only the order in which EnumerateNodes and GetInterfaces walk the nodes; ids, parents
  // and properties stay as they are.
  void Reverse() {
    std::lock_guard<std::mutex> l(m_);
    std::reverse(order_.begin(), order_.end());
  }

  DWORD EnumerateNodes(const std::u16string& enumerator, std::vector<pal::DEVINST>* nodes) override {
    std::lock_guard<std::mutex> l(m_);
    nodes->clear();
    for (auto id : order_) {
      const auto& p = nodes_[id].props;
      // The backslash is part of the prefix, so "USB" matches "USB\VID_1234..." but not an
      // enumerator that merely starts with the same letters. An empty enumerator lists every node,
      // present or not.
      if (enumerator.empty() || p.instanceId.rfind(enumerator + u"\\", 0) == 0) nodes->push_back(id);
    }
    return ERROR_SUCCESS;
  }
  DWORD GetNodeProperties(pal::DEVINST node, pal::DeviceNodeProperties* props) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    *props = it->second.props;
    return ERROR_SUCCESS;
  }
  DWORD GetParent(pal::DEVINST node, pal::DEVINST* parent) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = nodes_.find(node);
    // An unknown node and a node whose parent is 0 give the same error, which is how a walk up the
    // tree ends.
    if (it == nodes_.end() || !it->second.props.parent) return ERROR_NOT_FOUND;
    *parent = it->second.props.parent;
    return ERROR_SUCCESS;
  }
  DWORD GetInstanceId(pal::DEVINST node, std::u16string* id) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    *id = it->second.props.instanceId;
    return ERROR_SUCCESS;
  }
  DWORD LocateNode(const std::u16string& instanceId, pal::DEVINST* node) override {
    std::lock_guard<std::mutex> l(m_);
    for (auto& [id, n] : nodes_) {
      // Instance ids are compared without regard to case. Absent nodes are found too.
      if (PalEqualNoCase(n.props.instanceId, instanceId)) {
        *node = id;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NOT_FOUND;
  }
  DWORD GetInterfaces(const GUID& cls, const std::u16string& instanceId, bool presentOnly,
                      std::vector<std::u16string>* paths) override {
    std::lock_guard<std::mutex> l(m_);
    paths->clear();
    // Without an instance id the question is about all nodes, so an empty result is still a
    // success. With one, only an unknown id is ERROR_NOT_FOUND; a known node that is absent or
    // lacks the class gives success and an empty list.
    bool found = instanceId.empty();
    for (auto id : order_) {
      const Node& n = nodes_[id];
      if (!instanceId.empty() && !PalEqualNoCase(n.props.instanceId, instanceId)) continue;
      found = true;
      if (presentOnly && !n.props.present) continue;
      for (const auto& [g, path] : n.interfaces) {
        if (SameGuid(g, cls)) paths->push_back(path);
      }
    }
    return found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
  }
  DWORD GetDeviceRegistryDword(const std::u16string& instanceId, const std::u16string& name,
                               DWORD* value) override {
    std::lock_guard<std::mutex> l(m_);
    for (auto& [id, n] : nodes_) {
      if (n.props.instanceId == instanceId) {
        auto it = n.dwords.find(name);
        if (it == n.dwords.end()) return ERROR_FILE_NOT_FOUND;
        *value = it->second;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD DisableNode(pal::DEVINST, DWORD) override { return ERROR_SUCCESS; }
  DWORD EnableNode(pal::DEVINST, DWORD) override { return ERROR_SUCCESS; }
  // The callback is dropped, so the fake announces no change by itself. A test changes the tree
  // and then calls ManageCycle to have it noticed.
  DWORD RegisterNotification(const GUID&, pal::DeviceNotifyCallback, DWORD* cookie) override {
    *cookie = 1;
    return ERROR_SUCCESS;
  }
  void UnregisterNotification(DWORD) override {}

 private:
  std::mutex m_;
  std::map<pal::DEVINST, Node> nodes_;
  std::vector<pal::DEVINST> order_;
};

// The fake under the device setup contract: one device that comes and goes.
class FakeSetupSubject : public kvtest::DeviceSetupSubject {
 public:
  bool Start(std::string*) override {
    // The device needs a hub as its parent; node 2 is the one that Unplug and Replug switch.
    setup_.Add(1, u"USB\\ROOT_HUB30\\4&1", 0, u"usbhub3");
    setup_.Add(2, kId, 1);
    return true;
  }
  pal::IDeviceSetup& Setup() override { return setup_; }
  std::u16string DeviceId() override { return kId; }
  void Unplug() override { setup_.SetPresent(2, false); }
  void Replug() override { setup_.SetPresent(2, true); }

 private:
  static constexpr const char16_t* kId = u"USB\\VID_1234&PID_0001\\SER1";
  FakeSetup setup_;
};

// Records what the manager reports. The tests read the members without a lock right after
// ManageCycle, so they rely on the callbacks having run by the time it returns.
class Events : public IUsbPlugEvents {
 public:
  void OnDevicePlugged(UsbDevInstance* i, BOOL) override {
    Seen s{i->nUniqId, i->nParentUniqId, i->nInterface, i->portPath};
    s.vid = i->devDescr.idVendor;
    s.pid = i->devDescr.idProduct;
    s.bcd = i->devDescr.bcdDevice;
    s.cls = {i->devDescr.bDeviceClass, i->devDescr.bDeviceSubClass, i->devDescr.bDeviceProtocol};
    s.serial = i->szSerial;
    // Keyed by instance id, so a later plug of the same device replaces its record. An unplug does
    // not erase it, which lets tests look up the uniqId of a device that is gone.
    plugged[i->szInstanceId] = s;
    ++plugs;
  }
  void OnDeviceUnplugged(uint32_t id) override { unplugged.push_back(id); }
  void ApplyRuleToDevices() override {}
  struct Seen {
    // OnDevicePlugged fills these three and portPath by position, so their order must match its
    // initializer list. The members with defaults are set by name.
    uint32_t uniqId, parent, iface;
    uint64_t portPath;
    uint16_t vid = 0, pid = 0, bcd = 0;
    std::vector<int> cls;
    std::u16string serial;
  };
  std::map<std::u16string, Seen> plugged;
  std::vector<uint32_t> unplugged;
  int plugs = 0;
};

class Settings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  BOOL GetDoNotObtainDeviceName() override { return 1; }
  BOOL GetRemoveSerial(std::vector<uint8_t>*) override { return FALSE; }
};

const std::u16string kDev = u"USB\\VID_1234&PID_0001\\SER1";
// IFA stands where "MI_" and a number would be, so the interface number cannot be read from the
// id.
const std::u16string kIfA = u"USB\\VID_1234&PID_0001&IFA\\6&1&0&1";
const std::u16string kIfB = u"USB\\VID_1234&PID_0001&IFB\\6&1&0&2";
const std::u16string kNoPort = u"USB\\VID_2222&PID_0002\\SER2";
const std::u16string kVirtual = u"USB\\VID_3333&PID_0003\\V1";
const std::u16string kUnderVhc = u"USB\\VID_4444&PID_0004\\V2";
const std::u16string kCitrix = u"USB\\VID_5555&PID_0005\\C1";
const std::u16string kBehindAmd = u"USB\\VID_6666&PID_0006\\S6";

class EnumerationEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    hubs_.AddHostController(u"HCD0", u"ROOT0");
    hubs_.AddHub(u"ROOT0", 4);
    hubs_.AddHub(u"HUBA", 4);
    auto dev = std::make_shared<FakeDevice>();
    dev->address = 5;
    // Port 3 agrees with the address 3 given to node 10 below. The fake hubs and the setup nodes
    // are two separate descriptions of one tree and have to be kept in step.
    hubs_.Port(u"ROOT0", 3).device = dev;
    // HUBA hangs on root port 2, which is also the address of its node 5.
    hubs_.Port(u"ROOT0", 2).childHub = u"HUBA";
    hubs_.Port(u"ROOT0", 2).hubAddress = 2;
    auto behind = std::make_shared<FakeDevice>();
    behind->address = 44;
    hubs_.Port(u"HUBA", 4).device = behind;

    setup_ = std::make_shared<FakeSetup>();
    auto& s = *setup_;
    s.Add(1, u"PCI\\VEN_8086&DEV_0001\\HC", 0, u"usbxhci");
    s.At(1).interfaces.push_back({pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, u"\\\\.\\HCD0"});
    s.Add(2, u"USB\\ROOT_HUB30\\4&1", 1, u"usbhub3");
    s.At(2).interfaces.push_back({pal::GUID_DEVINTERFACE_USB_HUB, u"\\\\.\\ROOT0"});
    s.Add(5, u"USB\\VID_1022&PID_7914\\HUB", 2, u"usbhub");
    s.At(5).interfaces.push_back({pal::GUID_DEVINTERFACE_USB_HUB, u"\\\\.\\HUBA"});
    s.At(5).props.hasAddress = true;
    s.At(5).props.address = 2;
    s.At(5).props.hardwareIds = {u"USB\\VID_1022&PID_7914&REV_0020"};

    s.Add(10, kDev, 2, u"WinUSB");
    s.At(10).props.hasAddress = true;
    s.At(10).props.address = 3;
    s.At(10).props.locationInfo = u"Port_#0003.Hub_#0001";
    s.At(10).props.hardwareIds = {u"USB\\VID_1234&PID_0001&REV_0100"};
    s.At(10).props.compatibleIds = {u"USB\\DevClass_00&SubClass_00&Prot_00"};
    // Both interfaces have node 10 as parent and are added A first, then B. That order is what
    // gives them the numbers 0 and 1 in the first scan.
    s.Add(11, kIfA, 10, u"HidUsb");
    s.At(11).props.compatibleIds = {u"USB\\Class_03&SubClass_01&Prot_01"};
    s.Add(12, kIfB, 10, u"WinUSB");
    s.At(12).props.compatibleIds = {u"USB\\Class_FF&SubClass_00&Prot_00"};

    s.Add(20, kNoPort, 2);
    s.At(20).props.hasAddress = true;
    s.At(20).props.address = 9;  // the root hub has four ports

    // Three ways to be left out: node 30 by its own bus type, node 31 only by its ancestor 32,
    // whose service is zqusbhc3, and node 40 by its own service. Node 30 also has the shared
    // interface, which node 31 lacks.
    s.Add(30, kVirtual, 2);
    s.At(30).props.hasBusType = true;
    s.At(30).props.busType = pal::GUID_BUS_TYPE_ZQVIRTUAL;
    s.At(30).interfaces.push_back({pal::GUID_DEVINTERFACE_ZQUSB_SHARED, u"\\\\.\\zqv1"});
    s.Add(32, u"ROOT\\ZQUSBHC3\\0000", 0, u"zqusbhc3");
    s.Add(33, u"USB\\ROOT_HUB\\ZQ", 32, u"usbhub");
    s.Add(31, kUnderVhc, 33);
    s.Add(40, kCitrix, 2, u"Ctxusbr");

    // Address and location disagree on purpose. HUBA has four ports and its device sits in port 4,
    // so address 7 leads nowhere while Port_#0004 leads to the device.
    s.Add(50, kBehindAmd, 5);
    s.At(50).props.hasAddress = true;
    s.At(50).props.address = 7;
    s.At(50).props.locationInfo = u"Port_#0004.Hub_#0002";
    // Installed last, once the tree is complete. The backend is global to the process, so the one
    // it replaces is kept for TearDown.
    previous_ = pal::SetDeviceSetup(setup_);
  }
  // The manager is a local of each test body and is already destroyed here, so it does not outlive
  // the fake backend it was using.
  void TearDown() override { pal::SetDeviceSetup(previous_); }

  kvtest::ScopedRoot root_;
  LogCapture log_{10};
  RecordingDriver loader_{u"zqusbload2"};
  FakeHubTree hubs_;
  std::shared_ptr<FakeSetup> setup_;
  std::shared_ptr<pal::IDeviceSetup> previous_;
  Events events_;
  Settings settings_;
};

}  // namespace

TEST_F(EnumerationEdges, WhatIsListedAndWhere) {
  CPlugUnplugManager m(&events_, &settings_);
  m.ManageCycle();
  auto& p = events_.plugged;
  ASSERT_EQ(p.count(kDev), 1u);
  // Each hub level adds a byte above the last: port 3 on the root hub gives 0x0301, and the device
  // in port 4 of the hub in root port 2 gives 0x040201. Byte 0 is 1 in both.
  EXPECT_EQ(p[kDev].portPath, 0x0301u);
  // Interfaces without "MI_" are numbered per parent in the order they are first seen.
  ASSERT_EQ(p.count(kIfA), 1u);
  ASSERT_EQ(p.count(kIfB), 1u);
  EXPECT_EQ(p[kIfA].iface, 0u);
  EXPECT_EQ(p[kIfB].iface, 1u);
  EXPECT_EQ(p[kIfA].parent, p[kDev].uniqId);
  // A port that cannot be read gives no port path, not the port number in byte 0.
  ASSERT_EQ(p.count(kNoPort), 1u);
  EXPECT_EQ(p[kNoPort].portPath, kNoPortPath);
  // Behind a hub whose addresses are no port numbers the location's port is used.
  ASSERT_EQ(p.count(kBehindAmd), 1u);
  EXPECT_EQ(p[kBehindAmd].portPath, 0x040201u);
  // The address 7 is reported as 0 here, not as the raw value.
  EXPECT_TRUE(log_.Contains(u"port number from address (0) and from location (4) are different!"));
  // Never listed: this system's virtual devices and another product's devices.
  EXPECT_EQ(p.count(kVirtual), 0u);
  EXPECT_EQ(p.count(kUnderVhc), 0u);
  EXPECT_EQ(p.count(kCitrix), 0u);
  EXPECT_TRUE(log_.Contains(u"Device shared by citrix. devInst: " + kCitrix));
  // The shared virtual device gets its own driver back; the other one is left alone.
  auto calls = loader_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x80006068u);
  EXPECT_EQ(calls[0].in, usbtest::WideBytes(kVirtual));
  // The five are the device, its two interfaces, the one with the unreadable port and the one
  // behind HUBA.
  EXPECT_EQ(events_.plugs, 5);

  // A second cycle changes nothing: the unreadable port is no move.
  m.ManageCycle();
  EXPECT_EQ(events_.plugs, 5);
  EXPECT_TRUE(events_.unplugged.empty());
  // Both hubs are listed; the root hub is host controller 0's.
  auto hubs = m.GetHubList();
  ASSERT_EQ(hubs.size(), 2u);
  // Node 2 is the root hub. Node 5, the hub below it, carries 255 instead of a controller number.
  for (const auto& h : hubs) EXPECT_EQ(h.hcNumber, h.node == 2 ? 0 : 255);
}

TEST_F(EnumerationEdges, InterfaceNumbersStayWithTheirNodes) {
  CPlugUnplugManager m(&events_, &settings_);
  m.ManageCycle();
  // A copy, because plugging the nodes in again overwrites the records in events_.plugged.
  auto first = events_.plugged;
  for (pal::DEVINST n : {10, 11, 12}) setup_->SetPresent(n, false);
  m.ManageCycle();
  EXPECT_EQ(events_.unplugged.size(), 3u);
  // Back in the other order: each interface keeps its number and its uniqId.
  setup_->Reverse();
  for (pal::DEVINST n : {10, 11, 12}) setup_->SetPresent(n, true);
  m.ManageCycle();
  for (const auto& id : {kDev, kIfA, kIfB}) {
    SCOPED_TRACE(PalUtf16ToUtf8(id));
    EXPECT_EQ(events_.plugged[id].iface, first[id].iface);
    EXPECT_EQ(events_.plugged[id].uniqId, first[id].uniqId);
    EXPECT_EQ(events_.plugged[id].parent, first[id].parent);
  }
}

// What a scan learns of the nodes above a device holds for that scan only: a host controller
// that turns into this system's virtual one hides every device below it from the next scan
// (however many share it), and shows them again once it is no longer.
TEST_F(EnumerationEdges, AncestorsAreReadAgainInEachScan) {
  const std::u16string kSecond = u"USB\\VID_4444&PID_0005\\V3";
  // A second device under hub 33, so that two devices share the ancestors 33 and 32.
  setup_->Add(34, kSecond, 33);
  // With an ordinary controller service on node 32 the devices below it are listed. This service
  // is the only thing the test changes between scans.
  setup_->At(32).props.service = u"usbxhci";
  CPlugUnplugManager m(&events_, &settings_);
  m.ManageCycle();
  ASSERT_EQ(events_.plugged.count(kUnderVhc), 1u);
  ASSERT_EQ(events_.plugged.count(kSecond), 1u);
  ASSERT_EQ(events_.plugged.count(kDev), 1u);
  const int plugs = events_.plugs;

  setup_->At(32).props.service = u"zqusbhc3";
  m.ManageCycle();
  std::vector<uint32_t> gone = events_.unplugged;
  // Sorted on both sides, since the order of the unplug reports does not matter. Comparing whole
  // lists also shows that no other device was reported as gone.
  std::sort(gone.begin(), gone.end());
  std::vector<uint32_t> expected = {events_.plugged[kUnderVhc].uniqId,
                                    events_.plugged[kSecond].uniqId};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);

  setup_->At(32).props.service = u"usbxhci";
  // Records outlive an unplug, so without clearing them the counts below would pass on the old
  // entries. The plugs counter is not reset and has to grow by exactly two.
  events_.plugged.clear();
  m.ManageCycle();
  EXPECT_EQ(events_.plugs, plugs + 2);
  EXPECT_EQ(events_.plugged.count(kUnderVhc), 1u);
  EXPECT_EQ(events_.plugged.count(kSecond), 1u);
}

// The ids are read wherever in a text they begin and in any case; where a text holds its
// lead more than once, the first place the whole expression matches counts.
TEST_F(EnumerationEdges, IdsAreFoundWhereverTheyBeginAndInAnyCase) {
  struct Case {
    const char16_t* instanceId;
    const char16_t* hardwareId;
    const char16_t* compatibleId;
    // The product id comes from the hardware id when that matches: the second case gives 0x2223,
    // not the 0x2222 of the instance id. In the last case "PCI\VEN_1" matches nothing, so vendor
    // and product come from the instance id and the revision stays 0.
    uint16_t vid, pid, bcd;
    // Class, subclass and protocol count only together: the third case has class 08 and subclass
    // 06 but no protocol, and all three stay 0. Both the "Class_" and the "DevClass_" forms are
    // read.
    std::vector<int> cls;
    // The serial keeps its case, as "ser9" shows.
    const char16_t* serial;
  };
  // In the third case the vendor is found at the first "USB\VID_", giving 0x0001. The product and
  // revision need a longer match, which fails there because "&X" follows, and succeeds at the
  // second place with 0x3333 and 0x0400.
  const Case cases[] = {
      {u"USB\\vid_abcd&pid_1234\\ser9",
       u"usb\\vid_abcd&pid_1234&rev_0102",
       u"usb\\class_03&subclass_01&prot_02",
       0xABCD,
       0x1234,
       0x0102,
       {3, 1, 2},
       u"ser9"},
      {u"USB\\VID_1111&PID_2222\\S2",
       u"ACPI\\USB\\VID_1111&PID_2223&REV_0300",
       u"HID\\USB\\DevClass_E0&SubClass_01&Prot_01",
       0x1111,
       0x2223,
       0x0300,
       {0xE0, 1, 1},
       u"S2"},
      {u"USB\\VID_1111&PID_2224\\S3",
       u"USB\\VID_1&X USB\\VID_2222&PID_3333&REV_0400",
       u"USB\\Class_08&SubClass_06",
       0x0001,
       0x3333,
       0x0400,
       {0, 0, 0},
       u"S3"},
      {u"USB\\VID_5555&PID_6666\\S4",
       u"PCI\\VEN_1",
       u"usb\\devclass_ff&subclass_ff&prot_ff",
       0x5555,
       0x6666,
       0,
       {0xFF, 0xFF, 0xFF},
       u"S4"},
  };
  // Starts above the ids used in SetUp, so that no existing node is overwritten.
  pal::DEVINST node = 60;
  for (const Case& c : cases) {
    setup_->Add(node, c.instanceId, 2);
    setup_->At(node).props.hardwareIds = {c.hardwareId};
    setup_->At(node).props.compatibleIds = {c.compatibleId};
    ++node;
  }
  CPlugUnplugManager m(&events_, &settings_);
  m.ManageCycle();
  for (const Case& c : cases) {
    SCOPED_TRACE(PalUtf16ToUtf8(c.instanceId));
    auto it = events_.plugged.find(c.instanceId);
    ASSERT_NE(it, events_.plugged.end());
    EXPECT_EQ(it->second.vid, c.vid);
    EXPECT_EQ(it->second.pid, c.pid);
    EXPECT_EQ(it->second.bcd, c.bcd);
    EXPECT_EQ(it->second.cls, c.cls);
    EXPECT_EQ(it->second.serial, std::u16string(c.serial));
  }
}

namespace kvtest {
// googletest wants a typed suite instantiated in the namespace where it was registered, hence the
// reopened kvtest.
INSTANTIATE_TYPED_TEST_SUITE_P(EnumerationFakeSetup, DeviceSetupContract, FakeSetupSubject);
}  // namespace kvtest
