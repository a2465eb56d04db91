// The hub, host-controller and loader objects' I/O controls, written once for both worlds:
// the checks each control makes before a backend is asked, and the records built from what
// the backend answers. Both worlds run them end to end in the contract suites.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/hub_driver.h"
#include "drivers/loader_driver.h"
#include "pal/byte_order.h"
#include "pal/devio.h"
#include "pal/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A four-port hub: a high-speed device on port 1, a hub on port 2, a device that failed its
// enumeration on port 3, port 4 empty. Records the descriptor requests it is asked.
struct FakeHub {
  // The descriptor callback captures this, so a copied FakeHub would still log into the original's
  // asked list. Port 4 matches no branch and keeps the default status, which the tests expect to
  // read as NoDeviceConnected.
  FakeHub() {
    ops.ports = 4;
    ops.portStatus = [](ULONG port, drivers::UsbPortStatus* s) {
      if (port == 1) {
        s->connection = DeviceConnected;
        s->descriptor.bLength = 18;
        s->descriptor.idVendor = 0x1234;
        s->configuration = 1;
        s->speed = UsbHighSpeed;
        s->address = 7;
      } else if (port == 2) {
        s->connection = DeviceConnected;
        s->speed = UsbSuperSpeed;
        s->superSpeed = true;
        s->superSpeedPlus = true;
        s->isHub = true;
        s->address = 3;
        s->hubName = u"USB#HUB#2";
      } else if (port == 3) {
        s->connection = DeviceFailedEnumeration;
      }
    };
    ops.portDescriptor = [this](ULONG port, BYTE type, BYTE index, WORD language,
                                Bytes* d) -> DWORD {
      // Logged before the port and type are checked, so refused requests show up in asked as well.
      asked.push_back({port, type, index, language});
      if (port != 1) return ERROR_DEVICE_NOT_CONNECTED;
      if (type != 1) return ERROR_GEN_FAILURE;
      *d = Bytes(18, 0xD0);
      return ERROR_SUCCESS;
    };
  }
  // The defaulted comparison lets a test match a whole logged request with one EXPECT_EQ.
  struct Asked {
    ULONG port;
    BYTE type, index;
    WORD language;
    bool operator==(const Asked&) const = default;
  };
  drivers::UsbHubOperations ops;
  std::vector<Asked> asked;
};

// Empty input and a missing output buffer are passed as null with length 0, the way a caller
// without buffers would send them.
DWORD Hub(const FakeHub& hub, DWORD code, const Bytes& in, Bytes* out, DWORD* returned) {
  return drivers::HubDeviceControl(hub.ops, code, in.empty() ? nullptr : in.data(),
                                   static_cast<DWORD>(in.size()), out ? out->data() : nullptr,
                                   out ? static_cast<DWORD>(out->size()) : 0, returned);
}

// The port number is the leading little-endian 32-bit field of the requests, so four bytes are
// enough for those that need nothing more. A larger size pads with zeros; a size below 4 would
// write past the vector.
Bytes Port(ULONG port, size_t size = 4) {
  Bytes b(size, 0);
  pal::PutLe32(b.data(), port);
  return b;
}

