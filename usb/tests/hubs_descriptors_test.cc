// Port paths, the port list, the speed table and descriptor reading with its fallback from
// the hub to the device, against a small fake tree of hubs in the device namespace.
#include <gtest/gtest.h>

#include <deque>

#include "pal/file.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/testing/testing.h"
#include "usb/tests/fake_hub_tree.h"
#include "usb/tests/usb_test_support.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_hubs.h"
#include "usb/usb_instance.h"
#include "usb/zq_usb_api.h"

using usbtest::FakeDevice;
using usbtest::FakeHubTree;
using usbtest::LogCapture;
using usbtest::RecordingDriver;

namespace {

// The tests feed hand-built descriptor bytes and hub records to the parsing, listing and speed
// functions, and run path search and descriptor reading against a fake hub tree. Small builders
// put together configurations and strings, so that a case can break one property at a time.
// Descriptor reading also gets a fake sharing device, which answers what the hub refuses. Tests
// that open devices first create a scoped root and then the tree, and change the tree's live
// device objects between calls.
std::shared_ptr<FakeDevice> Device(uint16_t address) {
  auto d = std::make_shared<FakeDevice>();
  d->address = address;
  return d;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// wTotalLength is stored low byte first, so 41 becomes 41, 0. The last two bytes are bmAttributes
// (bus powered) and bMaxPower, where 50 means 100 mA.
std::vector<uint8_t> ConfigHeader(uint16_t total, uint8_t interfaces, uint8_t value, uint8_t iConf = 0) {
  return {9, 2, uint8_t(total), uint8_t(total >> 8), interfaces, value, iConf, 0x80, 50};
}
std::vector<uint8_t> Iface(uint8_t num, uint8_t alt, uint8_t eps, uint8_t cls, uint8_t sub = 0, uint8_t prot = 0) {
  return {9, 4, num, alt, eps, cls, sub, prot, 0};
}
// Bit 7 of the address marks an IN endpoint, so 0x81 is IN 1 and 0x02 is OUT 2. Attributes 2 means
// bulk and 3 interrupt; the packet size bytes 0x00, 0x02 make 512.
std::vector<uint8_t> Ep(uint8_t address, uint8_t attributes = 2) {
  return {7, 5, address, attributes, 0x00, 0x02, 0};
}
// A configuration with its wTotalLength set to the bytes given.
std::vector<uint8_t> Config(std::initializer_list<std::vector<uint8_t>> body, uint8_t value = 1,
                            uint8_t iConf = 0) {
  auto c = Cat(body);
  // The total counts the body as given, broken parts included, so a malformed body is not also
  // refused for a wrong total.
  size_t total = c.size() + 9;
  // bNumInterfaces stays 0 whatever the body holds. Cases that must parse therefore also require
  // that the parser does not check it against the interfaces found.
  uint8_t interfaces = 0;
  return Cat({ConfigHeader(uint16_t(total), interfaces, value, iConf), c});
}
std::vector<uint8_t> StringDesc(const std::u16string& s) {
  // bLength counts the two header bytes and two per character, with no terminator: Acme gives 10.
  // It is a single byte, so the text may have at most 126 characters.
  std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
  for (char16_t c : s) {
    d.push_back(uint8_t(c));
    d.push_back(uint8_t(c >> 8));
  }
  return d;
}

// A tree: HCD0 -> ROOT0 (4 ports): 3 = device 5, 2 = hub HUBA (4 ports): 4 = device 7.
struct SmallTree {
  FakeHubTree tree;
  // Maps a host controller number to its root hub path. The number ends up, plus one, in the
  // lowest byte of a port path.
  HostControllerMap map{{0, u"\\\\.\\ROOT0"}};
  SmallTree() {
    tree.AddHostController(u"HCD0", u"ROOT0");
    tree.AddHub(u"ROOT0", 4);
    tree.AddHub(u"HUBA", 4);
    tree.Port(u"ROOT0", 3).device = Device(5);
    tree.Port(u"ROOT0", 2).childHub = u"HUBA";
    tree.Port(u"ROOT0", 2).hubAddress = 2;
    tree.Port(u"HUBA", 4).device = Device(7);
  }
};

}  // namespace

TEST(PortPath, FromTheRootHubDown) {
  kvtest::ScopedRoot root;
  SmallTree t;
  uint64_t path = 0;
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD0", 5, t.map, &path));
  // Read from the low byte up: 0x01 is controller 0 plus one, 0x03 is the port on the root hub.
  EXPECT_EQ(path, 0x0301u);
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD0", 7, t.map, &path));
  // Each tier adds a byte above the last: controller byte 01, root port 02, then port 04 on HUBA.
  EXPECT_EQ(path, 0x040201u);
  // The hub itself is found at its own port.
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD0", 2, t.map, &path));
  EXPECT_EQ(path, 0x0201u);
  // No device or hub in the tree has address 99, so the search must visit every branch and report
  // failure.
  EXPECT_FALSE(FindPortPath(u"\\\\.\\HCD0", 99, t.map, &path));
  // A root hub that is not in the map gives host-controller byte 0.
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD0", 7, HostControllerMap{{3, u"\\\\.\\OTHER"}}, &path));
  EXPECT_EQ(path, 0x040200u);
  // Host controller number 2 gives byte 3.
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD0", 5, HostControllerMap{{2, u"\\\\.\\ROOT0"}}, &path));
  EXPECT_EQ(path, 0x0303u);
}

TEST(PortPath, EightTiersDeepKeepsTheFirstSeven) {
  kvtest::ScopedRoot root;
  FakeHubTree tree;
  tree.AddHostController(u"HCD1", u"R");
  tree.AddHub(u"R", 8);
  std::u16string parent = u"R";
  // Ports 1..8 on the way down: R:1 -> T1:2 -> T2:3 ... -> T7:8 -> device.
  for (int tier = 1; tier <= 7; ++tier) {
    std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + tier));
    tree.AddHub(name, 8);
    tree.Port(parent, tier).childHub = name;
    // Hubs get addresses 11 to 17, all different from the device's 50, so the search cannot stop
    // early at a hub.
    tree.Port(parent, tier).hubAddress = uint16_t(10 + tier);
    parent = name;
  }
  tree.Port(parent, 8).device = Device(50);
  uint64_t path = 0;
  ASSERT_TRUE(FindPortPath(u"\\\\.\\HCD1", 50, HostControllerMap{{1, u"\\\\.\\R"}}, &path));
  // Controller 1 gives the low byte 02 and ports 1 to 7 fill the other seven bytes of the 64-bit
  // value. Port 8, the device's own, no longer fits and is dropped.
  EXPECT_EQ(path, 0x0706050403020102ull);
  // MakePortPath takes the controller byte as it is, so 1 stays 01 here, whereas FindPortPath adds
  // one to the controller number.
  EXPECT_EQ(MakePortPath(1, {1, 2, 3, 4, 5, 6, 7, 8}), 0x0706050403020101ull);
  EXPECT_EQ(MakePortPath(0, {}), 0u);
}

