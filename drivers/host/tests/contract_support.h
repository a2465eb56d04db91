// What the backend contract tests do through the platform interfaces: scans, node lookups, the
// hub I/O controls, notifications, the loader and the sharing driver's device objects. Every
// wait has a generous deadline; completions may come on another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "pal/devio.h"
#include "pal/file.h"
#include "pal/setupapi.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "drivers/host/tests/backends.h"
#include "drivers/sim/tests/sim_fixture.h"

namespace usbtest {

using usbsim::Bytes;

// Builds a container of a 24-byte header followed by the URB, so an offset written 24 + x is byte
// x of the URB. The URB has 32 bytes before the interface block, which takes 24 bytes plus 24 for
// each pipe. With two pipes the URB is 104 bytes and the interface block 72.
inline Bytes SelectInterfaceUrb(DWORD irp, BYTE number, BYTE alt, BYTE pipes) {
  USHORT length = static_cast<USHORT>(32 + 24 + 24 * pipes);
  Bytes c = simtest::Container(irp, URB_FUNCTION_SELECT_INTERFACE, length);
  simtest::Set<ULONGLONG>(&c, 24 + 24, URB_PLACEHOLDER_HANDLE);
  simtest::Set<USHORT>(&c, 24 + 32, static_cast<USHORT>(24 + 24 * pipes));
  c[24 + 32 + 2] = number;
  c[24 + 32 + 3] = alt;
  simtest::Set<ULONG>(&c, 24 + 32 + 16, pipes);
  return c;
}

// Maps endpoint address to pipe handle from a completed select-interface container. Pipe records
// start at byte 80 and are 24 bytes apart, so the second is at 104. The loop also stops at the end
// of the data, so a short reply gives fewer pipes than its count says.
inline std::map<BYTE, ULONGLONG> PipesOfInterface(const Bytes& c) {
  std::map<BYTE, ULONGLONG> pipes;
  size_t pos = 24 + 32;
  ULONG n = simtest::Get<ULONG>(c, pos + 16);
  for (ULONG i = 0; i < n && pos + 24 + 24 * (i + 1) <= c.size(); ++i) {
    size_t p = pos + 24 + 24 * i;
    pipes[c[p + 2]] = simtest::Get<ULONGLONG>(c, p + 8);
  }
  return pipes;
}

// The requested lengths are not stored per packet; they become the distances between packet
// offsets and the total buffer length. Lengths {100, 50} give offsets 0 and 100 and a total of
// 150.
inline Bytes IsochInUrb(DWORD irp, ULONGLONG pipe, const std::vector<ULONG>& lengths) {
  size_t n = lengths.size();
  USHORT urbLength = static_cast<USHORT>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * n);
  ULONG total = 0;
  for (ULONG l : lengths) total += l;
  Bytes c = simtest::Container(irp, URB_FUNCTION_ISOCH_TRANSFER, urbLength);
  simtest::Set<ULONGLONG>(&c, 24 + 24, pipe);
  simtest::Set<ULONG>(&c, 24 + 32, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  simtest::Set<ULONG>(&c, 24 + 36, total);
  simtest::Set<ULONGLONG>(&c, 24 + 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
  simtest::Set<ULONG>(&c, 24 + 132, static_cast<ULONG>(n));
  ULONG offset = 0;
  for (size_t i = 0; i < n; ++i) {
    simtest::Set<ULONG>(&c, 24 + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i, offset);
    offset += lengths[i];
  }
  return c;
}
inline Bytes IsochOutUrb(DWORD irp, ULONGLONG pipe, const std::vector<ULONG>& lengths, const Bytes& data) {
  Bytes c = IsochInUrb(irp, pipe, lengths);
  // Replaces the flags set by IsochInUrb, which leaves out the IN direction bit and makes this an
  // OUT transfer.
  simtest::Set<ULONG>(&c, 24 + 32, USBD_START_ISO_TRANSFER_ASAP);
  c.insert(c.end(), data.begin(), data.end());
  // The payload follows the URB in the container, so the data size in the header has to grow with
  // it. That size does not count the 24-byte header itself. The transfer length still comes from
  // the packet lengths, so data should hold their sum.
  simtest::Set<DWORD>(&c, 20, static_cast<DWORD>(c.size() - 24));
  return c;
}
// Each packet record is 12 bytes: offset, length, status. Length is therefore 4 bytes in, and the
// status read below 8 bytes in.
inline ULONG IsoPacketLength(const Bytes& c, int i) {
  return simtest::Get<ULONG>(c, 24 + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i + 4);
}
inline ULONG IsoPacketStatus(const Bytes& c, int i) {
  return simtest::Get<ULONG>(c, 24 + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i + 8);
}

// Fixture that drives a backend through the platform interfaces only. A test calls Attach after
// starting its backend, then typically Share, OpenShared and Run. Handles and notification cookies
// are collected along the way and released by CloseAll. The backend is borrowed, not owned.
class ContractTest : public ::testing::Test {
 protected:
  // Members of a derived fixture are already destroyed when this runs. One that owns the backend
  // can call CloseAll earlier; both lists are emptied, so the second call finds nothing to
  // release.
  ~ContractTest() override { CloseAll(); }
  void Attach(Backend* backend) {
    b_ = backend;
    setup_ = pal::GetDeviceSetup();
  }
  void CloseAll() {
    // Callbacks registered by Listen hold a pointer to this fixture, so they are unregistered
    // while it is still whole. The setup pointer is null when Attach was not called.
    if (setup_) {
      for (DWORD cookie : cookies_) setup_->UnregisterNotification(cookie);
    }
    cookies_.clear();
    for (HANDLE h : handles_) CloseHandle(h);
    handles_.clear();
  }

  // A deadline no healthy wait comes near: a udev event crosses two threads and a scan, which
  // a machine with every core busy can hold up for many seconds.
  static bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the clock, so one that already holds returns at once, without
    // a sleep.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::vector<pal::DEVINST> Scan() {
    std::vector<pal::DEVINST> nodes;
    EXPECT_EQ(setup_->EnumerateNodes(u"USB", &nodes), ERROR_SUCCESS);
    return nodes;
  }

  // Builds an id such as USB\VID_12AB&PID_0034\serial, with four uppercase hex digits for each
  // number. The serial is a separate argument for nodes whose last part differs from the model's
  // own serial.
  std::u16string IdOfSerial(const std::string& name, const std::string& serial) {
    const USB_DEVICE_DESCRIPTOR& dd = b_->Model(name)->DeviceDescriptor();
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", dd.idVendor, dd.idProduct);
    return PalUtf8ToUtf16(id + serial);
  }
  std::u16string IdOf(const std::string& name) { return IdOfSerial(name, b_->Model(name)->serial()); }

  bool Node(const std::u16string& id, pal::DeviceNodeProperties* p) {
    pal::DEVINST d = 0;
    return setup_->LocateNode(id, &d) == ERROR_SUCCESS && setup_->GetNodeProperties(d, p) == ERROR_SUCCESS;
  }

  HANDLE Open(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CloseAll closes recorded handles, so a test must not close them as well.
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  // ---- hubs ----
  std::u16string RootHubName(HANDLE hcd) {
    Bytes out(512);
    DWORD got = 0;
    // The reply is a 4-byte length followed by the UTF-16 name; fewer than 6 bytes cannot hold
    // even one character.
    if (!DeviceIoControl(hcd, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, out.data(), 512, &got, nullptr) ||
        got < 6) {
      return u"";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(out.data() + 4));
  }
  int PortCount(HANDLE hub) {
    USB_NODE_INFORMATION info{};
    DWORD got = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info, sizeof info, &got,
                         nullptr)) {
      // A failed request gives -1, which cannot be confused with a port count.
      return -1;
    }
    return info.u.HubInformation.HubDescriptor.bNumberOfPorts;
  }
  bool ConnectionInfo(HANDLE hub, ULONG port, USB_NODE_CONNECTION_INFORMATION_EX* info) {
    *info = {};
    // The structure is both input and output: it is cleared of any earlier port's data, then
    // carries the port number in.
    info->ConnectionIndex = port;
    DWORD got = 0;
    return DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, info, sizeof *info, info,
                           sizeof *info, &got, nullptr) != 0;
  }
  std::u16string ChildHubName(HANDLE hub, ULONG port) {
    Bytes buf(512);
    simtest::Set<ULONG>(&buf, 0, port);
    DWORD got = 0;
    // Here the name follows two 4-byte fields, port and length, so it starts at byte 8 and needs
    // at least 10 bytes.
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, buf.data(), 512, buf.data(), 512, &got,
                         nullptr) ||
        got < 10) {
      return u"";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(buf.data() + 8));
  }
  // Sends the port number and an 8-byte setup packet for a standard GET_DESCRIPTOR, with the reply
  // after those 12 bytes. Type 3 with index 2 gives a value field of 0x0302. The result may be
  // shorter than the length asked for, and out is left alone on failure.
  bool DescriptorFromPort(HANDLE hub, ULONG port, BYTE type, BYTE index, WORD language, WORD length,
                          Bytes* out) {
    Bytes buf(12 + length, 0);
    simtest::Set<ULONG>(&buf, 0, port);
    buf[4] = 0x80;
    buf[5] = 6;
    simtest::Set<USHORT>(&buf, 6, static_cast<USHORT>(type << 8 | index));
    simtest::Set<USHORT>(&buf, 8, language);
    simtest::Set<USHORT>(&buf, 10, length);
    DWORD got = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buf.data(),
                         static_cast<DWORD>(buf.size()), buf.data(), static_cast<DWORD>(buf.size()), &got,
                         nullptr) ||
        got < 12) {
      return false;
    }
    out->assign(buf.begin() + 12, buf.begin() + got);
    return true;
  }

  // ---- notifications ----
  void Listen(const GUID& cls) {
    DWORD cookie = 0;
    ASSERT_EQ(setup_->RegisterNotification(
                  cls,
                  [this](DWORD event, const GUID&, const std::u16string& path) {
                    // The callback may come on another thread while WaitForNote reads the list.
                    std::lock_guard<std::mutex> lock(noteMu_);
                    notes_.push_back({event, path});
                  },
                  &cookie),
              ERROR_SUCCESS);
    cookies_.push_back(cookie);
  }
  // Scans while waiting (the simulated world notices changes at scans, the system backend
  // from udev as well).
  bool WaitForNote(DWORD event, const std::u16string& path, bool scan = true) {
    return WaitFor([&] {
      // The scan runs before the lock is taken, because a notification delivered during it needs
      // the same mutex.
      if (scan) Scan();
      std::lock_guard<std::mutex> lock(noteMu_);
      // A match stays in the list, so an equal note from earlier also satisfies a later wait.
      for (auto& n : notes_) {
        if (n.first == event && PalEqualNoCase(n.second, path)) return true;
      }
      return false;
    });
  }

  // ---- loader ----
  DWORD Loader(DWORD code, const std::u16string& id) {
    if (!loader_) {
      loader_ = Open(u"\\\\.\\zqusbload2");
      if (loader_ == INVALID_HANDLE_VALUE) {
        // Null rather than the invalid handle, so the next call tries to open the loader again.
        loader_ = nullptr;
        return GetLastError();
      }
    }
    // The loader takes the id as UTF-16 with its terminator; the zero fill supplies that last
    // unit, so a 2-character id is sent as 6 bytes.
    Bytes in(2 * (id.size() + 1), 0);
    std::memcpy(in.data(), id.data(), 2 * id.size());
    DWORD got = 0;
    return DeviceIoControl(loader_, code, in.data(), static_cast<DWORD>(in.size()), nullptr, 0, &got, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  bool HasInterface(const std::u16string& id, const GUID& cls) {
    std::vector<std::u16string> paths;
    return setup_->GetInterfaces(cls, id, true, &paths) == ERROR_SUCCESS && !paths.empty();
  }
  // Substitutes the driver and cycles the port, then scans until the node is shared.
  void Share(const std::u16string& id) {
    Scan();
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_SUBST_DRIVER, id), ERROR_SUCCESS);
    // The order matters: the substitution is set first, and cycling the port then brings the
    // device back under the new driver.
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, id), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] {
      Scan();
      return HasInterface(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
    }));
  }
  void Unshare(const std::u16string& id) {
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_RESTORE_DRIVER, id), ERROR_SUCCESS);
    ASSERT_EQ(Loader(IOCTL_ZQLOAD_CYCLE_PORT, id), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] {
      Scan();
      return HasInterface(id, pal::GUID_DEVINTERFACE_USB_DEVICE);
    }));
  }

  // ---- sharing driver ----
  static bool Submit(HANDLE h, Bytes c) {
    DWORD got = 0;
    // Success means only that the URB was accepted. Its result comes later through Drain.
    return DeviceIoControl(h, IOCTL_ZQUSB_SUBMIT_URB, c.data(), static_cast<DWORD>(c.size()), nullptr, 0,
                           &got, nullptr) != 0;
  }
  static std::vector<Bytes> Drain(HANDLE h) {
    std::vector<Bytes> out;
    Bytes buffer(1 << 20);
    DWORD gap = 0, got = 0;
    if (!DeviceIoControl(h, IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, 4, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return out;
    }
    // Completions lie back to back, each a 24-byte header plus its data size. Data sizes of 40 and
    // 80 put the containers at 0 and 64 and end at 168.
    for (size_t pos = 0; pos + 24 <= got;) {
      urb_container_header_t hd = simtest::Get<urb_container_header_t>(buffer, pos);
      out.emplace_back(buffer.begin() + pos, buffer.begin() + pos + 24 + hd.datasize);
      pos += 24 + hd.datasize;
    }
    return out;
  }
  // The next completion (waits on the completion event).
  Bytes WaitCompletion(HANDLE h, HANDLE event) {
    // One drain can return several completions. The extra ones wait in pending_ in arrival order
    // and are handed out by later calls without touching the event. A wake-up that drains nothing
    // just waits again.
    while (pending_.empty()) {
      if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "no completion";
        // The failure is already recorded; the zeroed container lets the caller go on reading
        // header fields.
        return Bytes(24 + 40, 0);
      }
      for (Bytes& b : Drain(h)) pending_.push_back(std::move(b));
    }
    Bytes b = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return b;
  }
  // Returns the next completion, whichever URB it belongs to, so no other URB should be
  // outstanding. It waits on the event of the handle opened last by OpenShared.
  Bytes Run(HANDLE h, const Bytes& c) {
    EXPECT_TRUE(Submit(h, c)) << GetLastError();
    return WaitCompletion(h, event_);
  }
  HANDLE OpenShared(const std::u16string& id, HANDLE* event) {
    std::vector<std::u16string> paths;
    EXPECT_EQ(setup_->GetInterfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, id, true, &paths), ERROR_SUCCESS);
    if (paths.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h = Open(paths[0]);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    *event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_.push_back(*event);
    // The driver is given the low 32 bits of the event handle. This must precede any
    // WaitCompletion on that event, as it tells the driver what to signal.
    DWORD low = pal::HandleLow32(*event), got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_ZQUSB_INITDRIVER, &low, 4, nullptr, 0, &got, nullptr));
    event_ = *event;
    return h;
  }
  // Shares the device, opens it and selects its first configuration.
  HANDLE ShareAndConfigure(const std::string& name, std::map<BYTE, ULONGLONG>* pipes, HANDLE* event) {
    std::u16string id = IdOf(name);
    Share(id);
    // A failed ASSERT inside Share leaves only Share, so the failure has to be checked here before
    // going on.
    if (::testing::Test::HasFatalFailure()) return INVALID_HANDLE_VALUE;
    return OpenAndConfigure(name, pipes, event);
  }
  // Opens the shared device and selects its first configuration.
  HANDLE OpenAndConfigure(const std::string& name, std::map<BYTE, ULONGLONG>* pipes,
                          HANDLE* event) {
    HANDLE h = OpenShared(IdOf(name), event);
    if (h == INVALID_HANDLE_VALUE) return h;
    const Bytes config = b_->Model(name)->Configurations()[0];
    std::vector<std::pair<BYTE, BYTE>> ifs;
    // Starts after the 9-byte configuration descriptor and steps by each descriptor's own length.
    // Only alternate setting 0 is taken, as a pair of interface number and endpoint count, so an
    // interface with two settings is selected once.
    for (size_t pos = 9; pos + 9 <= config.size(); pos += config[pos]) {
      if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[pos + 3] == 0) {
        ifs.push_back({config[pos + 2], config[pos + 4]});
      }
    }
    Bytes done = Run(h, simtest::SelectConfigurationUrb(1, config, ifs));
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    *pipes = simtest::PipesOf(done);
    return h;
  }

  // Declared first, so it is destroyed after the other members of this class.
  kvtest::ScopedRoot root_;
  Backend* b_ = nullptr;
  std::shared_ptr<pal::IDeviceSetup> setup_;
  std::vector<HANDLE> handles_;
  std::vector<DWORD> cookies_;
  HANDLE loader_ = nullptr;
  HANDLE event_ = nullptr;
  std::vector<Bytes> pending_;
  // Guards notes_, which the notification callback fills.
  std::mutex noteMu_;
  std::vector<std::pair<DWORD, std::u16string>> notes_;
};

}  // namespace usbtest
