// Inside of the simulated world (world.h), shared by its parts: the topology and the world
// language (world.cc, world_file.cc), the device setup backend (world_setup.cc) and the
// stand-in drivers of the device namespace (world_drivers.cc). Not for use outside
// drivers/sim.
//
// One recursive lock (mu_) guards the whole world; the pump's lock (pumpMu_) nests inside it,
// and callbacks run under the notify list's lock alone, never under mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/devio.h"
#include "pal/setupapi.h"
#include "pal/setupapi_node_table.h"
#include "pal/sync_objects.h"
#include "pal/text.h"
#include "pal/time.h"
#include "drivers/node_setup.h"
#include "drivers/usb_node.h"
#include "drivers/usb_completion_records.h"
#include "drivers/sim/control.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world.h"

namespace usbsim {

using pal::DEVINST;
using pal::DeviceNodeProperties;

inline std::u16string U16(const std::string& s) { return PalUtf8ToUtf16(s); }
inline std::string U8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

using drivers::Fnv;
using drivers::Hex;
using drivers::InterfacePath;

template <class T>
inline void Put(Bytes* b, size_t offset, T v) {
  std::memcpy(b->data() + offset, &v, sizeof v);
}

struct Hub;

struct Dev {
  std::string name;
  std::shared_ptr<UsbDeviceModel> model;
  Hub* hub = nullptr;  // where plugged; null = unplugged
  int port = 0;
  int awayScans = 0;
  bool poweredOff = false;
  bool lost = false;
  BYTE address = 0;
  // Fault knobs.
  bool noReturn = false;
  bool ownDriver = false;
  bool failEnumeration = false;  // the port sees it, no node is made
  bool hubDescriptorsFail = false;
  bool deviceDescriptorsFail = false;
  DWORD refuseError = 0;
  bool neverComplete = false;
  DWORD delayMs = 0;
  bool reorder = false;
  std::u16string service;  // own driver's service name; empty = by model
};

struct Hub {
  std::string name;
  int hcd = 0;
  Hub* parent = nullptr;  // null for a root hub
  int port = 0;
  int ports = 4;
  int ordinal = 0;        // Hub_# of the location texts
  std::shared_ptr<UsbDeviceModel> model;  // external hubs
  int awayScans = 0;
  bool poweredOff = false;
  bool vanishFault = false;
  bool vanished = false;
  BYTE address = 0;
};

struct Hcd {
  int index = 0;
  bool enabled = true;
  bool isVirtual = false;  // this system's own virtual host controller
  std::unique_ptr<Hub> root;
  BYTE nextAddress = 1;
};

using Kind = drivers::UsbNodeKind;

struct Node : drivers::UsbNodeRecord {
  Dev* dev = nullptr;
  Hub* hub = nullptr;
  Hcd* hcd = nullptr;
};

struct Binding {
  bool pending = false;  // what the next enumeration installs
  bool bound = false;    // under the sharing driver now
};

struct Completion {
  drivers::UsbCompletedRecord record;
  std::chrono::steady_clock::time_point due;
};

// An isochronous transfer in the bus schedule: frames [start, end) of its endpoint.
struct ScheduledIsoch {
  Bytes container;
  BYTE endpoint = 0;
  unsigned long long start = 0;
  unsigned long long end = 0;
};

// A request the sharing driver holds. Bulk and interrupt transfers are kept in two pieces (see
// ExecuteSplitTransfer): head the header and URB, data the OUT stage and later the IN data.
// Every other request is whole in head.
struct PendingUrb {
  Bytes head;
  Bytes data;
  bool split = false;
  // Completes it without running it (cancel, device gone); the data is dropped.
  void CompleteWithStatus(DWORD containerStatus, ULONG urbStatus);
};

// State of one sharing-driver device object (one arrival of one shared node).
struct SharedObject {
  std::u16string name;
  Dev* dev = nullptr;
  int iface = -1;
  bool gone = false;
  HANDLE event = nullptr;  // our duplicate of the bound completion event
  std::shared_ptr<pal::EventObject> eventObject;  // the same event, to set after unlocking
  // While a call of the sharing driver runs, completions only note that the event is due; the
  // call sets it once the world's lock is released, so the collector it wakes does not wait
  // for that lock at once.
  bool deferSignal = false;
  bool signalDue = false;
  std::deque<PendingUrb> pending;
  std::deque<drivers::UsbCompletedRecord> completed;
  // Data stages of submitted transfers are copied into these; the hand-over gives them back.
  drivers::UsbDataBufferPool buffers;
  // Request ids of the completions handed over, in that order (the last kHandedOverKept).
  static constexpr size_t kHandedOverKept = 4096;
  std::deque<DWORD> handedOver;
  std::deque<Completion> delayed;
  std::deque<ScheduledIsoch> isoch;                     // in submission order
  std::map<BYTE, unsigned long long> isochNext;         // endpoint -> first free frame
  DWORD tag = 0;
  ~SharedObject() {
    if (event) CloseHandle(event);
  }
};

struct Note {
  DWORD event;
  GUID cls;
  std::u16string path;
};

struct RegOp {
  std::u16string instanceId;
  bool set;
};


// ---------------------------------------------------------------------------------------------

class World::Impl : public drivers::NodeTableSetup<Node>,
                    public std::enable_shared_from_this<World::Impl> {
 public:
  Impl();
  ~Impl() override;

  // Language.
  bool Apply(const std::string& line, std::string* reply);

  // Device setup.
  DWORD EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* nodes) override;
  DWORD GetDeviceRegistryDword(const std::u16string& instanceId, const std::u16string& valueName,
                               DWORD* value) override;
  DWORD DisableNode(DEVINST node, DWORD flags) override;
  DWORD EnableNode(DEVINST node, DWORD flags) override;