TEST(EmptyPorts, EveryPortWithoutAHubOnce) {
  // A record names its parent by node and its port on that parent. Only root hubs carry a
  // controller number in these records; the others pass 255 and must get theirs through the parent
  // chain.
  auto hub = [](pal::DEVINST node, pal::DEVINST parent, uint8_t port, uint8_t count, uint8_t hc) {
    UsbHubRecord r;
    r.node = node;
    r.parent = parent;
    r.port = port;
    r.portCount = count;
    r.hcNumber = hc;
    return r;
  };
  // Root hub of host controller 0 with four ports, a hub with four ports on its port 2.
  std::vector<UsbHubRecord> hubs = {hub(10, 1, 0, 4, 0), hub(11, 10, 2, 4, 255)};
  auto ports = CollectEmptyPorts(hubs);
  // Sorted so that the comparison does not depend on the order in which ports are collected.
  std::sort(ports.begin(), ports.end());
  // Root port 2 is missing because the second hub occupies it; that hub's four ports appear
  // instead, as 0x010201 to 0x040201.
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x0101, 0x0301, 0x0401, 0x010201, 0x020201, 0x030201,
                                          0x040201}));
  // A second root hub (host controller 1) adds its own; an orphan hub adds nothing; a hub
  // that could not be read (255 ports) adds nothing.
  hubs.push_back(hub(20, 2, 0, 2, 1));
  hubs.push_back(hub(30, 99, 1, 4, 255));
  // This hub still occupies port 1 of the second root hub although its own ports are unknown. Of
  // that root only port 2 remains, which is the single new value 0x0202.
  hubs.push_back(hub(21, 20, 1, 255, 255));
  ports = CollectEmptyPorts(hubs);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x0101, 0x0202, 0x0301, 0x0401, 0x010201, 0x020201,
                                          0x030201, 0x040201}));
  // Nothing below the seventh tier, even for a chain of hubs that points at itself.
  std::vector<UsbHubRecord> loop = {hub(1, 0, 0, 1, 0), hub(2, 1, 1, 1, 255), hub(3, 2, 1, 1, 255)};
  // Closes the ring 1 to 2 to 3 and back to 1. The check below can pass only if the walk up or
  // down the chain is bounded.
  loop[0].parent = 3;
  EXPECT_FALSE(CollectEmptyPorts(loop).empty());
}

