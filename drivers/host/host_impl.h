// Inside of the system USB backend (host.h), shared by its parts: the udev view and the device
// setup backend (host_setup.cc), the loader with its record of detached devices
// (host_loader.cc), the hub and host-controller objects (host_hub.cc), the sharing driver
// over usbfs (host_sharing.cc) and installation (host.cc). Not for use outside drivers/host.
//
// Locks, in the order they nest:
//   SharedObject::io   one device's blocking usbfs work (open, detach, claim, configuration,
//                      alternate setting, reset, clear-halt, give-back), one call at a time;
//   mu_                (of NodeTableSetup) the tree, the bindings, the map of shared objects
//                      and the record;
//   SharedObject::mu   one device's transfers in flight and completion queue: the only lock a
//                      completion takes (on the reaper thread), held briefly.
// No blocking libusb call is made under mu_ or SharedObject::mu, so one slow device holds up
// neither the scans nor another device's completions. reapMu_ is taken before an object's
// mu; closeMu_, flightMu_ and workMu_ (loader work and the end of each switch, which a
// request waits on with no other lock) are leaves. The notify list's lock is held only while
// notification callbacks run, never together with mu_.
#pragma once

#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pal/annotated_mutex.h"
#include "pal/devio.h"
#include "pal/setupapi.h"
#include "pal/setupapi_node_table.h"
#include "pal/types.h"
#include "drivers/node_setup.h"
#include "drivers/urb_dispatch.h"
#include "drivers/usb_node.h"
#include "drivers/usb_completion_records.h"
#include "drivers/host/host.h"
#include "drivers/usbioctl.h"

namespace usbhost {

using Bytes = std::vector<uint8_t>;
using pal::DEVINST;

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::u16string U16(const std::string& s);
std::string U8(const std::u16string& s);
using drivers::InterfacePath;

// One interface (alternate setting 0) of a device's active configuration.
struct SysInterface {
  BYTE number = 0, cls = 0, subClass = 0, protocol = 0;
  std::string driver;  // kernel driver bound now; empty when none
};

// One USB device as udev and sysfs show it at the last scan.
struct SysDevice {
  std::string syspath;
  std::string sysname;   // "usb1", "1-2.4"
  std::string parent;    // syspath of the parent hub's device; empty for a root hub
  std::string devnode;   // "/dev/bus/usb/001/004"
  std::string hcParent;  // root hubs: syspath of the host controller's device
  std::string hcDriver;  // root hubs: its driver
  int busnum = 0;
  int devnum = 0;
  int port = 0;          // port on the parent hub (0 for a root hub)
  bool rootHub = false;
  bool valid = false;    // its descriptors read and checked
  std::string invalidWhy;
  Bytes descriptors;     // sysfs "descriptors": device descriptor, then every configuration
  USB_DEVICE_DESCRIPTOR dd{};
  int speedMbps = 0;     // 1 (1.5), 12, 480, 5000, ...
  int maxchild = 0;
  int configValue = 0;
  std::string manufacturer, product, serial;
  std::vector<SysInterface> interfaces;
  bool IsHub() const { return dd.bDeviceClass == 9; }
  // Composite devices get a node per interface (class 0, or the interface-association
  // class 0xEF, with several interfaces), as the simulated world does.
  bool IsComposite() const {
    return (dd.bDeviceClass == 0 || dd.bDeviceClass == 0xEF) && interfaces.size() > 1;
  }
  // Configuration descriptor by index (whole, wTotalLength bytes); false when there is none.
  bool Configuration(int index, Bytes* out) const;
};

// Checks a sysfs descriptor blob: a device descriptor of 18 bytes and type 1, then whole
// configuration descriptors. Fills dd; false with the reason otherwise.
bool ParseDescriptors(const Bytes& blob, USB_DEVICE_DESCRIPTOR* dd, std::string* why);

using Kind = drivers::UsbNodeKind;

struct Node : drivers::UsbNodeRecord {
  std::string syspath;  // the device (or, for kHcd, the root hub whose controller it is)
  int hcdIndex = -1;
};

// One node's switch, all in one record (a device's, and each of its interfaces' own): what
// the loader was asked for, what is in force and the work under way. A switch is one step
// as seen from outside: `bound` changes when it ends, together with `switching`, and a
// request that finds the node switching waits for that switch to end.
struct Binding {
  bool pending = false;    // substitution asked for; applied at the next port cycle or arrival
  bool bound = false;      // detached from its kernel drivers and under the sharing driver
  bool apply = false;      // a port cycle or an arrival asks to apply `pending`
  bool switching = false;  // a detach or a give-back is under way (CarryOut)
  bool retaking = false;   // queued for RunDeferred to be taken back from a kernel driver
};

struct SharedObject;

// One usbfs URB with room for its isochronous packet descriptors.
class UsbfsUrb {
 public:
  explicit UsbfsUrb(size_t packets)
      : storage_((sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc) + 7) / 8, 0) {}
  usbdevfs_urb* get() { return reinterpret_cast<usbdevfs_urb*>(storage_.data()); }
  bool out = false;  // submitted and not reaped yet

