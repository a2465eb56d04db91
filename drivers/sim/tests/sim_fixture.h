// Test support for the simulated world: a world in its own root, containers built the way the
// service builds them, and a shared device opened through the device namespace.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/record_bytes.h"
#include "pal/devio.h"
#include "pal/file.h"
#include "pal/setupapi.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world.h"

namespace simtest {

using usbsim::Bytes;

using drivers::Get;
using drivers::Set;

// The container starts with a 24-byte header and the URB follows it, so offsets in these helpers
// are written as 24 plus the field's place in the URB.
inline urb_container_header_t HeaderOf(const Bytes& c) {
  return Get<urb_container_header_t>(c, 0);
}
inline ULONG UrbStatusOf(const Bytes& c) { return Get<ULONG>(c, 24 + 4); }
inline ULONG TransferLengthOf(const Bytes& c) { return Get<ULONG>(c, 24 + 36); }
// Data after the URB.
inline Bytes DataOf(const Bytes& c) {
  // The URB's first field is its own length, so a 136-byte URB puts the data at 24 + 136 = 160.
  // The container must hold at least that much.
  USHORT length = Get<USHORT>(c, 24);
  return Bytes(c.begin() + 24 + length, c.end());
}

// A container: header + a zeroed URB of `urbLength` with its function + data.
inline Bytes Container(DWORD irp, USHORT function, USHORT urbLength, const Bytes& data = {}) {
  Bytes c(24 + urbLength, 0);
  urb_container_header_t h{};
  h.flags = ZQ_CONTAINER_FLAGS_REQUEST;
  h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  h.irp_id = irp;
  // Counts the URB and the data but not the header: 136 + 18 gives 154, and Drain steps 24 + 154 =
  // 178 bytes over such a container.
  h.datasize = static_cast<DWORD>(urbLength + data.size());
  std::memcpy(c.data(), &h, sizeof h);
  Set<USHORT>(&c, 24, urbLength);
  Set<USHORT>(&c, 26, function);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// wLength is written as given and not compared with out, so a caller sending data must make the
// two agree.
inline Bytes ControlUrb(DWORD irp, BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex,
                        WORD wLength, const Bytes& out = {}) {
  Bytes c = Container(irp, URB_FUNCTION_CONTROL_TRANSFER, 136, out);
  // Bit 7 of bmRequestType means device to host: 0x80 sets the IN flag, 0x21 leaves the flags
  // zero.
  Set<ULONG>(&c, 24 + 32, (bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0);
  Set<ULONG>(&c, 24 + 36, wLength);
  Set<ULONGLONG>(&c, 24 + 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
  uint8_t setup[8] = {bmRequestType, bRequest, static_cast<uint8_t>(wValue),
                      static_cast<uint8_t>(wValue >> 8), static_cast<uint8_t>(wIndex),
                      static_cast<uint8_t>(wIndex >> 8), static_cast<uint8_t>(wLength),
                      static_cast<uint8_t>(wLength >> 8)};
  std::memcpy(c.data() + 24 + 128, setup, 8);
  return c;
}

inline Bytes BulkUrb(DWORD irp, ULONGLONG pipe, ULONG length, const Bytes& out = {}) {
  Bytes c = Container(irp, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, out);
  Set<ULONGLONG>(&c, 24 + 24, pipe);
  // The direction is read from bit 7 of the pipe handle, so this relies on handles that keep the
  // endpoint's direction bit there, as in 0x81 for an IN endpoint.
  Set<ULONG>(&c, 24 + 32, (pipe & 0x80) ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0);
  Set<ULONG>(&c, 24 + 36, length);
  Set<ULONGLONG>(&c, 24 + 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
  return c;
}

inline Bytes DescriptorUrb(DWORD irp, BYTE type, BYTE index, WORD language, ULONG length) {
  Bytes c = Container(irp, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 136);
  Set<ULONG>(&c, 24 + 36, length);
  c[24 + 130] = index;
  c[24 + 131] = type;
  Set<USHORT>(&c, 24 + 132, language);
  return c;
}

// Select configuration with every interface of the configuration in alternate setting 0.
inline Bytes SelectConfigurationUrb(DWORD irp, const Bytes& config,
                                    const std::vector<std::pair<BYTE, BYTE>>& interfacesAndPipes) {
  USHORT length = 40;
  // 40 fixed bytes, then 24 per interface and 24 per pipe: one interface with two pipes makes 40 +
  // 24 + 48 = 112.
  for (auto& ip : interfacesAndPipes) length = static_cast<USHORT>(length + 24 + 24 * ip.second);
  Bytes c = Container(irp, URB_FUNCTION_SELECT_CONFIGURATION, length, config);
  Set<ULONGLONG>(&c, 24 + 24, URB_PLACEHOLDER_CONFIG_DESCRIPTOR);
  Set<ULONGLONG>(&c, 24 + 32, URB_PLACEHOLDER_HANDLE);
  size_t pos = 24 + 40;
  for (auto& ip : interfacesAndPipes) {
    Set<USHORT>(&c, pos, static_cast<USHORT>(24 + 24 * ip.second));
    c[pos + 2] = ip.first;
    Set<ULONG>(&c, pos + 16, ip.second);
    pos += 24 + 24 * ip.second;
  }
  return c;
}

// Pipe handles from a completed select configuration: endpoint -> handle.
inline std::map<BYTE, ULONGLONG> PipesOf(const Bytes& c) {
  std::map<BYTE, ULONGLONG> pipes;
  USHORT length = Get<USHORT>(c, 24);
  for (size_t pos = 24 + 40; pos + 24 <= 24u + length;) {
    USHORT l = Get<USHORT>(c, pos);
    // An entry can't be shorter than its own fixed part, and a length of zero would keep the walk
    // in place forever.
    if (l < 24) break;
    ULONG n = Get<ULONG>(c, pos + 16);
    for (ULONG i = 0; i < n; ++i) {
      size_t p = pos + 24 + 24 * i;
      pipes[c[p + 2]] = Get<ULONGLONG>(c, p + 8);
    }
    pos += l;
  }
  return pipes;
}

// A world of its own, installed, in its own KELVARD_ROOT.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = usbsim::World::Create();
    std::string error;
    // The text is applied before Install, so the tree is complete when the world is installed. A
    // fatal failure here also keeps gtest from running the test body.
    ASSERT_TRUE(world_->ApplyText(WorldText(), &error)) << error;
    ASSERT_EQ(world_->Install(), ERROR_SUCCESS);
    setup_ = pal::GetDeviceSetup();
  }
  void TearDown() override {
    // Handles go first, while the fixture still holds the world behind them. Tests therefore must
    // not close what Open or OpenShared gave them.
    for (HANDLE h : handles_) CloseHandle(h);
    world_.reset();
  }
  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect.
  virtual std::string WorldText() { return usbsim::World::DefaultWorldText(); }

  bool Apply(const std::string& line) {
    std::string reply;
    bool ok = world_->ApplyLine(line, &reply);
    EXPECT_TRUE(ok) << line << ": " << reply;
    return ok;
  }

  HANDLE Open(const std::u16string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open is not recorded, and no further call here disturbs GetLastError, which Loader
    // reads next.
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  // One USB scan, as the plug manager makes it.
  std::vector<pal::DEVINST> Scan() {
    // Enumerating moves the world on: a cycled device returns after a number of these calls, so an
    // extra Scan can change a test's result.
    std::vector<pal::DEVINST> nodes;
    EXPECT_EQ(setup_->EnumerateNodes(u"USB", &nodes), ERROR_SUCCESS);
    return nodes;
  }

  DWORD Loader(DWORD code, const Bytes& in) {
    HANDLE h = loader_;
    if (!h) {
      h = loader_ = Open(u"\\\\.\\zqusbload2");
      if (h == INVALID_HANDLE_VALUE) return GetLastError();
    }
    DWORD got = 0;
    if (DeviceIoControl(h, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                        nullptr, 0, &got, nullptr)) {
      return ERROR_SUCCESS;
    }
    return GetLastError();
  }
  static Bytes IdBytes(const std::u16string& id) {
    // The zeroed vector supplies the terminator: a two-character id gives 6 bytes.
    Bytes b(2 * (id.size() + 1), 0);
    std::memcpy(b.data(), id.data(), 2 * id.size());
    return b;
  }

  // Substitutes the driver and cycles the port, then scans until the device is back.
  void Share(const std::string& device) {
    std::u16string id = world_->InstanceIdOf(device);
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, IdBytes(id)), ERROR_SUCCESS);
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, IdBytes(id)), ERROR_SUCCESS);
    // After `scans n` a cycled device is seen again at scan n + 1, so these two scans are enough
    // only for n = 1.
    Scan();
    Scan();
    ASSERT_TRUE(world_->IsBoundToSharing(device));
  }

