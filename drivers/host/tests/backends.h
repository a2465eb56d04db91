// The two USB backends behind the platform interfaces (pal/setupapi.h and the device
// namespace), each with the same small tree, for the contract suite that runs against both:
//   host controller 0, 4-port root hub:
//     port 1: "mic1"   audio (AU000001)
//     port 2: "hub1"   4-port hub
//               port 1: "disk1"  mass storage (MS000001)
//               port 3: "combo1" composite, HID + vendor bulk (CB000001)
//     port 3: "loop1"  vendor bulk loopback (LB000001)
//     port 4: "kbd1"   HID keyboard (KB000001)
// SimBackend is the simulated world; HostBackendUnderTest is the system backend over
// umockdev's fake sysfs, udev and usbfs, with the same device models answering.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pal/setupapi.h"
#include "pal/testing/testing.h"
#include "drivers/host/host.h"
#include "drivers/host/tests/fake_usb_bus.h"
#include "drivers/sim/world.h"
#include "drivers/urb_dispatch.h"

namespace usbtest {

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the tree and installs the backend; false with a message when it cannot.
  virtual bool Start(std::string* why) = 0;
  // Takes the device off the bus, as unplugging it does.
  virtual void Unplug(const std::string& name) = 0;
  // Plugs a new loopback device with a serial at port 4 of hub1.
  virtual void PlugLoopbackOnHub(const std::string& name, const std::string& serial) = 0;
  // HID input for a hid or composite device.
  virtual void QueueReport(const std::string& name, const usbsim::Bytes& report) = 0;
  // The device's model (for checks of what it received; lock with WithModels).
  virtual std::shared_ptr<usbsim::UsbDeviceModel> Model(const std::string& name) = 0;
  virtual void WithModels(const std::function<void()>& f) = 0;
  // Whether the device's kernel drivers (host) or own driver (simulated) are off it now.
  virtual bool DriversDetached(const std::string& name) = 0;
  // Runs f with the URB operations of the shared device (its node `instanceId`), in the lock
  // context the backend's dispatch gives them; false when it is not shared.
  virtual bool WithUrbOperations(
      const std::string& name, const std::u16string& instanceId,
      const std::function<void(const drivers::UsbUrbOperations&)>& f) = 0;
};

class SimBackend : public Backend {
 public:
  bool Start(std::string* why) override;
  void Unplug(const std::string& name) override;
  void PlugLoopbackOnHub(const std::string& name, const std::string& serial) override;
  void QueueReport(const std::string& name, const usbsim::Bytes& report) override;
  std::shared_ptr<usbsim::UsbDeviceModel> Model(const std::string& name) override;
  void WithModels(const std::function<void()>& f) override;
  bool DriversDetached(const std::string& name) override;
  bool WithUrbOperations(const std::string& name, const std::u16string& instanceId,
                         const std::function<void(const drivers::UsbUrbOperations&)>& f) override;

  std::shared_ptr<usbsim::World> world;
};

class HostBackendUnderTest : public Backend {
 public:
  ~HostBackendUnderTest() override;
  bool Start(std::string* why) override;
  void Unplug(const std::string& name) override;
  void PlugLoopbackOnHub(const std::string& name, const std::string& serial) override;
  void QueueReport(const std::string& name, const usbsim::Bytes& report) override;
  std::shared_ptr<usbsim::UsbDeviceModel> Model(const std::string& name) override;
  void WithModels(const std::function<void()>& f) override;
  bool DriversDetached(const std::string& name) override;
  bool WithUrbOperations(const std::string& name, const std::u16string& instanceId,
                         const std::function<void(const drivers::UsbUrbOperations&)>& f) override;

  // Builds the bus only (tests that install the backend themselves).
  void BuildBus();
  std::unique_ptr<FakeUsbBus> bus;
  std::shared_ptr<usbhost::HostBackend> host;
  std::string recordPath;
  std::chrono::milliseconds stopTimeout{10000};
};

}  // namespace usbtest