 private:
  std::vector<uint64_t> storage_;  // 8-byte aligned, as the structure wants
};

// One request in flight for a container: its URBs on the device's usbfs node (one, or for an
// isochronous request one per 128 packets, usbfs's limit).
struct Flight {
  HostBackend::Impl* impl = nullptr;
  std::shared_ptr<SharedObject> object;
  Bytes container;       // header + URB as submitted (data dropped)
  Bytes buffer;          // the transfer's buffer (control: setup packet first)
  USHORT urbLength = 0;
  USHORT function = 0;
  BYTE endpoint = 0;     // bit 7: IN
  DWORD irpId = 0;
  bool cancelled = false;
  std::vector<UsbfsUrb> urbs;
  size_t out = 0;       // URBs not reaped yet
  int status = 0;       // the first URB status that was not 0
  int submitError = 0;  // errno of a URB usbfs refused after others of the request went
  size_t actual = 0;    // bytes transferred (control, bulk, interrupt)
};

// State of one sharing-driver device object: the whole device or one interface, detached
// from its kernel drivers and claimed through usbfs.
struct SharedObject {
  // Set when made, then constant.
  std::u16string name;          // device-namespace name
  std::u16string instanceId;
  std::string syspath;
  int iface = -1;               // -1: the whole device
  SysDevice device;             // as the scan saw it when shared (descriptors, bus, address)
  int originalConfig = 0;       // the configuration before it was shared, given back at the end
  DWORD tag = 0;

  pal::RecursiveTimedMutex io;
  std::vector<int> claimed GUARDED_BY(io);  // interface numbers claimed through usbfs
  // The ones a kernel driver was detached from. Changed with io and the backend's mu_ both
  // held, read under either (the record is written under mu_ alone), which GUARDED_BY cannot
  // say: not annotated.
  std::vector<int> detached;
  int configValue GUARDED_BY(io) = 0;  // the configuration in force
  // Endpoint address -> transfer type, of that configuration.
  std::map<int, int> endpointTypes GUARDED_BY(io);
  bool givenBack GUARDED_BY(io) = false;  // the kernel drivers have it again

  // Guarded by mu. The handle is used under io (IoHandle); it is closed (with fd, the usbfs
  // node it wraps) once the object is gone and no transfer is out.
  pal::Mutex mu;
  libusb_device_handle* handle GUARDED_BY(mu) = nullptr;
  int fd GUARDED_BY(mu) = -1;
  // The node no longer gives back what is out (unplugged before the kernel returned it all).
  bool hungUp GUARDED_BY(mu) = false;
  bool gone GUARDED_BY(mu) = false;
  HANDLE event GUARDED_BY(mu) = nullptr;
  std::set<Flight*> flights GUARDED_BY(mu);
  std::deque<drivers::UsbCompletedRecord> completed GUARDED_BY(mu);  // head and IN data apart
  // Abort-pipe requests waiting for the transfers they cancelled to come back.
  struct Abort {
    Bytes container;
    std::set<Flight*> waiting;
  };
  std::vector<Abort> aborts GUARDED_BY(mu);
  drivers::UsbDataBufferPool buffers GUARDED_BY(mu);  // transfer buffers, reused

  // The handle, for a holder of io: it is set and cleared with io and mu both held, so
  // either keeps it still. GUARDED_BY names one lock; this reader stands for the other.
  libusb_device_handle* IoHandle() REQUIRES(io) NO_THREAD_SAFETY_ANALYSIS { return handle; }
  ~SharedObject();
};

