// A USB bus for the system backend's tests: umockdev's fake sysfs and udev hold the devices,
// and each device node's usbfs ioctls are answered by a simulated device model
// (drivers/sim/models.h), the way the kernel's usbfs answers them for a real device. Only works
// in a process started under umockdev-wrapper (InMockEnvironment).
//
// The usbfs requests handled: capabilities, claim/release interface, set configuration, set
// interface, clear halt, reset, submit/reap/discard of control, bulk, interrupt and
// isochronous URBs, get driver, and the disconnect/connect of a kernel driver. Requests run on
// umockdev's handler thread; every method here may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/sim/models.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbtest {

bool InMockEnvironment();

// What one device's usbfs saw.
struct UsbfsLog {
  std::vector<int> disconnects;  // interface numbers whose kernel driver was detached
  std::vector<int> connects;     // interface numbers given back to their kernel driver
  std::vector<int> claims;
  int discards = 0;
  int resets = 0;
  int largestControl = 0;  // data bytes of the largest control URB submitted
};

class FakeUsbBus {
 public:
  FakeUsbBus();
  ~FakeUsbBus();

  // A root hub "usb<bus>" with `ports` ports.
  void AddRootHub(int bus, int ports, int speedMbps = 480);
  // A device (or hub) at `port` of the hub device `parentSysname` ("usb1", "1-2"); interfaces
  // of its first configuration get the kernel drivers given (by interface number). Returns
  // its sysfs name ("1-2.1"). `descriptors` overrides the sysfs descriptors (bad input tests).
  std::string AddDevice(const std::string& name, std::shared_ptr<usbsim::UsbDeviceModel> model,
                        const std::string& parentSysname, int port,
                        std::map<int, std::string> drivers = {}, const std::string& serial = "",
                        const usbsim::Bytes* descriptors = nullptr);
  // Unplugs a device as the kernel does: outstanding URBs end with -ESHUTDOWN, further
  // requests fail with ENODEV, the node and its interfaces leave sysfs with "remove" events
  // (without them when `announce` is false: events that were lost, or that came together
  // with those of the device plugged there again).
  void Remove(const std::string& name, bool announce = true);

  std::string Syspath(const std::string& name);
  std::string Devnode(const std::string& name);  // "/dev/bus/usb/001/004"
  std::shared_ptr<usbsim::UsbDeviceModel> Model(const std::string& name);
  UsbfsLog Log(const std::string& name);
  // The kernel driver bound to an interface now ("" when detached or none).
  std::string Driver(const std::string& name, int iface);
  // Claiming an interface fails with this errno from now on (0: it works).
  void FailClaim(const std::string& name, int error);
  // The device's sysfs descriptors read empty, as while the kernel takes it apart.
  void BlankDescriptors(const std::string& name);
  // The device node disappears (the device stays in sysfs): opening it fails.
  void DropNode(const std::string& name);
  // The next usbfs request `request` on the device's node is not answered until ReleaseHeld:
  // its caller stays inside ioctl, as with a device that never answers. Other requests, of
  // this device and of the others, are answered meanwhile.
  void HoldNext(const std::string& name, unsigned long request);
  // Whether the held request has come in, waiting up to `timeout` for it.
  bool WaitHeld(const std::string& name, std::chrono::milliseconds timeout);
  // Answers the held request as if it had not been held.
  void ReleaseHeld(const std::string& name);
  // The testbed steps aside (the real /sys and /dev) until Enable.
  void Disable();
  void Enable();
  // /sys/module/<module>/parameters/<name> as the kernel shows it.
  void SetModuleParameter(const std::string& module, const std::string& name,
                          const std::string& value);
  // Interfaces the kernel probed a driver on after configuration changes, in order.
  std::vector<int> Probes(const std::string& name);
  // Runs f with the models locked (they are not thread-safe and the handler uses them).
  template <class F>
  void WithModels(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
  }

  struct Device;

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::mutex mu_;
  std::condition_variable heldCv_;  // a held request came in
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<int, int> nextAddress_;
};

}  // namespace usbtest