TEST(Speed, Table) {
  // Fields 0 to 2 map to speeds 1 to 3, and 3 or anything higher to 4. With field 2, flag 1 or 4
  // lifts the result to 4 while flag 2 does not, and flags count only when v2 is true.
  const struct {
    uint8_t field;
    bool v2;
    DWORD flags;
    uint8_t speed;
  } cases[] = {
      {0, false, 0, 1}, {1, false, 0, 2}, {2, false, 0, 3}, {2, true, 0, 3},
      {2, true, 1, 4},  {2, true, 4, 4},  {2, true, 2, 3}, {2, false, 1, 3},
      {3, false, 0, 4}, {9, false, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.field) << " " << c.v2 << " " << c.flags);
    EXPECT_EQ(SpeedFromConnectionInfo(c.field, c.v2, c.flags), c.speed);
  }
  // The low-speed flag wins over any packet size. Without it endpoint 0 decides, with the border
  // between 63 (full speed, 2) and 64 (high speed, 3).
  const struct {
    uint8_t lowSpeed;
    uint8_t maxPacket0;
    uint8_t speed;
  } legacy[] = {{1, 8, 1}, {1, 64, 1}, {0, 8, 2}, {0, 32, 2}, {0, 63, 2}, {0, 64, 3}, {0, 255, 3}};
  for (const auto& c : legacy) {
    SCOPED_TRACE(testing::Message() << "legacy " << int(c.lowSpeed) << " " << int(c.maxPacket0));
    EXPECT_EQ(SpeedFromLegacyConnectionInfo(c.lowSpeed, c.maxPacket0), c.speed);
  }
}