TEST(HubDriverFront, ConnectionInformationIsBuiltFromThePortStatus) {
  FakeHub hub;
  DWORD returned = 0;
  Bytes out(USB_NODE_CONNECTION_INFORMATION_FIXED);
  struct Bad {
    const char* what;
    Bytes in;
    size_t outSize;
    DWORD result;
  };
  // Ports count from 1 to ops.ports, so 0 and 5 are the nearest values outside a four-port hub.
  // The last row has a valid port and is one byte short of the fixed record.
  const Bad bad[] = {
      {"no input", {}, out.size(), ERROR_INVALID_PARAMETER},
      {"port 0", Port(0), out.size(), ERROR_INVALID_PARAMETER},
      {"port beyond the hub", Port(5), out.size(), ERROR_INVALID_PARAMETER},
      {"short output", Port(1), out.size() - 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Bytes o(b.outSize);
    EXPECT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, b.in, &o, &returned),
              b.result);
    // A refused request must report no output bytes.
    EXPECT_EQ(returned, 0u);
  }
  struct Case {
    ULONG port;
    DWORD code;
    DWORD status;
    BYTE speed;
    BYTE isHub;
    USHORT address;
  };
  const Case cases[] = {
      {1, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, DeviceConnected, UsbHighSpeed, 0, 7},
      // The older form says only whether the device is low speed.
      {1, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, DeviceConnected, 0, 0, 7},
      {2, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, DeviceConnected, UsbSuperSpeed, 1, 3},
      {3, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, DeviceFailedEnumeration, 0, 0, 0},
      {4, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, NoDeviceConnected, 0, 0, 0},
  };
  // The output buffer is shared by all rows and not cleared between them. Port 3 follows port 2,
  // so a speed, hub flag or address left over from port 2 would break the zeros expected there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_EQ(Hub(hub, c.code, Port(c.port), &out, &returned), ERROR_SUCCESS);
    ASSERT_EQ(returned, USB_NODE_CONNECTION_INFORMATION_FIXED);
    USB_NODE_CONNECTION_INFORMATION_EX info{};
    std::memcpy(&info, out.data(), USB_NODE_CONNECTION_INFORMATION_FIXED);
    // The unary plus makes a temporary value, so the macro's reference parameters do not bind to a
    // field of a possibly packed record, and BYTE fields print as numbers rather than characters.
    EXPECT_EQ(+info.ConnectionIndex, c.port);
    EXPECT_EQ(+info.ConnectionStatus, c.status);
    EXPECT_EQ(+info.Speed, c.speed);
    EXPECT_EQ(+info.DeviceIsHub, c.isHub);
    EXPECT_EQ(+info.DeviceAddress, c.address);
    // Only port 1 is given a vendor id; the hub on port 2 is connected but keeps a zeroed
    // descriptor.
    EXPECT_EQ(+info.DeviceDescriptor.idVendor, c.port == 1 ? 0x1234 : 0);
  }
  Bytes node(sizeof(USB_NODE_INFORMATION));
  // Asks about the hub itself, so no port and no input buffer are needed. The port count in the
  // answer comes from ops.ports.
  ASSERT_EQ(Hub(hub, IOCTL_USB_GET_NODE_INFORMATION, {}, &node, &returned), ERROR_SUCCESS);
  USB_NODE_INFORMATION ni;
  std::memcpy(&ni, node.data(), sizeof ni);
  EXPECT_EQ(+ni.u.HubInformation.HubDescriptor.bNumberOfPorts, 4);
  // A control code the hub does not handle is told apart from bad arguments by its own error.
  EXPECT_EQ(Hub(hub, 0x220FFC, {}, &node, &returned), ERROR_INVALID_FUNCTION);
}

