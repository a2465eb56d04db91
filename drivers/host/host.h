// The system USB backend: the machine's own USB devices behind the same two interfaces as the
// simulated world (drivers/sim/world.h):
//   - the device setup backend (pal/setupapi.h), over libudev: host controllers, root hubs,
//     hubs, devices and the interfaces of composite devices, with instance ids, hardware and
//     compatible ids, ports, locations and speeds in the forms the plug manager reads; a udev
//     monitor reports arrivals and removals;
//   - in the device namespace (pal/devio.h): "HCD<n>" and the host-controller and hub
//     interface paths with the hub I/O controls (answered from sysfs); the loader
//     "\\.\zqusbload2", whose driver substitution detaches the kernel drivers of the device
//     (all interfaces, or the one interface of an interface node) when the port is cycled next,
//     and whose restore re-attaches them; and the sharing driver's device objects, which carry
//     URB containers out on usbfs through libusb-1.0.
//
// What the loader detached is recorded in a file (<root>/var/lib/kelvard/usbhost-detached by
// default) before it detaches, so a device left detached by a crash gets its kernel drivers
// back at the next Install. Hubs are never detached.
//
// Completions come from one libusb event thread per backend (no thread per transfer); udev
// events from one monitor thread, which also runs the notification callbacks with no lock of
// the backend held.
//
// Thread-safety: every operation may be called from any thread. One backend is installed at a
// time (the simulated world and this backend exclude each other through the registered names).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pal/errors.h"
#include "pal/setupapi.h"
#include "pal/types.h"

namespace drivers {
struct UsbUrbOperations;
}

namespace usbhost {

// Where the backend's log lines go (level 0 errors .. 3 details); the service points it at its
// logger. Without a sink lines go to stderr.
// The levels are the logger's (foundation/logger/logger.h, which the platform layer cannot
// include; the service, which sees both, checks that they agree).
inline constexpr int kLogError = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogInfo = 2;
inline constexpr int kLogDebug = 3;
using LogSink = std::function<void(int level, const std::string& text)>;
void SetLogSink(LogSink sink);

struct HostOptions {
  // File that records detached devices; empty: the default under the service data folder.
  std::string recordPath;
  // What the whole of Uninstall may take. A device whose usbfs call does not come back by then
  // is left to finish on a thread of its own (and gets its drivers back when it does); every
  // other device is given back within it.
  std::chrono::milliseconds stopTimeout{10000};
};

class HostBackend {
 public:
  // Connects to udev and libusb; null with a message when either is unavailable.
  static std::shared_ptr<HostBackend> Create(const HostOptions& options, std::string* error);
  ~HostBackend();

  // Re-attaches what a previous run left detached, registers the drivers in the device
  // namespace, installs the device setup backend and starts the monitor.
  // ERROR_ALREADY_EXISTS when another backend is installed.
  DWORD Install();
  // Re-attaches the kernel drivers of every device it detached, then undoes Install; returns
  // within the options' stopTimeout.
  void Uninstall();

  std::shared_ptr<pal::IDeviceSetup> DeviceSetup();

  // Runs `f` with the URB operations of the sharing-driver object of a node (drivers/
  // urb_dispatch.h), holding the object's io lock as the dispatch does. A request they complete
  // at once is in its container when they return; one they leave pending completes through the
  // object's completion queue, which the device handle hands over. False when the node is not
  // shared or its device is gone.
  bool WithUrbOperations(const std::u16string& instanceId,
                         const std::function<void(const drivers::UsbUrbOperations&)>& f);

  class Impl;

 private:
  HostBackend() = default;
  std::shared_ptr<Impl> impl_;
};

// The record file's default place.
std::string DefaultRecordPath();

}  // namespace usbhost