TEST(Speed, FromTheHub) {
  kvtest::ScopedRoot root;
  SmallTree t;
  auto dev = t.tree.Port(u"ROOT0", 3).device;
  HANDLE hub = OpenHubPath(u"\\\\.\\ROOT0");
  ASSERT_NE(hub, INVALID_HANDLE_VALUE);
  USB_DEVICE_DESCRIPTOR d;
  uint8_t speed = 0;

  dev->speed = UsbHighSpeed;
  dev->v2 = true;
  // The connection data alone says high speed, which would give 3; the V2 flag is what makes the
  // expected result 4.
  dev->v2Flags = USB_V2_FLAG_OPERATING_AT_SUPER_SPEED;
  ASSERT_EQ(GetUsbDevDescr(hub, 3, &d, &speed), 0u);
  EXPECT_EQ(speed, 4);
  EXPECT_EQ(d.idVendor, 0x1234);

  // The older data with a 64-byte endpoint 0 and no low-speed flag gives high speed; with
  // an 8-byte one, full speed.
  dev->legacyOnly = true;
  // The older data cannot express full speed: the fake sends flag 0, as for high speed. The result
  // then follows bMaxPacketSize0, so this device is reported as 3 with 64 bytes and as 2 with 8.
  dev->speed = UsbFullSpeed;
  dev->descriptor.bMaxPacketSize0 = 64;
  ASSERT_EQ(GetUsbDevDescr(hub, 3, &d, &speed), 0u);
  EXPECT_EQ(speed, 3);
  dev->descriptor.bMaxPacketSize0 = 8;
  ASSERT_EQ(GetUsbDevDescr(hub, 3, &d, &speed), 0u);
  EXPECT_EQ(speed, 2);
  dev->descriptor.bMaxPacketSize0 = 64;
  // The packet size is back at 64, which alone would mean high speed, so the result 1 shows that
  // the low-speed flag is looked at first.
  dev->speed = UsbLowSpeed;
  ASSERT_EQ(GetUsbDevDescr(hub, 3, &d, &speed), 0u);
  EXPECT_EQ(speed, 1);

  // A descriptor that is not one, bad ports and bad handles.
  dev->legacyOnly = false;
  dev->descriptor.bLength = 12;
  // 87 is ERROR_INVALID_PARAMETER. The hub's answer itself succeeds here; the refusal comes from
  // checking the 18-byte descriptor's bLength.
  EXPECT_EQ(GetUsbDevDescr(hub, 3, &d, &speed), 87u);
  EXPECT_EQ(GetUsbDevDescr(hub, 0, &d, &speed), 87u);
  EXPECT_EQ(GetUsbDevDescr(hub, 128, &d, &speed), 87u);
  EXPECT_EQ(GetUsbDevDescr(nullptr, 3, &d, &speed), 87u);
  EXPECT_EQ(GetUsbDevDescr(hub, 3, nullptr, &speed), 87u);
  CloseHandle(hub);
}

TEST(ParseConfDescr, MalformedDescriptorsAreRefused) {
  // A class descriptor (type 0x21) stands between the interface and its two endpoints, so the
  // parser has to step over it while counting endpoints. The whole is 9 + 9 + 9 + 7 + 7 = 41
  // bytes.
  const auto good = Config({Iface(0, 0, 2, 3, 1, 1), {9, 0x21, 1, 1, 0, 1, 0x22, 0x40, 0}, Ep(0x81, 3),
                            Ep(0x02, 3)});
  // Takes the bytes by value, so the shared well-formed sample stays intact for the other cases.
  auto withTotal = [](std::vector<uint8_t> c, uint16_t total) {
    c[2] = uint8_t(total);
    c[3] = uint8_t(total >> 8);
    return c;
  };
  auto patched = [](std::vector<uint8_t> c, size_t at, uint8_t v) {
    c[at] = v;
    return c;
  };
  // Most rows break one length or count. A zero bLength is fatal while announced endpoints are
  // still owed, but otherwise ends the walk, and the 0xFF bytes behind it are not examined. A lone
  // trailing byte is refused, as it has no room for a type.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    BOOL ok;
  } cases[] = {
      {"well formed", good, TRUE},
      {"shorter than its header", {9, 2, 9, 0, 0}, FALSE},
      {"not a configuration", patched(good, 1, 1), FALSE},
      {"wTotalLength beyond the bytes read", withTotal(good, uint16_t(good.size() + 1)), FALSE},
      {"wTotalLength below the header", withTotal(good, 8), FALSE},
      {"header bLength beyond wTotalLength", patched(good, 0, 200), FALSE},
      {"header bLength below 9", patched(good, 0, 4), FALSE},
      {"two endpoints announced, one there", Config({Iface(0, 0, 2, 8), Ep(0x81)}), FALSE},
      {"endpoint bLength beyond the end", Config({Iface(0, 0, 1, 8), {200, 5, 0x81, 2, 0, 2, 0}}), FALSE},
      {"endpoint shorter than 7", Config({Iface(0, 0, 1, 8), {3, 5, 0x81}}), FALSE},
      {"interface shorter than 9", Config({{5, 4, 0, 0, 0}}), FALSE},
      {"descriptor of length 1", Config({{1, 0x24}, Iface(0, 0, 0, 8)}), FALSE},
      {"zero length before the endpoints", Config({Iface(0, 0, 1, 8), {0, 5}, Ep(0x81)}), FALSE},
      {"zero length ends the walk", Config({Iface(0, 0, 0, 8), {0, 0}, {0xFF, 0xFF}}), TRUE},
      {"a lone trailing byte", Config({Iface(0, 0, 0, 8), {7}}), FALSE},
      {"over-long class descriptor", Config({{60, 0x24, 1, 2}}), FALSE},
      {"endpoint missing at the end", Config({Iface(0, 0, 1, 8)}), FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so any read past the end is caught by the sanitizers.
    auto bytes = std::make_unique<uint8_t[]>(c.bytes.size());
    std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    UsbConfigMap map;
    std::vector<uint8_t> indices;
    EXPECT_EQ(ParseConfDescr(bytes.get(), c.bytes.size(), nullptr, &indices, &map), c.ok);
    // A refused configuration must leave no partial entry in the map.
    EXPECT_EQ(map.size(), c.ok ? 1u : 0u);
  }
}