TEST(HubDriverFront, SpeedFlagsAndChildHubNames) {
  FakeHub hub;
  hub.ops.protocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200 | USB_PROTOCOL_USB300;
  DWORD returned = 0;
  // Length is left to the caller so that a buffer of the right size can still carry a wrong length
  // field.
  auto v2 = [&](ULONG port, ULONG length) {
    USB_NODE_CONNECTION_INFORMATION_EX_V2 r{};
    r.ConnectionIndex = port;
    r.Length = length;
    Bytes in(sizeof r);
    std::memcpy(in.data(), &r, sizeof r);
    return in;
  };
  Bytes out(sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2));
  // The two refusals differ: the first buffer is whole but its Length field says 3, the second
  // holds only the four bytes of the port.
  EXPECT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, v2(1, 3), &out, &returned),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, Port(1), &out, &returned),
            ERROR_INVALID_PARAMETER);
  for (ULONG port : {1u, 2u}) {
    ASSERT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2,
                  v2(port, sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2)), &out, &returned),
              ERROR_SUCCESS);
    USB_NODE_CONNECTION_INFORMATION_EX_V2 r;
    std::memcpy(&r, out.data(), sizeof r);
    EXPECT_EQ(+r.SupportedUsbProtocols, hub.ops.protocols);
    // Port 2 sets both superSpeed and superSpeedPlus and gets all four low flag bits; the
    // high-speed device on port 1 gets none, though the hub itself supports USB 3.0.
    EXPECT_EQ(+r.Flags, port == 1 ? 0u : 0xFu) << port;
  }

  // Only a hub has a name; the record is port, whole size, name and NUL, cut to the buffer.
  Bytes name(64, 0xEE);
  // Port 1 has a connected device, so this refusal is about it not being a hub, not about an empty
  // port.
  EXPECT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, Port(1), &name, &returned),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, Port(2), &name, &returned), ERROR_SUCCESS);
  const std::u16string want = u"USB#HUB#2";
  // The name has 9 characters, so with its NUL it takes 20 bytes, and 8 bytes of port and size in
  // front make 28.
  ASSERT_EQ(returned, 8 + 2 * (want.size() + 1));
  EXPECT_EQ(pal::GetLe32(name.data()), 2u);
  EXPECT_EQ(pal::GetLe32(name.data() + 4), returned);
  // Building the string from a bare pointer relies on the NUL being written: the buffer was filled
  // with 0xEE, so a missing terminator would make the comparison fail.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data() + 8)), want);
  Bytes small(sizeof(USB_NODE_CONNECTION_NAME));
  ASSERT_EQ(Hub(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, Port(2), &small, &returned),
            ERROR_SUCCESS);
  // A buffer of just the fixed record still succeeds and returned counts only what was written,
  // while the size field keeps the full 28. That lets a caller ask first, allocate, and ask again.
  EXPECT_EQ(returned, small.size());
  EXPECT_EQ(pal::GetLe32(small.data() + 4), 8 + 2 * (want.size() + 1));

  Bytes root(64, 0xEE);
  ASSERT_EQ(drivers::HcdDeviceControl(u"ROOT", IOCTL_USB_GET_ROOT_HUB_NAME, root.data(),
                                      static_cast<DWORD>(root.size()), &returned),
            ERROR_SUCCESS);
  // Four bytes of size field, then "ROOT" and its NUL as five 16-bit characters, 14 in all. The
  // size field counts itself too.
  EXPECT_EQ(returned, 4u + 10u);
  EXPECT_EQ(pal::GetLe32(root.data()), 14u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(root.data() + 4)), u"ROOT");
  // Five bytes hold the size field but no whole character. Here that is an error, unlike the
  // eight-byte header of the child hub name, which may come back with the name cut.
  EXPECT_EQ(
      drivers::HcdDeviceControl(u"ROOT", IOCTL_USB_GET_ROOT_HUB_NAME, root.data(), 5, &returned),
      ERROR_INSUFFICIENT_BUFFER);
  // The hub's name request means nothing to a controller object, even with a large enough buffer.
  EXPECT_EQ(drivers::HcdDeviceControl(u"ROOT", IOCTL_USB_GET_NODE_CONNECTION_NAME, root.data(),
                                      static_cast<DWORD>(root.size()), &returned),
            ERROR_INVALID_FUNCTION);
}

