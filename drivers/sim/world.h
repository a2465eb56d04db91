// The simulated USB world: host controllers, root hubs, external hubs and devices, and the
// stand-in drivers that the USB layer reaches through the platform layer:
//   - the device setup backend (pal/setupapi.h): the nodes, their properties and interfaces;
//   - the loader driver "\\.\zqusbload2": driver substitution and restore take effect at the
//     next re-enumeration; port cycling and port power reset take a device (and whatever
//     hangs below it) away for a configurable number of scans (EnumerateNodes("USB") calls)
//     and bring it back with the same instance id, under the sharing driver after a
//     substitution, with "ZqSubst" = 1 on its node;
//   - the sharing driver: one device object per shared device or interface, named by its
//     sharing-interface path; URB containers are executed against the device's model;
//   - hubs and host controllers ("\\.\HCD0", "\\.\HCD1", and their interface paths) with the
//     Windows hub I/O controls (drivers/usbioctl.h).
//
// A world is described by lines (a world file, the control socket and ApplyLine speak the
// same language):
//   hcd <n> [ports=<count>] [virtual=1]   (virtual: this system's own virtual host controller,
//                                         service "zqusbhc3"; its devices carry the virtual bus type)
//   hub <name> at=<location> [ports=<count>] [speed=high] [vid=05e3] [pid=0610] [serial=..]
//   device <name> model=<loopback|storage|hid|composite|twoconfig|audio> [at=<location>]
//          [serial=<text>] [vid=<hex>] [pid=<hex>] [rev=<hex>] [speed=low|full|high|super]
//          [blocks=<n>] [product=<text>] [manufacturer=<text>] [service=<own driver's service>]
//   plug <name> at=<location>          unplug <name>
//   report <name> <hex bytes>          (HID input for hid and composite devices)
//   scans <n>                          (scans a re-enumerated device stays away; default 1)
//   fault <knob> ...                   (below)           clear-faults
//   list
// A location is "<hcd>:<port>[.<port>...]", e.g. "0:3" (port 3 of HCD0's root hub) or
// "0:2.4" (port 4 of the hub on port 2). Texts take no blanks ("_" stands for one).
//
// Fault knobs:
//   fault loader <subst|restore|cycle|nonuniq|power> <win32 error> [count]   count -1 = always
//   fault no-return <device>        gone after its next re-enumeration until plugged again
//   fault own-driver <device>       comes back on its own driver after a substitution
//   fault hub-descriptors <device>  descriptor reads through the hub fail for the device
//   fault device-descriptors <device>  GET_DESCRIPTOR URBs to the device stall
//   fault hub-vanish <hub>          the hub vanishes when a device below it re-enumerates;
//                                   it comes back when its host controller is re-enabled
//   fault enum <count>              the next <count> scans fail (-1 = all)
//   fault enumeration <device>      the device fails its enumeration: the port reports
//                                   DeviceFailedEnumeration and no node appears
//   fault refuse <device> <win32 error>   submissions fail with that error
//   fault never-complete <device>   submissions stay pending until cancelled
//   fault delay <device> <ms>       completions show up <ms> later
//   fault reorder <device>          a completion is queued ahead of those not yet collected
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/errors.h"
#include "pal/setupapi.h"
#include "pal/types.h"
#include "drivers/sim/models.h"
#include "drivers/usb_node.h"

namespace drivers {
struct UsbUrbOperations;
}

namespace usbsim {

// Name of the sharing driver's service on a shared node.
using drivers::kSharingService;
// The loader's device name.
inline constexpr const char16_t* kLoaderName = u"zqusbload2";

struct LoaderCall {
  DWORD code;
  Bytes input;
};

class World : public std::enable_shared_from_this<World> {
 public:
  // An empty world (no host controller). Use ApplyLine / LoadFile to build it.
  static std::shared_ptr<World> Create();
  // Two host controllers (HCD0 with a 4-port root hub and a 4-port hub on port 2, HCD1 with
  // 2 ports) and one device of each model.
  static std::shared_ptr<World> CreateDefault();
  static const char* DefaultWorldText();
  // Test-only, off by default: worlds created while it is on start no pump thread, so their
  // notifications and delayed completions are never delivered. For a caller that listens to
  // neither and makes worlds by the thousand (a fuzz harness), where the thread's start and
  // end would be most of the cost.
  static void SetNoPumpForTesting(bool on);