TEST(ParseConfDescr, GroupsAlternateSettingsAndCollectsClasses) {
  auto c = Config({Iface(0, 0, 1, 0xFF), Ep(0x81), Iface(0, 1, 2, 0xFF), Ep(0x81), Ep(0x02),
                   {5, 0x24, 1, 2, 3}, Iface(1, 0, 0, 3, 1, 2)},
                  2, 4);
  UsbDevInstance inst;
  // Index 1 is there beforehand, as if from the device descriptor. Parsing must append the
  // configuration's string index 4, keep the 1 and add nothing for the interfaces, whose index is
  // 0.
  std::vector<uint8_t> indices = {1};
  ASSERT_TRUE(ParseConfDescr(c.data(), c.size(), &inst, &indices, nullptr));
  EXPECT_EQ(indices, (std::vector<uint8_t>{1, 4}));
  ASSERT_EQ(inst.configs.size(), 1u);
  // The key is bConfigurationValue, 2 here, not the position in the list of configurations.
  ASSERT_EQ(inst.configsByValue.count(2), 1u);
  const UsbConfigRecord& r = inst.configsByValue[2];
  EXPECT_EQ(r.raw, c);
  // Interfaces group by number: both settings of interface 0 share the first group, and interface
  // 1 has its own.
  ASSERT_EQ(r.groups.size(), 2u);
  ASSERT_EQ(r.groups[0].size(), 2u);
  EXPECT_EQ(r.groups[0][1].desc.bAlternateSetting, 1);
  EXPECT_EQ(r.groups[0][1].endpoints.size(), 2u);
  EXPECT_EQ(r.groups[1][0].desc.bInterfaceNumber, 1);
  ASSERT_EQ(r.others.size(), 1u);
  EXPECT_EQ(r.others[0], (std::vector<uint8_t>{5, 0x24, 1, 2, 3}));
  // Both settings of interface 0 have class 0xFF, 0, 0, yet the triple is listed once; the order
  // is that of first appearance.
  EXPECT_EQ(inst.classes, (std::vector<DevClassTriple>{{0xFF, 0, 0}, {3, 1, 2}}));
}