TEST(HubDriverFront, DescriptorsComeBackBehindTheRequestCutToWhatFits) {
  FakeHub hub;
  DWORD returned = 0;
  // Port 1, wValue type 1 index 0, wIndex 0x0409, wLength.
  auto request = [](ULONG port, BYTE type, WORD length) {
    Bytes r(USB_DESCRIPTOR_REQUEST_HEADER, 0);
    // The rest of the header is a standard USB setup packet: 0x80 is device to host and 6 is
    // GET_DESCRIPTOR. Byte 6, the low half of wValue, stays 0 as the descriptor index, and the
    // type goes into the high half at byte 7.
    pal::PutLe32(r.data(), port);
    r[4] = 0x80;
    r[5] = 6;
    r[7] = type;
    r[8] = 0x09;
    r[9] = 0x04;
    r[10] = static_cast<uint8_t>(length);
    r[11] = static_cast<uint8_t>(length >> 8);
    // wLength is little-endian: 255 becomes FF 00.
    return r;
  };
  struct Case {
    const char* what;
    Bytes in;
    size_t outSize;
    DWORD result;
    DWORD returned;
  };
  const size_t kHead = USB_DESCRIPTOR_REQUEST_HEADER;
  // The answer is the header plus the smallest of three sizes: the 18-byte descriptor, wLength,
  // and the room left behind the header. So 255 in a 64-byte buffer gives 18, wLength 8 gives 8,
  // and a buffer with 5 bytes to spare gives 5. Both cuts count as success.
  const Case cases[] = {
      {"short request", Bytes(kHead - 1, 0), 64, ERROR_INVALID_PARAMETER, 0},
      {"short output", request(1, 1, 18), kHead - 1, ERROR_INSUFFICIENT_BUFFER, 0},
      {"no such port", request(9, 1, 18), 64, ERROR_INVALID_PARAMETER, 0},
      {"nothing there", request(4, 1, 18), 64, ERROR_DEVICE_NOT_CONNECTED, 0},
      {"no such descriptor", request(1, 2, 18), 64, ERROR_GEN_FAILURE, 0},
      {"whole", request(1, 1, 255), 64, ERROR_SUCCESS, kHead + 18},
      {"cut to wLength", request(1, 1, 8), 64, ERROR_SUCCESS, kHead + 8},
      {"cut to the buffer", request(1, 1, 255), kHead + 5, ERROR_SUCCESS, kHead + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(c.outSize, 0xEE);
    EXPECT_EQ(Hub(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, c.in, &out, &returned),
              c.result);
    EXPECT_EQ(returned, c.returned);
    if (c.result != ERROR_SUCCESS) continue;
    // The request header is echoed in front of the descriptor. As the buffer starts as 0xEE, a
    // match shows that it was really written.
    EXPECT_TRUE(std::equal(c.in.begin(), c.in.end(), out.begin()));
    EXPECT_EQ(out[kHead], 0xD0);
  }
  // The last row's request reached the backend with its fields unpacked: type 1 and index 0 from
  // wValue, and the language 0x0409 from wIndex. The length is not passed on, so cutting is left
  // to the code in front of the backend.
  EXPECT_EQ(hub.asked.back(), (FakeHub::Asked{1, 1, 0, 0x0409}));

  // One buffer as both request and answer: the header still comes back whole.
  Bytes both = request(1, 1, 255);
  const Bytes sent = both;
  // Growing the vector makes room for the answer behind the request. The input length passed below
  // stays that of the original header, while the output length is the full 64 bytes.
  both.resize(64, 0xEE);
  ASSERT_EQ(drivers::HubDeviceControl(hub.ops, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                      both.data(), static_cast<DWORD>(sent.size()), both.data(),
                                      static_cast<DWORD>(both.size()), &returned),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), both.begin()));
  EXPECT_EQ(returned, kHead + 18);
}

// A loader that records what reaches it.
struct FakeLoader {
  // Each callback logs a line and returns the shared answer, so a test can make any backend call
  // fail by setting one field. The callbacks capture this, so the object must stay where it was
  // built. setNonUniqueDevices is deliberately left unset for the test that needs it so.
  FakeLoader() {
    // One callback serves two control codes; the flag tells substituting a driver from restoring
    // it.
    ops.switchDriver = [this](const std::u16string& id, bool substitute) -> DWORD {
      calls.push_back((substitute ? "subst " : "restore ") + Narrow(id));
      return answer;
    };
    ops.cyclePort = [this](const std::u16string& id) -> DWORD {
      calls.push_back("cycle " + Narrow(id));
      return answer;
    };
    ops.resetPower = [this](HANDLE hub, ULONG port, bool on) -> DWORD {
      calls.push_back("power " + std::to_string(pal::HandleLow32(hub)) + " " +
                      std::to_string(port) + (on ? " on" : " off"));
      return answer;
    };
  }
  // Each 16-bit character is cut to a char, which is fine for the plain ASCII ids used here.
  static std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
  DWORD Call(DWORD code, const Bytes& in) {
    return drivers::LoaderDeviceControl(ops, code, in.empty() ? nullptr : in.data(),
                                        static_cast<DWORD>(in.size()));
  }
  drivers::UsbLoaderOperations ops;
  std::vector<std::string> calls;
  DWORD answer = ERROR_SUCCESS;
};

// The zeroed extra bytes decide how the id ends: 2 make a proper NUL, 0 leave it unterminated, 1
// gives an odd length, and 8 put six more bytes after the NUL.
Bytes Id(const std::u16string& id, size_t extraBytes = 2) {
  Bytes b(2 * id.size() + extraBytes, 0);
  std::memcpy(b.data(), id.data(), 2 * id.size());
  return b;
}