  // Drivers.
  DWORD Loader(DWORD code, const void* in, DWORD inLength, DWORD* returned);
  DWORD HcdControl(int index, DWORD code, const void* in, DWORD inLength, void* out,
                   DWORD outLength, DWORD* returned);
  DWORD HubControl(Hub* hub, DWORD code, const void* in, DWORD inLength, void* out,
                   DWORD outLength, DWORD* returned);
  DWORD SharedControl(const std::shared_ptr<SharedObject>& object, DWORD code, const void* in,
                      DWORD inLength, void* out, DWORD outLength, DWORD* returned);
  DWORD SharedControlLocked(const std::shared_ptr<SharedObject>& object, DWORD code, const void* in,
                      DWORD inLength, void* out, DWORD outLength, DWORD* returned);
  // The device object of a name the world registered (the driver opens through it).
  DWORD OpenName(const std::u16string& name, std::shared_ptr<pal::DeviceFile>* file);
  std::shared_ptr<SharedObject> FindShared(const std::u16string& name);
  Hub* FindHubByName(const std::u16string& name);
  int FindHcdByName(const std::u16string& name);

  DWORD Install();
  void Uninstall();
  DWORD StartControl();
  void StopControl();

  // Observation.
  Dev* FindDev(const std::string& name) REQUIRES(mu_);
  Hub* FindHubNamed(const std::string& name) REQUIRES(mu_);
  std::u16string DevInstanceId(Dev* d);
  std::u16string InterfaceInstanceId(Dev* d, int iface);
  bool Bound(const std::u16string& id) REQUIRES(mu_);
  std::string ListLocked() REQUIRES(mu_);

  std::vector<std::unique_ptr<Hcd>> hcds_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Hub>> hubs_ GUARDED_BY(mu_);  // external hubs
  std::vector<std::unique_ptr<Dev>> devs_ GUARDED_BY(mu_);
  std::map<std::u16string, Binding> bindings_ GUARDED_BY(mu_);  // case-folded instance id
  std::map<DEVINST, std::shared_ptr<SharedObject>> shared_ GUARDED_BY(mu_);  // by node
  DEVINST nextDevInst_ GUARDED_BY(mu_) = 1;
  int nextHubOrdinal_ GUARDED_BY(mu_) = 1;
  int reenumScans_ GUARDED_BY(mu_) = 1;
  unsigned long long scans_ GUARDED_BY(mu_) = 0;
  int enumFailures_ GUARDED_BY(mu_) = 0;
  DWORD nextTag_ GUARDED_BY(mu_) = 1;
  std::map<DWORD, std::pair<DWORD, int>> loaderFaults_ GUARDED_BY(mu_);  // code -> (error, count)
  std::vector<LoaderCall> loaderCalls_ GUARDED_BY(mu_);
  bool hasNonUniq_ GUARDED_BY(mu_) = false;
  Bytes nonUniq_ GUARDED_BY(mu_);
  bool installed_ = false;
  std::vector<std::u16string> registered_;  // device names we registered