TEST(StringList, PrefersTheUsLanguageAndCutsToTheBuffer) {
  // Each entry is string index, language and raw descriptor. Index 0 holds the list of languages
  // rather than text.
  std::vector<UsbStringEntry> list = {
      {0, 0, {4, 3, 0x07, 0x04}},
      {2, 0x0407, StringDesc(u"Tastatur")},
      {2, 0x0409, StringDesc(u"Keyboard")},
      {3, 0x0407, StringDesc(u"Nur Deutsch")},
  };
  WCHAR buf[64];
  ASSERT_TRUE(GetStringFromList(2, list, buf, 64));
  EXPECT_EQ(std::u16string(buf), u"Keyboard");
  // With no 0x0409 entry for index 3, the text in another language is used rather than failing.
  ASSERT_TRUE(GetStringFromList(3, list, buf, 64));
  EXPECT_EQ(std::u16string(buf), u"Nur Deutsch");
  EXPECT_FALSE(GetStringFromList(5, list, buf, 64));
  // The buffer still held the previous text, so a failed lookup must clear it.
  EXPECT_EQ(buf[0], 0);
  WCHAR small[4];
  // The size counts characters including the terminator: four leave room for three letters and the
  // zero.
  ASSERT_TRUE(GetStringFromList(2, list, small, 4));
  EXPECT_EQ(std::u16string(small), u"Key");
  // A descriptor whose bLength claims more than it holds gives what it holds.
  list.push_back({6, 0x0409, {40, 3, 'A', 0}});
  // bLength 40 would mean 19 characters, but the entry holds a single one after its header.
  ASSERT_TRUE(GetStringFromList(6, list, buf, 64));
  EXPECT_EQ(std::u16string(buf), u"A");
}

namespace {

// The sharing driver's side of descriptor reads: answers GET_DESCRIPTOR containers from a
// table, completing each at once.
class DescriptorDevice {
 public:
  explicit DescriptorDevice(const std::u16string& name)
      : driver_(name, [this](DWORD code, const std::vector<uint8_t>& in, uint8_t* out,
                             DWORD outLength, DWORD* returned) {
          return Handle(code, in, out, outLength, returned);
        }) {}
  // A configuration is keyed with language 0, for example {2, 1, 0}, and a string with its real
  // language, for example {3, 2, 0x0409}.
  std::map<std::tuple<uint8_t, uint8_t, uint16_t>, std::vector<uint8_t>> answers;  // type, index, lang
  int requests = 0;

 private:
  DWORD Handle(DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD outLength,
               DWORD* returned) {
    std::lock_guard<std::mutex> l(m_);
    if (code == IOCTL_ZQUSB_INITDRIVER) {
      DWORD low;
      std::memcpy(&low, in.data(), 4);
      // The event arrives as the low 32 bits of a handle and is kept for signalling completions,
      // so this request must come before any URB is submitted.
      event_ = pal::HandleFromLow32(low);
      return ERROR_SUCCESS;
    }
    if (code == IOCTL_ZQUSB_SUBMIT_URB) {
      ++requests;
      std::vector<uint8_t> c = in;
      urb_container_header_t h;
      // A container starts with a 24-byte header, followed by the URB; the transfer data begins at
      // byte 160.
      std::memcpy(&h, c.data(), sizeof h);
      _URB_CONTROL_DESCRIPTOR_REQUEST u;
      std::memcpy(&u, c.data() + 24, sizeof u);
      auto it = answers.find({u.DescriptorType, u.Index, u.LanguageId});
      if (it == answers.end()) {
        // The submit call itself still succeeds. The failure travels in the completed container,
        // as an error status and a transfer length of 0.
        h.status = 0xC0000001;
        u.TransferBufferLength = 0;
      } else {
        // The answer is cut to the length the caller asked for, and the URB then reports the bytes
        // really delivered.
        size_t n = std::min<size_t>(it->second.size(), u.TransferBufferLength);
        std::memcpy(c.data() + 160, it->second.data(), n);
        u.TransferBufferLength = uint32_t(n);
      }
      // The header and URB were edited as local copies, so they must go back into the container
      // before it is queued and the event is set.
      std::memcpy(c.data(), &h, sizeof h);
      std::memcpy(c.data() + 24, &u, sizeof u);
      done_.push_back(c);
      SetEvent(event_);
      return ERROR_SUCCESS;
    }
    if (code == IOCTL_ZQUSB_GET_COMPLETE_URB) {
      if (done_.empty()) return ERROR_SUCCESS;
      // The completion stays at the front of the queue, so the caller can fetch it again with a
      // larger buffer.
      if (done_.front().size() > outLength) return ERROR_MORE_DATA;
      std::memcpy(out, done_.front().data(), done_.front().size());
      *returned = DWORD(done_.front().size());
      done_.pop_front();
      // The event stays set while completions remain and is reset with the last one, so a waiter
      // is not left asleep with work queued.
      if (done_.empty()) ResetEvent(event_);
      return ERROR_SUCCESS;
    }
    return ERROR_SUCCESS;
  }
  std::mutex m_;
  HANDLE event_ = nullptr;
  std::deque<std::vector<uint8_t>> done_;
  // Declared last, so it is built after the mutex, queue and answer table that its callback uses,
  // and destroyed before them.
  RecordingDriver driver_;
};

}  // namespace