  // Opens the shared device object and binds a completion event to it.
  HANDLE OpenShared(const std::string& device, HANDLE* event) {
    HANDLE h = Open(world_->SharedPathOf(device));
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    *event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_.push_back(*event);
    // The event is passed as its low 32 bits in a 4-byte input. It is in handles_ already, so the
    // caller must not close it.
    DWORD low = pal::HandleLow32(*event), got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_ZQUSB_INITDRIVER, &low, 4, nullptr, 0, &got, nullptr));
    return h;
  }

  // By value, because DeviceIoControl takes a non-const input pointer. True means the URB was
  // accepted; its status comes with the completion.
  static bool Submit(HANDLE h, Bytes c) {
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_ZQUSB_SUBMIT_URB, c.data(), static_cast<DWORD>(c.size()),
                           nullptr, 0, &got, nullptr) != 0;
  }

  // Collects every completion with gap 0 into separate containers.
  static std::vector<Bytes> Drain(HANDLE h, DWORD size = 1 << 20) {
    std::vector<Bytes> out;
    Bytes buffer(size);
    DWORD gap = 0, got = 0;
    if (!DeviceIoControl(h, IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, 4, buffer.data(), size, &got,
                         nullptr)) {
      return out;
    }
    for (size_t pos = 0; pos + 24 <= got;) {
      urb_container_header_t hd = Get<urb_container_header_t>(buffer, pos);
      out.emplace_back(buffer.begin() + pos, buffer.begin() + pos + 24 + hd.datasize);
      pos += 24 + hd.datasize;
    }
    return out;
  }

  // Submits one container and returns its completion.
  static Bytes Run(HANDLE h, const Bytes& c) {
    EXPECT_TRUE(Submit(h, c));
    std::vector<Bytes> done = Drain(h);
    // Exactly one completion is expected, so anything submitted earlier must be drained before
    // Run.
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? Bytes() : done[0];
  }

  // Shares the device, opens it and selects its first configuration.
  HANDLE ShareAndConfigure(const std::string& device, std::map<BYTE, ULONGLONG>* pipes,
                           HANDLE* event, int configIndex = 0) {
    Share(device);
    HANDLE h = OpenShared(device, event);
    const Bytes& config = world_->Model(device)->Configurations()[configIndex];
    std::vector<std::pair<BYTE, BYTE>> ifs;
    // Starts past the 9-byte configuration descriptor and steps by each descriptor's length byte.
    // Bytes 2 and 4 of an interface descriptor are its number and endpoint count; other alternate
    // settings are skipped so that each interface is selected once.
    for (size_t pos = 9; pos + 9 <= config.size(); pos += config[pos]) {
      if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[pos + 3] == 0) {
        ifs.push_back({config[pos + 2], config[pos + 4]});
      }
    }
    Bytes done = Run(h, SelectConfigurationUrb(1, config, ifs));
    EXPECT_EQ(UrbStatusOf(done), USBD_STATUS_SUCCESS);
    *pipes = PipesOf(done);
    return h;
  }

  // Declared first, so it is destroyed last and stays in place while the other members are
  // released.
  kvtest::ScopedRoot root_;
  std::shared_ptr<usbsim::World> world_;
  std::shared_ptr<pal::IDeviceSetup> setup_;
  std::vector<HANDLE> handles_;
  // Also listed in handles_, through which TearDown closes it, so it needs no close of its own.
  HANDLE loader_ = nullptr;
};

}  // namespace simtest