  // Work done outside the lock.
  std::vector<RegOp> regOps_ GUARDED_BY(mu_);

  // Notifications and delayed completions: the pump thread.
  pal::Mutex pumpMu_;
  std::condition_variable pumpCv_;
  std::deque<Note> notes_ GUARDED_BY(pumpMu_);
  bool stopPump_ GUARDED_BY(pumpMu_) = false;
  // A delayed completion waits; nextDue_ is the earliest.
  bool hasDue_ GUARDED_BY(pumpMu_) = false;
  std::chrono::steady_clock::time_point nextDue_ GUARDED_BY(pumpMu_);
  std::thread pump_;

  // Control socket.
  ControlServer control_;

 private:
  friend class World;
  void Refresh() REQUIRES(mu_);
  void RunDeferred();
  void Arrive(Node& n) REQUIRES(mu_);
  void Depart(Node& n) REQUIRES(mu_);
  void VisitHub(Hub* hub, DEVINST parent, Hcd* hcd) REQUIRES(mu_);
  Node& Touch(const std::u16string& id, Kind kind, DEVINST parent);
  void FillDeviceNode(Node& n, Dev* d) REQUIRES(mu_);
  void FillInterfaceNode(Node& n, Dev* d, int iface, const UsbDeviceModel::InterfaceInfo& info) REQUIRES(mu_);
  bool ItemPresent(int awayScans, bool poweredOff) const { return awayScans == 0 && !poweredOff; }
  void Reenumerate(Dev* d) REQUIRES(mu_);
  void ReenumerateHub(Hub* h) REQUIRES(mu_);
  bool ParseLocation(const std::string& text, Hub** hub, int* port) REQUIRES(mu_);
  bool PortTaken(Hub* hub, int port, const void* except) REQUIRES(mu_);
  void ServicePending(const std::shared_ptr<SharedObject>& o);
  // What the URB operations of the object run against: its model, tag, frame and faults.
  UrbContext ContextOf(const std::shared_ptr<SharedObject>& o);
  // Puts an isochronous transfer into the bus schedule; false when the container is not one
  // (or is malformed: the ordinary path fails it).
  bool ScheduleIsochronous(const std::shared_ptr<SharedObject>& o, Bytes* container);
  // Runs and completes the scheduled transfers whose last frame has passed; on the monotonic
  // clock the pump is told when the next one is due.
  void RunDueIsochronous(const std::shared_ptr<SharedObject>& o);
  // Completes scheduled transfers (of one endpoint, or all when endpoint is 0) as cancelled.
  void CancelIsochronous(const std::shared_ptr<SharedObject>& o, BYTE endpoint, DWORD status,
                         ULONG urbStatus);
  void Complete(const std::shared_ptr<SharedObject>& o, Bytes container);
  void Complete(const std::shared_ptr<SharedObject>& o, PendingUrb request);
  void PumpLoop();
  // Lock order: mu_, then pumpMu_.
  void ScheduleDue(std::chrono::steady_clock::time_point due) {
    {
      pal::MutexLock lock(&pumpMu_);
      if (!hasDue_ || due < nextDue_) nextDue_ = due;
      hasDue_ = true;
    }
    pumpCv_.notify_all();
  }
  void QueueNote(DWORD event, const GUID& cls, const std::u16string& path);
  // The frame clock (1 ms frames): the monotonic clock's, or the virtual one of a test.
  unsigned long long CurrentFrame() { return virtualFrames_ ? virtualFrame_ : GetTickCount64(); }
  DWORD FrameNumber() { return static_cast<DWORD>(CurrentFrame() & 0x7FFFFFFF); }
  bool virtualFrames_ = false;
  unsigned long long virtualFrame_ = 0;
};

// The installed world (one per process) and the driver object that every name the world
// registers in the device namespace opens through.
std::shared_ptr<World::Impl> CurrentWorld();
DWORD InstallWorld(const std::shared_ptr<World::Impl>& world);
bool UninstallWorld(const World::Impl* world);
std::shared_ptr<pal::DeviceDriver> MakeWorldDriver(const std::u16string& name);

}  // namespace usbsim