TEST(DeviceDescriptors, HubFirstThenTheDevice) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  SmallTree t;
  auto dev = t.tree.Port(u"ROOT0", 3).device;
  dev->descriptor.iManufacturer = 1;
  dev->descriptor.iProduct = 2;
  dev->descriptor.bNumConfigurations = 2;
  const auto conf0 = Config({Iface(0, 0, 1, 8, 6, 0x50), Ep(0x81)}, 1);
  const auto conf1 = Config({Iface(0, 0, 0, 0xFF)}, 2, 3);
  // Index 1 is past the end of this list, so the fake hub fails the request and the reader has to
  // turn to the device.
  dev->configs = {conf0};  // the hub does not give configuration 1
  dev->strings[{0, 0}] = {4, 3, 0x09, 0x04};
  dev->strings[{1, 0x0409}] = StringDesc(u"Acme");
  // An odd bLength from the hub is refused.
  dev->strings[{2, 0x0409}] = {5, 3, 'K', 0, 'b'};
  dev->strings[{3, 0x0409}] = StringDesc(u"Config two");

  DescriptorDevice device(u"zqshared1");
  device.answers[{2, 1, 0}] = conf1;
  // The hub's entry for string 2 has bLength 5, which cannot hold whole UTF-16 units, so this
  // answer from the device must be the one kept.
  device.answers[{3, 2, 0x0409}] = StringDesc(u"Keyboard");
  CZqUsbApi api("zqshared1", nullptr);

  UsbDevInstance inst;
  PalStrCopyW(inst.szHubPath, 260, u"\\\\.\\ROOT0");
  PalStrCopyW(inst.szInstanceId, 200, u"USB\\VID_1234&PID_0001\\X");
  inst.nPort = 3;
  ASSERT_EQ(GetDeviceDescriptors(&inst, &api), 0u);
  EXPECT_EQ(inst.devDescr.idVendor, 0x1234);
  // The fake reports high speed and no V2 data, which the speed table turns into 3.
  EXPECT_EQ(inst.speed, 3);
  ASSERT_EQ(inst.configs.size(), 2u);
  EXPECT_EQ(inst.configs[0].raw, conf0);
  EXPECT_EQ(inst.configs[1].raw, conf1);
  EXPECT_TRUE(log.Contains(u"obtained from hub. bConfiguration = 1"));
  EXPECT_TRUE(log.Contains(u"obtained from device. bConfiguration = 2"));
  WCHAR text[64];
  ASSERT_TRUE(GetStringFromList(1, inst.strings, text, 64));
  EXPECT_EQ(std::u16string(text), u"Acme");
  ASSERT_TRUE(GetStringFromList(2, inst.strings, text, 64));
  EXPECT_EQ(std::u16string(text), u"Keyboard");
  // Index 3 is named only by configuration 1, which came from the device. Its text can be present
  // only if string indices are gathered from parsed configurations before strings are read.
  ASSERT_TRUE(GetStringFromList(3, inst.strings, text, 64));
  EXPECT_EQ(std::u16string(text), u"Config two");
  // The device descriptor's own class triple comes first, then those of the interfaces in
  // configuration order.
  EXPECT_EQ(inst.classes, (std::vector<DevClassTriple>{{0, 0, 0}, {8, 6, 0x50}, {0xFF, 0, 0}}));

  // A configuration that neither gives fails the whole read with 2.
  device.answers.erase({2, 1, 0});
  UsbDevInstance again;
  PalStrCopyW(again.szHubPath, 260, u"\\\\.\\ROOT0");
  again.nPort = 3;
  EXPECT_EQ(GetDeviceDescriptors(&again, &api), 2u);
  EXPECT_TRUE(log.Contains(u"Fatal: CUsbDevice::GetDeviceDescriptors(): Error: get "
                           u"USB_CONFIGURATION_DESCRIPTOR[1]."));
  // So does one that does not parse.
  dev->configs = {conf0, Config({Iface(0, 0, 2, 8), Ep(0x81)}, 2)};
  UsbDevInstance bad;
  PalStrCopyW(bad.szHubPath, 260, u"\\\\.\\ROOT0");
  bad.nPort = 3;
  // The hub now delivers configuration 1, but it announces two endpoints and holds one, so the
  // parser refuses it and the read ends with the same 2 as for a missing one.
  EXPECT_EQ(GetDeviceDescriptors(&bad, &api), 2u);
  EXPECT_EQ(GetDeviceDescriptors(nullptr, &api), 87u);
}