TEST(LoaderDriverFront, InstanceIdsAreCheckedBeforeTheBackendSeesThem) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<std::string> calls;
  };
  // The too-long row fills the limit with characters alone, so its NUL goes past it: were the
  // limit 400 bytes, 200 characters would use all of them and the terminator would make 402. An
  // empty calls list marks a row that must be refused.
  const Case cases[] = {
      {"no input", {}, {}},
      {"one byte", Bytes(1, 'A'), {}},
      {"odd length", Id(u"USB\\A", 1), {}},
      {"no NUL", Id(u"USB\\A", 0), {}},
      {"empty id", Id(u""), {}},
      {"too long", Id(std::u16string(drivers::kLoaderMaxIdBytes / 2, u'A')), {}},
      {"an id", Id(u"USB\\A"), {"subst USB\\A", "restore USB\\A", "cycle USB\\A"}},
      // What follows the NUL is not the id's.
      {"bytes after the NUL", Id(u"USB\\B", 8), {"subst USB\\B", "restore USB\\B", "cycle USB\\B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh loader for each row keeps the log to this row's three requests, in the order they
    // are sent below.
    FakeLoader loader;
    const DWORD want = c.calls.empty() ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_SUBST_DRIVER, c.in), want);
    EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_RESTORE_DRIVER, c.in), want);
    EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_CYCLE_PORT, c.in), want);
    EXPECT_EQ(loader.calls, c.calls);
  }
  FakeLoader refusing;
  refusing.answer = ERROR_FILE_NOT_FOUND;
  // A well-formed id reaches the backend, and the backend's own error comes back unchanged.
  EXPECT_EQ(refusing.Call(IOCTL_ZQLOAD_CYCLE_PORT, Id(u"X")), ERROR_FILE_NOT_FOUND);
  // An unknown code gives ERROR_INVALID_FUNCTION and not the backend's prepared answer, so it was
  // turned away earlier.
  EXPECT_EQ(refusing.Call(0x8000AFFC, Id(u"X")), ERROR_INVALID_FUNCTION);
}

TEST(LoaderDriverFront, PowerRecordsAndTheNonUniqueList) {
  auto record = [](ULONGLONG hub, USHORT port, BYTE on) {
    ZQ_POWER_RECORD r{hub, port, on};
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
  };
  struct Case {
    const char* what;
    Bytes in;
    DWORD result;
    std::vector<std::string> calls;
  };
  // The handle 0x100000010 has 0x10 in its low 32 bits, so cutting it down would silently address
  // another hub; it has to be refused instead. The record's size must match exactly, one byte more
  // or less fails. A valid 0x10 appears as 16 in the log because std::to_string prints decimal.
  const Case cases[] = {
      {"short record", Bytes(sizeof(ZQ_POWER_RECORD) - 1, 0), ERROR_INVALID_PARAMETER, {}},
      {"long record", Bytes(sizeof(ZQ_POWER_RECORD) + 1, 0), ERROR_INVALID_PARAMETER, {}},
      {"handle beyond 32 bits", record(0x100000010ull, 1, 1), ERROR_INVALID_HANDLE, {}},
      {"port 0", record(0x10, 0, 1), ERROR_INVALID_PARAMETER, {}},
      {"power neither on nor off", record(0x10, 1, 2), ERROR_INVALID_PARAMETER, {}},
      {"on", record(0x10, 3, 1), ERROR_SUCCESS, {"power 16 3 on"}},
      {"off", record(0x10, 3, 0), ERROR_SUCCESS, {"power 16 3 off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoader loader;
    EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_RESET_POWER, c.in), c.result);
    // Refused records must leave the log empty, which shows the checks run before the backend is
    // called.
    EXPECT_EQ(loader.calls, c.calls);
  }

  // A backend with no use for the list takes it all the same.
  FakeLoader loader;
  // No setNonUniqueDevices callback is installed at this point, so this call has to succeed
  // without invoking one.
  EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_SET_NON_UNIQ, Bytes{1, 2, 3}), ERROR_SUCCESS);
  Bytes got;
  loader.ops.setNonUniqueDevices = [&](const uint8_t* b, size_t size) -> DWORD {
    got.assign(b, b + size);
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_SET_NON_UNIQ, Bytes{1, 2, 3}), ERROR_SUCCESS);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  // An empty list is still handed over: got holds three bytes from the call before, and only a
  // callback with size 0 can clear it.
  EXPECT_EQ(loader.Call(IOCTL_ZQLOAD_SET_NON_UNIQ, {}), ERROR_SUCCESS);
  EXPECT_TRUE(got.empty());
}

}  // namespace