// A handle (and the usbfs node it wraps) to close outside every lock but the object's io.
struct Closing {
  std::shared_ptr<SharedObject> object;  // null for a handle of its own
  libusb_device_handle* handle = nullptr;
  int fd = -1;
};

struct Note {
  DWORD event;
  GUID cls;
  std::u16string path;
};

class HostBackend::Impl : public drivers::NodeTableSetup<Node>,
                          public std::enable_shared_from_this<Impl> {
 public:
  Impl() = default;
  ~Impl() override;

  bool Open(const HostOptions& options, std::string* error);

  // Device setup.
  DWORD EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* nodes) override;
  DWORD GetDeviceRegistryDword(const std::u16string& instanceId, const std::u16string& valueName,
                               DWORD* value) override;
  DWORD DisableNode(DEVINST node, DWORD flags) override;
  DWORD EnableNode(DEVINST node, DWORD flags) override;

  // Drivers (host_loader.cc, host_hub.cc, host_sharing.cc).
  DWORD Loader(DWORD code, const void* in, DWORD inLength);
  DWORD HcdControl(const std::string& rootSyspath, DWORD code, void* out, DWORD outLength,
                   DWORD* returned);
  DWORD HubControl(const std::string& hubSyspath, DWORD code, const void* in, DWORD inLength,
                   void* out, DWORD outLength, DWORD* returned);
  DWORD SharedControl(const std::shared_ptr<SharedObject>& object, DWORD code, const void* in,
                      DWORD inLength, void* out, DWORD outLength, DWORD* returned);
  DWORD OpenName(const std::u16string& name, std::shared_ptr<pal::DeviceFile>* file);
  // A flight's last URB is back (o->mu held): its completion, the aborts waiting for it, the
  // handle.
  void FinishFlight(const std::shared_ptr<SharedObject>& o, Flight* f, bool* wake) REQUIRES(o->mu);
  void CancelFlight(SharedObject* o, Flight* f) REQUIRES(o->mu);
  // Every URB goes to usbfs on the node the interfaces are claimed on, the one libusb was
  // handed, and comes back through the reaper thread: usbfs checks a control request to an
  // interface or an endpoint against the claims of the open file it came on.
  void ReapLoop();
  void Reap(const std::shared_ptr<SharedObject>& o);
  // Watches the object's node for completions from now on (not under o->mu).
  void WatchNode(const std::shared_ptr<SharedObject>& o, int fd);
  // Runs a container through the front end's URB dispatch (o->io held).
  void Submit(const std::shared_ptr<SharedObject>& o, Bytes container) REQUIRES(o->io);
  // The URB operations on one device object (drivers/urb_dispatch.h): each runs with o->io
  // held and takes o->mu itself where it touches the queues; transfers complete later on the
  // reaper thread (kPending), the rest at once. The table refers to `o`, which must outlive it
  // (it is built for each submission, without an allocation).
  drivers::UsbUrbOperations UrbOperations(const std::shared_ptr<SharedObject>& o);
  drivers::UrbOutcome SubmitTransfer(const std::shared_ptr<SharedObject>& o, drivers::UsbUrb& urb)
      REQUIRES(o->io);
  void SubmitControl(const std::shared_ptr<SharedObject>& o, Bytes c, USHORT urbLength,
                     USHORT function, BYTE bmRequestType, BYTE bRequest, WORD wValue, WORD wIndex,
                     DWORD transferLength) REQUIRES(o->io);
  void Launch(const std::shared_ptr<SharedObject>& o, std::unique_ptr<Flight> flight)
      REQUIRES(o->io);
  void CompleteNow(const std::shared_ptr<SharedObject>& o, Bytes container);
  void FillEndpoints(const std::shared_ptr<SharedObject>& o) REQUIRES(o->io);
  ULONG FillInterface(const std::shared_ptr<SharedObject>& o, Bytes* c, size_t pos, size_t room,
                      const Bytes& config, bool select) REQUIRES(o->io);
  ULONG SelectConfiguration(const std::shared_ptr<SharedObject>& o, Bytes* c, USHORT urbLength)
      REQUIRES(o->io);

  DWORD Install();
  void Uninstall();

  // Scan (mu_ held).
  void Refresh() REQUIRES(mu_);
  void ReadDevices(std::map<std::string, SysDevice>* out);
  Node& Touch(const std::u16string& id, Kind kind, DEVINST parent);
  std::u16string DeviceInstanceId(const SysDevice& d);
  std::u16string InterfaceInstanceId(const SysDevice& d, int iface);
  void FillDeviceNode(Node& n, const SysDevice& d) REQUIRES(mu_);
  void FillInterfaceNode(Node& n, const SysDevice& d, const SysInterface& i) REQUIRES(mu_);
  void VisitHub(const SysDevice& hub, DEVINST parent, int hcdIndex, int ordinal) REQUIRES(mu_);
  void Arrive(Node& n) REQUIRES(mu_);
  void Depart(Node& n) REQUIRES(mu_);
  // The shared object (by case-folded id) of a device that left the bus goes, and the binding
  // in force with it.
  void DropShared(const std::u16string& key) REQUIRES(mu_);
  bool Bound(const std::u16string& id) REQUIRES(mu_);
  bool Switching(const std::u16string& id) REQUIRES(mu_);
  // The node and, for a device, its interface nodes that are present.
  std::vector<Node*> WithInterfaces(Node& n) REQUIRES(mu_);
  // The device or one of its interfaces is under the sharing driver.
  bool HoldsBinding(Node& n) REQUIRES(mu_);
  void QueueNote(DWORD event, const GUID& cls, const std::u16string& path);
  void RunDeferred();
  void MonitorLoop();
  void DeliverNotes();

  // Loader. What a port cycle changes is decided under mu_ and carried out without it.
  struct Change {
    std::u16string instanceId;
    bool detach = false;                   // else give back
    Node node;                             // detach: the node as it was
    SysDevice device;                      // detach: the device as it was
    std::shared_ptr<SharedObject> object;  // give back
  };
  // mu_ held; false when the node's last switch is still under way.
  bool PlanBindings(Node& n, std::vector<Change>* changes) REQUIRES(mu_);
  // The device's node or one of its interfaces' is switching.
  bool SwitchUnderWay(Node& n) REQUIRES(mu_);
  // Carries out planned switches (mu_ not held); each ends, as seen from outside, when its
  // record says so, and the requests waiting for it are woken.
  DWORD CarryOut(std::vector<Change>* changes);
  // Switches that have ended so far; read with mu_ held while a switch is seen under way, then
  // waited on without mu_ (AwaitSwitchEnd): the count moves on only under mu_.
  uint64_t SwitchesEnded();
  void EndSwitch() REQUIRES(mu_);
  // Waits for a switch to end after `seen`: ERROR_SUCCESS, or ERROR_BUSY at the deadline, or
  // ERROR_OPERATION_ABORTED at the stop.
  DWORD AwaitSwitchEnd(uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // Detaches the device (mu_ not held); `made` is the shared object in force on success.
  DWORD Detach(const Node& n, const SysDevice& d, std::shared_ptr<SharedObject>* made);
  // Gives the device back to its kernel drivers (mu_ not held); false when its blocking
  // work did not end by the deadline.
  bool Attach(const std::shared_ptr<SharedObject>& o, const char* why,
              std::chrono::steady_clock::time_point deadline =
                  std::chrono::steady_clock::time_point::max());
  // Has the object's handle hold interfaces of its device (mu_ not held): each one a kernel
  // driver holds is recorded, detached and claimed; with `all`, each of the others is claimed
  // too (again to usbfs, where the handle had it: a reset makes usbfs forget its claims).
  // Waits for the object's blocking work up to the deadline. ERROR_SUCCESS when it holds
  // every one of them.
  DWORD Hold(const std::shared_ptr<SharedObject>& o, const std::vector<int>& interfaces, bool all,
             std::chrono::steady_clock::time_point deadline);
  // Takes back from the kernel drivers the interfaces of the object that one holds, unless
  // its blocking work is under way (it is then looked at again at the next scan).
  void Retake(const std::shared_ptr<SharedObject>& o, const std::vector<int>& interfaces);
  // A share asked for a device whose binding is in force: its port is left alone (and the log
  // says so), the device is scanned, and every interface of it under the sharing driver is
  // held by its shared object (Hold, all). mu_ not held.
  DWORD HoldInForce(const SysDevice& device);
  void CancelAll(const std::shared_ptr<SharedObject>& o) REQUIRES(o->mu);
  void MarkGone(const std::shared_ptr<SharedObject>& o) REQUIRES(o->mu);
  // Opens the device's usbfs node and hands it to libusb (no libusb device list is used).
  int OpenNode(const SysDevice& d, libusb_device_handle** handle, int* fd);
  void WriteRecord() REQUIRES(mu_);  // mu_ held
  void RecoverFromRecord() REQUIRES(mu_);
  DWORD PortReset(const SysDevice& d, const char* why);  // mu_ not held
  // Counts loader work in progress, which the stop waits for.
  bool BeginWork();
  void EndWork();

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  libusb_context* usb_ = nullptr;
  std::string recordPath_;

  std::map<std::string, SysDevice> devices_ GUARDED_BY(mu_);    // by syspath, as of the last scan
  std::map<std::u16string, Binding> bindings_ GUARDED_BY(mu_);  // case-folded instance id
  // By case-folded instance id.
  std::map<std::u16string, std::shared_ptr<SharedObject>> shared_ GUARDED_BY(mu_);
  // Every one made, for the stop.
  std::vector<std::weak_ptr<SharedObject>> allShared_ GUARDED_BY(mu_);
  // Syspath -> scans it stays away (port cycle).
  std::map<std::string, int> awayScans_ GUARDED_BY(mu_);
  std::set<std::string> refusedLogged_ GUARDED_BY(mu_);
  DEVINST nextDevInst_ GUARDED_BY(mu_) = 1;
  DWORD nextTag_ GUARDED_BY(mu_) = 1;
  bool installed_ = false;
  std::vector<std::u16string> registered_ GUARDED_BY(mu_);
  // ZqSubst marks, written outside mu_.
  std::vector<std::pair<std::u16string, bool>> regOps_ GUARDED_BY(mu_);
  std::vector<Change> due_ GUARDED_BY(mu_);        // planned by Refresh, done by RunDeferred
  // Shared objects a kernel driver holds interfaces of, found by Refresh, taken back by
  // RunDeferred; their bindings say `retaking` meanwhile. A switch of the device may go on
  // beside it: both take the object's io, and a given-back object is not taken again.
  struct Retaking {
    std::shared_ptr<SharedObject> object;
    std::vector<int> interfaces;  // the ones a kernel driver held at the scan
  };
  std::vector<Retaking> retake_ GUARDED_BY(mu_);
  pal::Mutex closeMu_;
  std::vector<Closing> toClose_ GUARDED_BY(closeMu_);  // closed by RunDeferred
  uint64_t usbfsBudget_ = 0;      // bytes; 0: no limit

  // Loader work in progress.
  pal::Mutex workMu_;
  std::condition_variable workCv_;
  int working_ GUARDED_BY(workMu_) = 0;
  uint64_t switchesEnded_ GUARDED_BY(workMu_) = 0;  // workCv_ is notified at each
  bool stopping_ GUARDED_BY(workMu_) = false;
  bool monitorDone_ GUARDED_BY(workMu_) = false;  // the monitor thread has left its loop
  std::chrono::milliseconds stopTimeout_{10000};

  // Threads.
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  std::thread monitorThread_;
  std::thread reapThread_;
  int reapWakeFd_ = -1;
  std::atomic<bool> reapStop_{false};
  pal::Mutex reapMu_;
  // The shared objects' nodes, by descriptor, polled by reapThread_ while transfers are out.
  std::map<int, std::weak_ptr<SharedObject>> reapFds_ GUARDED_BY(reapMu_);
  std::atomic<int> inFlight_{0};  // transfers submitted and not yet finished
  pal::Mutex flightMu_;           // a leaf: the stop waits on flightCv_ for inFlight_ to be 0
  std::condition_variable flightCv_;
  pal::Mutex noteMu_;
  std::deque<Note> notes_ GUARDED_BY(noteMu_);
};

std::shared_ptr<HostBackend::Impl> CurrentHost();
// The hub a handle of one of our hub objects names (the loader's power record).
bool HubSyspathOfHandle(HANDLE h, std::string* syspath);
DWORD LibusbToWin32(int r);
// The usbfs memory budget (bytes; 0: none) from usbcore's module parameter, read at start.
uint64_t ReadUsbfsBudget();
std::shared_ptr<pal::DeviceDriver> MakeHostDriver(const std::u16string& name);

}  // namespace usbhost