// A string entry that finds no memory is logged and left out; without the language list no
// string is read at all. The descriptors themselves still count as read.
TEST(DeviceDescriptors, StringEntriesWithoutMemoryAreLoggedAndLeftOut) {
  // In the second case one entry remains: the language list was read, and only the manufacturer
  // string is lost.
  const struct {
    usbsupport::Allocation site;
    const char16_t* line;
    size_t entries;
  } cases[] = {
      {usbsupport::Allocation::kLanguageIds,
       u"CUsbDevice::GetDeviceDescriptors(): Not enough memory for languageId "
       u"USBXX::PUSB_STRING_DESCRIPTOR_EX.",
       0},
      {usbsupport::Allocation::kStringDescriptor,
       u"CUsbDevice::GetDeviceDescriptors(): Not enough memory for "
       u"USBXX::PUSB_STRING_DESCRIPTOR_EX.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.site));
    // Root, tree and log are created anew for each case, so a log line or a registered name from
    // the first cannot affect the second.
    kvtest::ScopedRoot root;
    LogCapture log(3);
    SmallTree t;
    auto dev = t.tree.Port(u"ROOT0", 3).device;
    dev->descriptor.iManufacturer = 1;
    dev->descriptor.bNumConfigurations = 1;
    dev->configs = {Config({Iface(0, 0, 1, 8, 6, 0x50), Ep(0x81)}, 1)};
    dev->strings[{0, 0}] = {4, 3, 0x09, 0x04};
    dev->strings[{1, 0x0409}] = StringDesc(u"Acme");
    DescriptorDevice device(u"zqshared1");
    CZqUsbApi api("zqshared1", nullptr);
    UsbDevInstance inst;
    PalStrCopyW(inst.szHubPath, 260, u"\\\\.\\ROOT0");
    inst.nPort = 3;
    // Armed after all the setup, directly before the read, so that the failure falls on the
    // allocation being tested.
    usbsupport::FailAllocationForTesting(c.site);
    ASSERT_EQ(GetDeviceDescriptors(&inst, &api), 0u);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(inst.strings.size(), c.entries);
    EXPECT_EQ(inst.configs.size(), 1u);
  }
}