  ~World();

  // Applies one line of the world language; false with a message on a bad line.
  bool ApplyLine(const std::string& line, std::string* reply);
  // Applies a whole text (world file contents); stops at the first bad line.
  bool ApplyText(const std::string& text, std::string* error);
  bool LoadFile(const std::string& path, std::string* error);

  // Makes the world the process's: registers the drivers in the device namespace and the
  // device setup backend. One world at a time; ERROR_ALREADY_EXISTS otherwise.
  DWORD Install();
  // Undoes Install (also done by the destructor) and stops the control socket.
  void Uninstall();

  // Control socket for other processes (kelvard-usbsim): "<root>/run/kelvard/usbsim.sock".
  DWORD StartControl();
  void StopControl();
  static std::string ControlSocketPath();

  // Observation for tests and tools.
  std::u16string InstanceIdOf(const std::string& device);
  std::u16string SharedPathOf(const std::string& device, int interfaceNumber = -1);
  bool IsPresent(const std::string& device);
  bool IsBoundToSharing(const std::string& device, int interfaceNumber = -1);
  std::shared_ptr<UsbDeviceModel> Model(const std::string& device);
  std::vector<LoaderCall> LoaderCalls();
  // Bytes of the last SetNonUniqDevices call, and whether there was one.
  bool NonUniqDevices(Bytes* bytes);
  unsigned long long Scans();
  // The data buffers of the device's sharing-driver object (interfaceNumber -1: the whole
  // device): how many the pool holds now, and how many transfers found none there and so
  // allocated afresh. False when the device is not shared.
  bool DataBufferStats(const std::string& device, int interfaceNumber, size_t* pooled,
                       size_t* misses);
  // The request ids of the completions collected from that object, in the order the driver
  // handed them over (its completion order), the last few thousand.
  std::vector<DWORD> HandedOver(const std::string& device, int interfaceNumber = -1);
  // Runs `f` with the URB operations of the device's sharing-driver object (drivers/
  // urb_dispatch.h), under the world lock as the dispatch runs them; a request they complete
  // is in its container when they return, one they leave pending is not queued. False when
  // the device is not shared or gone.
  bool WithUrbOperations(const std::string& device, int interfaceNumber,
                         const std::function<void(const drivers::UsbUrbOperations&)>& f);
  // The setup backend (also installed by Install).
  std::shared_ptr<pal::IDeviceSetup> DeviceSetup();
  // The lines of "list".
  std::string List();

  // The bus's frame clock: an isochronous transfer takes one 1 ms frame per packet, is
  // scheduled right after the last one on its endpoint (or in the next frame when that one has
  // run out) and completes once its last frame has passed. The clock follows the monotonic
  // clock until a test takes it over with UseVirtualFrameClock; from then on frames pass only
  // through AdvanceFrames, which also completes the transfers whose frames have passed.
  void UseVirtualFrameClock();
  void AdvanceFrames(unsigned long long frames);
  unsigned long long CurrentFrame();

  class Impl;

 private:
  World();
  std::shared_ptr<Impl> impl_;
};

// The world `make run` and end-to-end tests use: the file named by $KELVARD_USBSIM_WORLD,
// or the default world; installed, with its control socket started. Null with a message
// when the file is bad.
std::shared_ptr<World> StartWorldFromEnvironment(std::string* error);

// Sends one line to the control socket of the world running under $KELVARD_ROOT and returns
// its reply (the last line is "OK ..." or "ERR ..."). False when it cannot be reached.
bool SendControlLine(const std::string& line, std::string* reply);

}  // namespace usbsim
