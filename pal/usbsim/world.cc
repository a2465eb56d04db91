// The simulated USB world: topology, device setup backend and the stand-in drivers.
#include "pal/usbsim/world.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pal/devio.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "pal/urb.h"
#include "pal/usbioctl.h"
#include "pal/usbsim/control.h"
#include "pal/usbsim/urb_exec.h"

namespace usbsim {

using pal::DEVINST;
using pal::DeviceNodeProperties;

namespace {

// Keeps a USB tree in memory and presents it as device nodes, interface paths, notifications and
// drivers that can be opened. Text commands change the tree in Apply; Refresh then walks it, gives
// nodes to what is present and retires the rest. The loader's substitute and restore requests only
// record a wanted driver, which Arrive puts in force when the node next appears. Requests to a
// shared device wait in its SharedObject until ExecuteUrb completes them. mu_ guards the tree,
// registry writes wait for RunDeferred, and a pump thread delivers notes and delayed completions.
std::u16string U16(const std::string& s) { return PalUtf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

// Upper-case hex, zero-padded to at least width digits: Hex(0x5A, 4) gives "005A". The buffer has
// room for the 8 digits of the largest DWORD and for widths up to 15.
std::string Hex(DWORD v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", width, v);
  return b;
}

DWORD Fnv(const std::u16string& s) {
  // FNV-1a, taken over UTF-16 units instead of bytes. The mask leaves 28 bits, so Hex(..., 7)
  // prints exactly seven digits. The result depends on the text alone, which keeps the instance
  // ids built from it the same from run to run.
  DWORD h = 2166136261u;
  for (char16_t c : s) h = (h ^ c) * 16777619u;
  return h & 0x0FFFFFFF;
}

// Win32-style interface path for a node: "\\.\" + id with '\' as '#' + "#{guid}".
std::u16string InterfacePath(const std::u16string& instanceId, const GUID& cls) {
  std::u16string p = u"\\\\.\\";
  for (char16_t c : instanceId) p.push_back(c == u'\\' ? u'#' : c);
  return p + u"#" + pal::GuidToLowerString(cls);
}

template <class T>
void Put(Bytes* b, size_t offset, T v) {
  // Copying bytes means offset needs no alignment. The buffer must already reach offset + sizeof
  // v.
  std::memcpy(b->data() + offset, &v, sizeof v);
}

struct Hub;

// One simulated device, plugged or not. Entries are added to devs_ and never removed, so the raw
// pointers that nodes and shared objects keep stay valid as long as the world. Whether the device
// is present is not stored here: VisitHub works it out from hub, awayScans, poweredOff, lost and
// failEnumeration.
struct Dev {
  std::string name;
  std::shared_ptr<UsbDeviceModel> model;
  Hub* hub = nullptr;  // where plugged; null = unplugged
  int port = 0;
  // USB scans still to pass before the device may show up again; 0 means it is not away.
  int awayScans = 0;
  bool poweredOff = false;
  // Set when awayScans runs out while noReturn is on. It keeps the device absent until a plug
  // command clears it.
  bool lost = false;
  BYTE address = 0;
  // Fault knobs.
  bool noReturn = false;
  // Makes Arrive ignore a requested substitution, as if the device's own driver had won.
  bool ownDriver = false;
  bool failEnumeration = false;  // the port sees it, no node is made
  // Fails descriptor reads made through the hub; the next flag fails those made through the
  // sharing driver.
  bool hubDescriptorsFail = false;
  bool deviceDescriptorsFail = false;
  // When not 0, submitting a request returns this error and queues nothing.
  DWORD refuseError = 0;
  bool neverComplete = false;
  DWORD delayMs = 0;
  // Completions go to the front of the queue, so the newest is collected first.
  bool reorder = false;
  std::u16string service;  // own driver's service name; empty = by model
};

// A root hub or an external hub. A root hub belongs to its Hcd and has no model; an external hub
// lives in hubs_ and is never removed, so parent pointers stay good.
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
  // Arms the fault: the next re-enumeration at or below this hub sets vanished, which takes the
  // hub and its whole subtree out of the tree until its controller is enabled again.
  bool vanishFault = false;
  bool vanished = false;
  BYTE address = 0;
};

struct Hcd {
  int index = 0;
  bool enabled = true;
  bool isVirtual = false;  // this system's own virtual host controller
  std::unique_ptr<Hub> root;
  // The address for the next arrival on this controller. It runs from 1 to 127 and then starts
  // over at 1.
  BYTE nextAddress = 1;
};

enum class Kind { kRoot, kHcd, kRootHub, kHub, kDevice, kInterface };

// What the device setup calls see of one instance id. A node is made once and kept after its
// device leaves, so a returning device gets the same devInst, and callers can still look up an
// absent one.
struct Node {
  DEVINST devInst = 0;
  Kind kind = Kind::kRoot;
  std::u16string instanceId;
  bool present = false;
  DeviceNodeProperties props;
  // Kept when the node departs: the removal notes need the paths, and GetInterfaces can list
  // absent nodes on request.
  std::vector<std::pair<GUID, std::u16string>> interfaces;
  Dev* dev = nullptr;
  Hub* hub = nullptr;
  Hcd* hcd = nullptr;
  int iface = -1;
  bool seen = false;  // visited by the current refresh
};

// The wanted driver and the one in force, kept apart because a change waits for the next arrival.
// It is stored by instance id, so it survives the device's absence.
struct Binding {
  bool pending = false;  // what the next enumeration installs
  bool bound = false;    // under the sharing driver now
};

struct Completion {
  Bytes container;
  std::chrono::steady_clock::time_point due;
};

// State of one sharing-driver device object (one arrival of one shared node).
struct SharedObject {
  // Device name under which this object is opened. It comes from the instance id, so a later
  // arrival of the same node uses the same name with a new object.
  std::u16string name;
  Dev* dev = nullptr;
  int iface = -1;
  // Set by Depart. Handles opened earlier still reach the object and may collect finished
  // requests, but new submissions are refused.
  bool gone = false;
  HANDLE event = nullptr;  // our duplicate of the bound completion event
  // Requests move from pending to completed, or through delayed when the device has a delay. Each
  // entry is a whole container, header included.
  std::deque<Bytes> pending;
  std::deque<Bytes> completed;
  std::deque<Completion> delayed;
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

// A registry change noted under mu_ and carried out later by RunDeferred.
struct RegOp {
  std::u16string instanceId;
  bool set;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

class World::Impl : public pal::IDeviceSetup, public std::enable_shared_from_this<World::Impl> {
 public:
  Impl();
  ~Impl() override;

  // Language.
  bool Apply(const std::string& line, std::string* reply);

  // Device setup.
  DWORD EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* nodes) override;
  DWORD GetNodeProperties(DEVINST node, DeviceNodeProperties* properties) override;
  DWORD GetParent(DEVINST node, DEVINST* parent) override;
  DWORD GetInstanceId(DEVINST node, std::u16string* instanceId) override;
  DWORD LocateNode(const std::u16string& instanceId, DEVINST* node) override;
  DWORD GetInterfaces(const GUID& cls, const std::u16string& instanceId, bool presentOnly,
                      std::vector<std::u16string>* paths) override;
  DWORD GetDeviceRegistryDword(const std::u16string& instanceId, const std::u16string& valueName,
                               DWORD* value) override;
  DWORD DisableNode(DEVINST node, DWORD flags) override;
  DWORD EnableNode(DEVINST node, DWORD flags) override;
  DWORD RegisterNotification(const GUID& cls, pal::DeviceNotifyCallback callback,
                             DWORD* cookie) override;
  void UnregisterNotification(DWORD cookie) override;

  // Drivers.
  DWORD Loader(DWORD code, const void* in, DWORD inLength, DWORD* returned);
  DWORD HcdControl(int index, DWORD code, const void* in, DWORD inLength, void* out,
                   DWORD outLength, DWORD* returned);
  DWORD HubControl(Hub* hub, DWORD code, const void* in, DWORD inLength, void* out,
                   DWORD outLength, DWORD* returned);
  DWORD SharedControl(const std::shared_ptr<SharedObject>& object, DWORD code, const void* in,
                      DWORD inLength, void* out, DWORD outLength, DWORD* returned);
  std::shared_ptr<SharedObject> FindShared(const std::u16string& name);
  Hub* FindHubByName(const std::u16string& name);
  int FindHcdByName(const std::u16string& name);

  DWORD Install();
  void Uninstall();
  DWORD StartControl();
  void StopControl();

  // Observation.
  Dev* FindDev(const std::string& name);
  Hub* FindHubNamed(const std::string& name);
  std::u16string DevInstanceId(Dev* d);
  std::u16string InterfaceInstanceId(Dev* d, int iface);
  bool Bound(const std::u16string& id);
  std::string ListLocked();

  std::recursive_mutex mu_;
  std::vector<std::unique_ptr<Hcd>> hcds_;
  std::vector<std::unique_ptr<Hub>> hubs_;  // external hubs
  std::vector<std::unique_ptr<Dev>> devs_;
  std::map<DEVINST, Node> nodes_;
  // Nodes in the order they were first seen. Listings and arrival notes follow it, while nodes_ is
  // sorted by number; entries are never removed.
  std::vector<DEVINST> order_;
  std::map<std::u16string, DEVINST> byId_;  // case-folded instance id
  std::map<std::u16string, Binding> bindings_;  // case-folded instance id
  // Holds an entry only while the node is present and bound; Arrive adds it and Depart takes it
  // out.
  std::map<DEVINST, std::shared_ptr<SharedObject>> shared_;  // by node
  DEVINST nextDevInst_ = 1;
  int nextHubOrdinal_ = 1;
  int reenumScans_ = 1;
  unsigned long long scans_ = 0;
  int enumFailures_ = 0;
  DWORD nextTag_ = 1;
  std::map<DWORD, std::pair<DWORD, int>> loaderFaults_;  // code -> (error, count)
  std::vector<LoaderCall> loaderCalls_;
  bool hasNonUniq_ = false;
  Bytes nonUniq_;
  bool installed_ = false;
  // Loader, controller and hub names. Names of shared objects are not listed here: Arrive, Depart,
  // Install and Uninstall handle those through shared_.
  std::vector<std::u16string> registered_;  // device names we registered

  // Work done outside the lock.
  std::vector<RegOp> regOps_;

  // Notifications and delayed completions: the pump thread.
  std::mutex pumpMu_;
  std::condition_variable pumpCv_;
  std::deque<Note> notes_;
  bool stopPump_ = false;
  bool hasDue_ = false;  // a delayed completion waits; nextDue_ is the earliest
  std::chrono::steady_clock::time_point nextDue_;
  std::thread pump_;
  std::recursive_mutex callbackMu_;  // held while a callback runs; callbacks may re-enter
  std::map<DWORD, std::pair<GUID, pal::DeviceNotifyCallback>> callbacks_;
  DWORD nextCookie_ = 1;

  // Control socket.
  ControlServer control_;

 private:
  friend class World;
  void Refresh();
  void RunDeferred();
  void Arrive(Node& n);
  void Depart(Node& n);
  void VisitHub(Hub* hub, DEVINST parent, Hcd* hcd);
  Node& Touch(const std::u16string& id, Kind kind, DEVINST parent);
  void FillDeviceNode(Node& n, Dev* d);
  void FillInterfaceNode(Node& n, Dev* d, int iface, const UsbDeviceModel::InterfaceInfo& info);
  bool ItemPresent(int awayScans, bool poweredOff) const { return awayScans == 0 && !poweredOff; }
  void Reenumerate(Dev* d);
  void ReenumerateHub(Hub* h);
  bool ParseLocation(const std::string& text, Hub** hub, int* port);
  bool PortTaken(Hub* hub, int port, const void* except);
  void ServicePending(const std::shared_ptr<SharedObject>& o);
  void Complete(const std::shared_ptr<SharedObject>& o, Bytes container);
  void PumpLoop();
  // Lock order: mu_, then pumpMu_.
  void ScheduleDue(std::chrono::steady_clock::time_point due) {
    {
      std::lock_guard<std::mutex> lock(pumpMu_);
      // Keeps the earliest time. Without the hasDue_ test a stale nextDue_ from an earlier round
      // could win and wake the pump for nothing.
      if (!hasDue_ || due < nextDue_) nextDue_ = due;
      hasDue_ = true;
    }
    pumpCv_.notify_all();
  }
  void QueueNote(DWORD event, const GUID& cls, const std::u16string& path);
  // Milliseconds since start stand in for the bus frame counter; the mask keeps the value within
  // 31 bits.
  DWORD FrameNumber() { return static_cast<DWORD>(GetTickCount64() & 0x7FFFFFFF); }
};

namespace {

std::shared_ptr<World::Impl>& InstalledWorld() {
  // Allocated once and never freed, so code that runs while the process shuts down can still use
  // it after other static objects are destroyed. The mutex below is made the same way.
  static auto* w = new std::shared_ptr<World::Impl>();
  return *w;
}
std::mutex& InstalledMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<World::Impl> Current() {
  // Returns a counted copy, so the caller's world cannot be destroyed between this lookup and its
  // use.
  std::lock_guard<std::mutex> lock(InstalledMutex());
  return InstalledWorld();
}

// Device objects of the drivers.
class LoaderFile : public pal::DeviceFile {
 public:
  explicit LoaderFile(std::weak_ptr<World::Impl> w) : w_(std::move(w)) {}
  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void*, DWORD,
                      DWORD* returned) override {
    // The weak pointer means an open handle does not keep the world alive. Locking it for the
    // length of the call does, so the world cannot disappear halfway through a request.
    auto w = w_.lock();
    if (!w) return ERROR_DEVICE_NOT_CONNECTED;
    return w->Loader(code, in, inLength, returned);
  }

 private:
  std::weak_ptr<World::Impl> w_;
};

class HcdFile : public pal::DeviceFile {
 public:
  HcdFile(std::weak_ptr<World::Impl> w, int index) : w_(std::move(w)), index_(index) {}
  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    auto w = w_.lock();
    if (!w) return ERROR_DEVICE_NOT_CONNECTED;
    return w->HcdControl(index_, code, in, inLength, out, outLength, returned);
  }

 private:
  std::weak_ptr<World::Impl> w_;
  int index_;
};

}  // namespace

// The hub's object: named so the loader can tell a hub handle from any other.
class SimHubFile : public pal::DeviceFile {
 public:
  // The hub travels as void* because Hub is a type of the unnamed namespace, while this class is
  // declared outside it. The pointer is used only while the world is locked, and a world never
  // drops its hubs.
  SimHubFile(std::weak_ptr<World::Impl> w, void* hub) : w_(std::move(w)), hub_(hub) {}
  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    auto w = w_.lock();
    if (!w) return ERROR_DEVICE_NOT_CONNECTED;
    return w->HubControl(static_cast<Hub*>(hub_), code, in, inLength, out, outLength, returned);
  }
  void* hub() const { return hub_; }
  std::shared_ptr<World::Impl> world() const { return w_.lock(); }

 private:
  std::weak_ptr<World::Impl> w_;
  void* hub_;
};

namespace {

class SharedFile : public pal::DeviceFile {
 public:
  // Holding the object, not its name, ties a handle to one arrival. After an unplug and replug the
  // old handle still reports the device as gone, and a new open finds the new object.
  SharedFile(std::weak_ptr<World::Impl> w, std::shared_ptr<SharedObject> o)
      : w_(std::move(w)), o_(std::move(o)) {}
  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    auto w = w_.lock();
    if (!w) return ERROR_DEVICE_NOT_CONNECTED;
    return w->SharedControl(o_, code, in, inLength, out, outLength, returned);
  }

 private:
  std::weak_ptr<World::Impl> w_;
  std::shared_ptr<SharedObject> o_;
};

// One driver for every name the world registers: it looks the name up at open time.
class WorldDriver : public pal::DeviceDriver {
 public:
  explicit WorldDriver(std::u16string name) : name_(std::move(name)) {}
  DWORD Open(DWORD, DWORD, DWORD, std::shared_ptr<pal::DeviceFile>* file) override {
    // Looks for the world installed at this moment, so a name that is still registered after the
    // world was taken out opens nothing.
    auto w = Current();
    if (!w) return ERROR_FILE_NOT_FOUND;
    if (PalEqualNoCase(name_, kLoaderName)) {
      *file = std::make_shared<LoaderFile>(w);
      return ERROR_SUCCESS;
    }
    // Tells the kinds of name apart by trying each lookup in turn. The controller and hub lookups
    // accept present nodes only, so a name whose node has left ends in the not-found at the
    // bottom.
    int hcd = w->FindHcdByName(name_);
    if (hcd >= 0) {
      *file = std::make_shared<HcdFile>(w, hcd);
      return ERROR_SUCCESS;
    }
    if (Hub* hub = w->FindHubByName(name_)) {
      *file = std::make_shared<SimHubFile>(w, hub);
      return ERROR_SUCCESS;
    }
    if (auto o = w->FindShared(name_)) {
      *file = std::make_shared<SharedFile>(w, o);
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  }

 private:
  std::u16string name_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Topology and enumeration.

World::Impl::Impl() {
  // Started in the body and not in the initializer list, so every member the thread uses has been
  // constructed. It sleeps until a note or a due time is set.
  pump_ = std::thread([this] { PumpLoop(); });
  // The tree's root.
  Node& root = Touch(u"HTREE\\ROOT\\0", Kind::kRoot, 0);
  root.present = true;
  root.props.present = true;
}

World::Impl::~Impl() {
  // The command handler holds a plain pointer to this object, so the socket has to stop before
  // members go away.
  StopControl();
  {
    std::lock_guard<std::mutex> lock(pumpMu_);
    stopPump_ = true;
  }
  pumpCv_.notify_all();
  if (pump_.joinable()) {
    if (pump_.get_id() == std::this_thread::get_id()) pump_.detach();
    else pump_.join();
  }
}

// Finds or makes the node for an instance id, compared without case, and marks it seen so the
// current Refresh does not retire it. A new node starts out not present; the caller checks that
// and calls Arrive. The reference stays valid while further nodes are added, because nodes_ is a
// std::map, and VisitHub relies on this as it recurses.
Node& World::Impl::Touch(const std::u16string& id, Kind kind, DEVINST parent) {
  std::u16string key = PalCaseFold(id);
  auto it = byId_.find(key);
  if (it == byId_.end()) {
    DEVINST d = nextDevInst_++;
    byId_[key] = d;
    order_.push_back(d);
    Node& n = nodes_[d];
    n.devInst = d;
    n.instanceId = id;
    n.kind = kind;
    n.props.devInst = d;
    n.props.instanceId = id;
    it = byId_.find(key);
  }
  Node& n = nodes_[it->second];
  n.kind = kind;
  // Set on each visit, since a device with a serial number can return under another hub with the
  // same id.
  n.props.parent = parent;
  n.seen = true;
  return n;
}

std::u16string World::Impl::DevInstanceId(Dev* d) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  std::string id = "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4) + "\\";
  // With a serial the id does not depend on the port, so moving the device keeps its node and its
  // driver binding.
  if (!d->model->serial().empty()) return U16(id + d->model->serial());
  // Without a serial the id names the place, as Windows does.
  std::u16string parent = u"none";
  if (d->hub) {
    parent = d->hub->parent ? U16(d->hub->name) : U16("ROOT" + std::to_string(d->hub->hcd));
  }
  // Hash of the parent's name plus the port. A device without a serial that moves from port 1 to
  // port 2 therefore becomes a different node, and a driver request made for the old id does not
  // follow it.
  return U16(id + "5&" + Hex(Fnv(parent), 7) + "&0&" + std::to_string(d->port));
}

std::u16string World::Impl::InterfaceInstanceId(Dev* d, int iface) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  // Interface 1 gives "&MI_01" before the backslash and ends in "&0&0001". The hash covers the
  // whole device id, so two equal devices with different serials get different interface ids.
  return U16("USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4) + "&MI_" +
             Hex(iface, 2) + "\\6&" + Hex(Fnv(DevInstanceId(d)), 7) + "&0&" + Hex(iface, 4));
}

bool World::Impl::Bound(const std::u16string& id) {
  auto it = bindings_.find(PalCaseFold(id));
  return it != bindings_.end() && it->second.bound;
}

// Rewrites the node's properties and interfaces from the model and the binding. It has to run
// after Arrive, which decides whether the node is bound: the service, the description and the
// interface class all follow from that.
void World::Impl::FillDeviceNode(Node& n, Dev* d) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  bool bound = Bound(n.instanceId);
  DeviceNodeProperties& p = n.props;
  std::string vp = "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4);
  p.hardwareIds = {U16(vp + "&REV_" + Hex(dd.bcdDevice, 4)), U16(vp)};
  p.compatibleIds.clear();
  std::string kind = d->model->Kind();
  // A composite device is matched by device class ids and USB\COMPOSITE, any other by
  // interface-style class ids.
  if (d->model->IsComposite()) {
    p.compatibleIds = {U16("USB\\DevClass_" + Hex(dd.bDeviceClass, 2) + "&SubClass_" +
                           Hex(dd.bDeviceSubClass, 2) + "&Prot_" + Hex(dd.bDeviceProtocol, 2)),
                       U16("USB\\DevClass_" + Hex(dd.bDeviceClass, 2) + "&SubClass_" +
                           Hex(dd.bDeviceSubClass, 2)),
                       U16("USB\\DevClass_" + Hex(dd.bDeviceClass, 2)), u"USB\\COMPOSITE"};
  } else {
    auto ifs = d->model->Interfaces();
    BYTE c = dd.bDeviceClass, s = dd.bDeviceSubClass, pr = dd.bDeviceProtocol;
    // Device class 0 means the class is given per interface, so the first interface speaks for the
    // whole device.
    if (c == 0 && !ifs.empty()) {
      c = ifs[0].cls;
      s = ifs[0].subClass;
      pr = ifs[0].protocol;
    }
    p.compatibleIds = {U16("USB\\Class_" + Hex(c, 2) + "&SubClass_" + Hex(s, 2) + "&Prot_" + Hex(pr, 2)),
                       U16("USB\\Class_" + Hex(c, 2) + "&SubClass_" + Hex(s, 2)),
                       U16("USB\\Class_" + Hex(c, 2))};
  }
  static const std::map<std::string, std::pair<const char16_t*, const char16_t*>> kOwn = {
      {"loopback", {u"WinUSB", u"WinUsb Device"}},
      {"storage", {u"USBSTOR", u"USB Mass Storage Device"}},
      {"hid", {u"HidUsb", u"USB Input Device"}},
      {"composite", {u"usbccgp", u"USB Composite Device"}},
      {"twoconfig", {u"WinUSB", u"WinUsb Device"}},
      {"audio", {u"usbaudio", u"USB Audio Device"}}};
  auto own = kOwn.find(kind);
  p.service = bound ? kSharingService : (own != kOwn.end() ? own->second.first : u"WinUSB");
  // The service text from the device command replaces the model's usual one, but never the sharing
  // driver's.
  if (!bound && !d->service.empty()) p.service = d->service;
  p.description = bound ? u"Kelvard Shared USB Device"
                        : (own != kOwn.end() ? own->second.second : u"USB Device");
  p.friendlyName.clear();
  p.hasAddress = true;
  p.address = static_cast<DWORD>(d->port);
  p.hasBusType = true;
  p.busType = n.hcd && n.hcd->isVirtual ? pal::GUID_BUS_TYPE_ZQVIRTUAL : pal::GUID_BUS_TYPE_USB;
  char loc[48];
  // Port 3 of the first hub created gives "Port_#0003.Hub_#0001". Root hubs and external hubs
  // share one counter, so the hub number is unique in the world.
  std::snprintf(loc, sizeof loc, "Port_#%04d.Hub_#%04d", d->port, d->hub ? d->hub->ordinal : 0);
  p.locationInfo = U16(loc);
  n.interfaces.clear();
  // Bound and unbound nodes offer different interface classes, so a switch of driver shows up to
  // listeners as one path leaving and another arriving.
  if (bound) {
    n.interfaces.push_back({pal::GUID_DEVINTERFACE_ZQUSB_SHARED,
                            InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_ZQUSB_SHARED)});
  } else {
    n.interfaces.push_back({pal::GUID_DEVINTERFACE_USB_DEVICE,
                            InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_USB_DEVICE)});
  }
}

// Does the same for one interface of a composite device. Interfaces carry no port address or
// location of their own, so both are cleared, and the binding looked up is the interface's own.
void World::Impl::FillInterfaceNode(Node& n, Dev* d, int iface,
                                    const UsbDeviceModel::InterfaceInfo& info) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  bool bound = Bound(n.instanceId);
  DeviceNodeProperties& p = n.props;
  std::string vp = "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4);
  p.hardwareIds = {U16(vp + "&REV_" + Hex(dd.bcdDevice, 4) + "&MI_" + Hex(iface, 2)),
                   U16(vp + "&MI_" + Hex(iface, 2))};
  p.compatibleIds = {U16("USB\\Class_" + Hex(info.cls, 2) + "&SubClass_" + Hex(info.subClass, 2) +
                         "&Prot_" + Hex(info.protocol, 2)),
                     U16("USB\\Class_" + Hex(info.cls, 2) + "&SubClass_" + Hex(info.subClass, 2)),
                     U16("USB\\Class_" + Hex(info.cls, 2))};
  bool hid = info.cls == 3;
  p.service = bound ? kSharingService : (hid ? u"HidUsb" : u"WinUSB");
  p.description = bound ? u"Kelvard Shared USB Device" : (hid ? u"USB Input Device" : u"WinUsb Device");
  p.friendlyName.clear();
  p.hasAddress = false;
  p.address = 0;
  p.hasBusType = true;
  p.busType = n.hcd && n.hcd->isVirtual ? pal::GUID_BUS_TYPE_ZQVIRTUAL : pal::GUID_BUS_TYPE_USB;
  p.locationInfo.clear();
  n.interfaces.clear();
  const GUID& cls = bound ? pal::GUID_DEVINTERFACE_ZQUSB_SHARED : pal::GUID_DEVINTERFACE_USB_DEVICE;
  n.interfaces.push_back({cls, InterfacePath(n.instanceId, cls)});
}

// Visits the ports in order, gives nodes to what is present on each, and descends into hubs. What
// it passes over stays unseen, and Refresh then retires it, together with everything below a hub
// that was skipped.
void World::Impl::VisitHub(Hub* hub, DEVINST parent, Hcd* hcd) {
  for (int port = 1; port <= hub->ports; ++port) {
    for (auto& h : hubs_) {
      if (h->parent != hub || h->port != port) continue;
      if (!ItemPresent(h->awayScans, h->poweredOff) || h->vanished) continue;
      const USB_DEVICE_DESCRIPTOR& dd = h->model->DeviceDescriptor();
      std::u16string id = U16("USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4) +
                              "\\5&" + Hex(Fnv(U16(hub->name)), 7) + "&0&" + std::to_string(port));
      Node& n = Touch(id, Kind::kHub, parent);
      n.hub = h.get();
      n.hcd = hcd;
      DeviceNodeProperties& p = n.props;
      std::string vp = "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4);
      p.hardwareIds = {U16(vp + "&REV_" + Hex(dd.bcdDevice, 4)), U16(vp)};
      p.compatibleIds = {u"USB\\Class_09&SubClass_00&Prot_01", u"USB\\Class_09&SubClass_00",
                         u"USB\\Class_09"};
      p.service = u"USBHUB3";
      p.description = u"Generic USB Hub";
      p.hasAddress = true;
      p.address = static_cast<DWORD>(port);
      p.hasBusType = true;
      p.busType = pal::GUID_BUS_TYPE_USB;
      char loc[48];
      std::snprintf(loc, sizeof loc, "Port_#%04d.Hub_#%04d", port, hub->ordinal);
      p.locationInfo = U16(loc);
      n.interfaces = {{pal::GUID_DEVINTERFACE_USB_HUB,
                       InterfacePath(id, pal::GUID_DEVINTERFACE_USB_HUB)}};
      if (!n.present) Arrive(n);
      // Descends after the hub has its node, because the children need its devInst as their
      // parent.
      VisitHub(h.get(), n.devInst, hcd);
    }
    for (auto& d : devs_) {
      if (d->hub != hub || d->port != port) continue;
      // Skipped devices keep their place in devs_ and their port. A failed enumeration gets no
      // node, but HubControl still reports it on the port.
      if (!ItemPresent(d->awayScans, d->poweredOff) || d->lost || d->failEnumeration) continue;
      std::u16string id = DevInstanceId(d.get());
      Node& n = Touch(id, Kind::kDevice, parent);
      n.dev = d.get();
      n.hcd = hcd;
      // Arrive goes first because it settles the binding that the next line and the composite test
      // below read.
      if (!n.present) Arrive(n);
      FillDeviceNode(n, d.get());
      // When the device as a whole is bound, its interfaces get no nodes of their own. Any they
      // had before stay unseen and are retired at the end of the refresh.
      if (d->model->IsComposite() && !Bound(id)) {
        DEVINST dn = n.devInst;
        for (const auto& info : d->model->Interfaces()) {
          Node& in = Touch(InterfaceInstanceId(d.get(), info.number), Kind::kInterface, dn);
          in.dev = d.get();
          in.hcd = hcd;
          in.iface = info.number;
          if (!in.present) Arrive(in);
          FillInterfaceNode(in, d.get(), info.number, info);
        }
      }
    }
  }
}

// Brings a node to life: puts the requested driver in force, resets the device, hands out a bus
// address and makes the object for shared use. It runs on the change from absent to present, so a
// binding cannot change while the node stays present.
void World::Impl::Arrive(Node& n) {
  n.present = true;
  n.props.present = true;
  n.props.pdoName = u"\\Device\\USBPDO-" + U16(std::to_string(n.devInst));
  if (n.kind == Kind::kHcd) n.props.pdoName = u"\\Device\\NTPNP_PCI" + U16(std::to_string(n.devInst));
  if (n.kind == Kind::kDevice || n.kind == Kind::kInterface) {
    // Re-enumeration installs whatever driver was asked for last.
    Binding& b = bindings_[PalCaseFold(n.instanceId)];
    bool wasBound = b.bound;
    b.bound = b.pending && !(n.dev && n.dev->ownDriver);
    // Noted only when the driver changed; arriving again with the same driver leaves the registry
    // as it is.
    if (b.bound != wasBound) regOps_.push_back(RegOp{n.instanceId, b.bound});
    if (n.kind == Kind::kDevice && n.dev) {
      // Done for the device node alone. Resetting again for each interface node would disturb a
      // device that has just arrived.
      n.dev->model->Reset();
      Hcd* hcd = n.hcd;
      if (hcd) {
        n.dev->address = hcd->nextAddress;
        // 126 % 127 + 1 = 127 and 127 % 127 + 1 = 1, so address 0, which USB keeps for a device
        // not yet addressed, is never given.
        hcd->nextAddress = static_cast<BYTE>(hcd->nextAddress % 127 + 1);
      }
    }
    if (b.bound) {
      auto o = std::make_shared<SharedObject>();
      o->dev = n.dev;
      o->iface = n.iface;
      // A fresh tag for each arrival keeps this object apart from the one the same node had
      // before.
      o->tag = nextTag_++;
      o->name = pal::DeviceNameFromPath(
          InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
      shared_[n.devInst] = o;
      // Before Install the object exists without a registered name; Install registers those when
      // it runs.
      if (installed_) pal::RegisterDevice(o->name, std::make_shared<WorldDriver>(o->name));
    }
  }
  if (n.kind == Kind::kHub && n.hub) {
    Hcd* hcd = n.hcd;
    if (hcd) {
      n.hub->address = hcd->nextAddress;
      hcd->nextAddress = static_cast<BYTE>(hcd->nextAddress % 127 + 1);
    }
  }
}

// The opposite of Arrive. The node, its interfaces and its Binding stay; only presence and the
// shared object end. Refresh calls it for present nodes that its walk did not reach.
void World::Impl::Depart(Node& n) {
  n.present = false;
  n.props.present = false;
  n.props.pdoName.clear();
  for (const auto& [cls, path] : n.interfaces) QueueNote(pal::DBT_DEVICEREMOVECOMPLETE, cls, path);
  auto it = shared_.find(n.devInst);
  if (it != shared_.end()) {
    std::shared_ptr<SharedObject> o = it->second;
    // Out of the map first, so neither the pump nor a new open can find the object. The local copy
    // keeps it alive through the rest, and open handles may do so for longer.
    shared_.erase(it);
    if (installed_) pal::UnregisterDevice(o->name);
    o->gone = true;
    // Surprise removal: whatever was pending completes with "device gone".
    while (!o->pending.empty()) {
      Bytes c = std::move(o->pending.front());
      o->pending.pop_front();
      CompleteUrbWithStatus(&c, ZQ_STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
      // Goes straight to completed and skips Complete, so neither a delay nor the reorder fault
      // applies to a removal.
      o->completed.push_back(std::move(c));
    }
    // Wakes a waiting reader, which can still collect these through its old handle.
    if (o->event && !o->completed.empty()) SetEvent(o->event);
  }
}

// Brings the nodes in line with the tree in three steps: clear the seen marks, walk what is
// present, then retire what was present but not reached. The notes and the registered names follow
// from the result. The caller must hold mu_ and should call RunDeferred once it has let go, since
// Arrive may have queued registry work.
void World::Impl::Refresh() {
  for (auto& [d, n] : nodes_) n.seen = false;
  // The state before the walk. Arrival notes are worked out by comparing with it, because Arrive
  // itself queues none.
  std::map<DEVINST, bool> before;
  std::map<DEVINST, std::vector<std::pair<GUID, std::u16string>>> beforeIfs;
  for (auto& [d, n] : nodes_) {
    before[d] = n.present;
    beforeIfs[d] = n.interfaces;
  }
  // The root is touched like any other node; left unseen, it would be retired below.
  Node& root = Touch(u"HTREE\\ROOT\\0", Kind::kRoot, 0);
  root.props.parent = 0;
  DEVINST rootInst = root.devInst;
  for (auto& hcd : hcds_) {
    std::u16string pci = U16("PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A" +
                             std::to_string(hcd->index));
    Node& hn = Touch(pci, Kind::kHcd, rootInst);
    hn.hcd = hcd.get();
    hn.props.service = hcd->isVirtual ? u"zqusbhc3" : u"USBXHCI";
    hn.props.description = hcd->isVirtual ? u"Kelvard Virtual USB Host Controller"
                                          : u"USB xHCI Compliant Host Controller";
    hn.props.hardwareIds = {u"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10",
                            u"PCI\\VEN_8086&DEV_A36D"};
    hn.props.compatibleIds = {u"PCI\\CC_0C0330"};
    hn.props.hasBusType = false;
    hn.interfaces = {{pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                      InterfacePath(pci, pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER)}};
    if (!hcd->enabled) {
      hn.seen = false;  // a disabled node is listed but not present
      // Nothing under a disabled controller is visited, so its root hub, hubs and devices all
      // depart in this same refresh.
      continue;
    }
    if (!hn.present) Arrive(hn);
    DEVINST hcdInst = hn.devInst;
    Hub* rootHub = hcd->root.get();
    if (rootHub->vanished) continue;
    std::u16string rid = U16("USB\\ROOT_HUB30\\4&2A6B1F0C&0&" + std::to_string(hcd->index));
    Node& rn = Touch(rid, Kind::kRootHub, hcdInst);
    rn.hub = rootHub;
    rn.hcd = hcd.get();
    rn.props.service = u"USBHUB3";
    rn.props.description = u"USB Root Hub (USB 3.0)";
    rn.props.hardwareIds = {u"USB\\ROOT_HUB30&VID8086&PID_A36D&REV0010", u"USB\\ROOT_HUB30"};
    rn.props.compatibleIds.clear();
    rn.props.hasBusType = true;
    rn.props.busType = pal::GUID_BUS_TYPE_USB;
    rn.interfaces = {{pal::GUID_DEVINTERFACE_USB_HUB, InterfacePath(rid, pal::GUID_DEVINTERFACE_USB_HUB)}};
    if (!rn.present) Arrive(rn);
    // External hubs and devices hang below this point; the walk up to here handled the fixed part
    // of the tree.
    VisitHub(rootHub, rn.devInst, hcd.get());
  }
  // Removal notes are queued here, ahead of the arrival notes below, so a listener hears the old
  // path leave before a replacement comes.
  for (auto& [d, n] : nodes_) {
    if (!n.seen && n.present) Depart(n);
  }
  // Arrival notes for the nodes (and interfaces) that came.
  for (DEVINST d : order_) {
    Node& n = nodes_[d];
    if (!n.present) continue;
    bool was = before.count(d) ? before[d] : false;
    // Compares paths and not just presence, so a node that stayed present but gained an interface
    // is announced too.
    for (const auto& [cls, path] : n.interfaces) {
      bool had = false;
      if (was) {
        for (const auto& old : beforeIfs[d]) had = had || (old.second == path);
      }
      if (!had) QueueNote(pal::DBT_DEVICEARRIVAL, cls, path);
    }
  }
  // Hub and host-controller names in the device namespace follow presence.
  if (installed_) {
    // The HCDn aliases stay registered until Uninstall, even while the controller is disabled;
    // FindHcdByName refuses the open in that case.
    for (auto& hcd : hcds_) {
      std::u16string alias = U16("HCD" + std::to_string(hcd->index));
      if (std::find(registered_.begin(), registered_.end(), alias) == registered_.end() &&
          pal::RegisterDevice(alias, std::make_shared<WorldDriver>(alias)) == ERROR_SUCCESS) {
        registered_.push_back(alias);
      }
    }
    // Covers controllers and hubs only. Names of shared devices were already dealt with in Arrive
    // and Depart.
    for (auto& [d, n] : nodes_) {
      if (n.kind != Kind::kHcd && n.kind != Kind::kRootHub && n.kind != Kind::kHub) continue;
      for (const auto& [cls, path] : n.interfaces) {
        std::u16string name = pal::DeviceNameFromPath(path);
        bool registered = std::find(registered_.begin(), registered_.end(), name) != registered_.end();
        if (n.present && !registered) {
          pal::RegisterDevice(name, std::make_shared<WorldDriver>(name));
          registered_.push_back(name);
        } else if (!n.present && registered) {
          pal::UnregisterDevice(name);
          registered_.erase(std::find(registered_.begin(), registered_.end(), name));
        }
      }
    }
  }
}

// Writes the queued driver marks to the registry. Callers run it after releasing mu_, so no
// registry call is made under that lock. The queue is swapped out first, so each entry is handled
// once even if two threads come here together.
void World::Impl::RunDeferred() {
  std::vector<RegOp> ops;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    ops.swap(regOps_);
  }
  // The loader's mark on the node's hardware key, where Windows keeps it.
  for (const RegOp& op : ops) {
    // The value is 1 under the node's Enum key while it is bound and is deleted when its own
    // driver returns. Failures are passed over: GetDeviceRegistryDword answers from the bindings,
    // not from here.
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Enum\\" + op.instanceId;
    HKEY h = nullptr;
    if (op.set) {
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                          nullptr) == ERROR_SUCCESS) {
        DWORD one = 1;
        RegSetValueExW(h, u"ZqSubst", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
        RegCloseKey(h);
      }
    } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &h) == ERROR_SUCCESS) {
      RegDeleteValueW(h, u"ZqSubst");
      RegCloseKey(h);
    }
  }
}

void World::Impl::QueueNote(DWORD event, const GUID& cls, const std::u16string& path) {
  {
    std::lock_guard<std::mutex> lock(pumpMu_);
    // Only queued here, because callers hold mu_; the pump calls the listeners later without it.
    notes_.push_back(Note{event, cls, path});
  }
  pumpCv_.notify_all();
}

// The thread behind notifications and delayed completions. Each round takes the queued notes under
// pumpMu_, moves due completions under mu_, then runs callbacks under callbackMu_ alone. No round
// holds pumpMu_ while it waits for mu_, which keeps to the lock order given at ScheduleDue.
void World::Impl::PumpLoop() {
  for (;;) {
    std::deque<Note> notes;
    {
      std::unique_lock<std::mutex> lock(pumpMu_);
      auto ready = [&] {
        return stopPump_ || !notes_.empty() ||
               (hasDue_ && std::chrono::steady_clock::now() >= nextDue_);
      };
      // The condition is tested before each wait, so a spurious wake-up or a note queued before
      // the wait began does no harm.
      while (!ready()) {
        if (hasDue_) pumpCv_.wait_until(lock, nextDue_);
        else pumpCv_.wait(lock);
      }
      // A stop wins over notes still queued, which are dropped.
      if (stopPump_) return;
      notes.swap(notes_);
      // Cleared here and set again below for each object that still has something waiting, so
      // nextDue_ is rebuilt from what is left.
      hasDue_ = false;
    }
    // Delayed completions whose time has come.
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto& [d, o] : shared_) {
        bool moved = false;
        // Looks at the front only, so completions leave the delay queue in the order they entered
        // it.
        while (!o->delayed.empty() && o->delayed.front().due <= now) {
          if (o->dev && o->dev->reorder) {
            o->completed.push_front(std::move(o->delayed.front().container));
          } else {
            o->completed.push_back(std::move(o->delayed.front().container));
          }
          o->delayed.pop_front();
          moved = true;
        }
        // One signal covers all that moved, as a single collect call can take several.
        if (moved && o->event) SetEvent(o->event);
        if (!o->delayed.empty()) ScheduleDue(o->delayed.front().due);
      }
    }
    for (const Note& note : notes) {
      // Held through the callback, so UnregisterNotification on another thread returns only when
      // no callback is running. Being recursive, it lets a callback register or unregister on this
      // thread.
      std::lock_guard<std::recursive_mutex> lock(callbackMu_);
      std::vector<DWORD> cookies;
      for (auto& [cookie, entry] : callbacks_) {
        if (entry.first == note.cls) cookies.push_back(cookie);
      }
      for (DWORD cookie : cookies) {
        auto it = callbacks_.find(cookie);  // a callback may have removed another
        if (it == callbacks_.end()) continue;
        // Calls a copy: a callback that unregisters itself would otherwise destroy the function
        // object it is running in.
        pal::DeviceNotifyCallback callback = it->second.second;
        callback(note.event, note.cls, note.path);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Device setup backend.

DWORD World::Impl::EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* out) {
  out->clear();
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    bool usbScan = PalEqualNoCase(enumerator, u"USB");
    if (usbScan && enumFailures_ != 0) {
      // A positive count runs down to 0 and the scans then work again; a negative one fails every
      // time. A failed scan neither refreshes nor counts.
      if (enumFailures_ > 0) --enumFailures_;
      return ERROR_GEN_FAILURE;
    }
    Refresh();
    // The backslash keeps "USB" from also matching an enumerator that merely begins with it, such
    // as "USBSTOR".
    std::u16string prefix = PalCaseFold(enumerator + u"\\");
    for (DEVINST d : order_) {
      const Node& n = nodes_[d];
      if (!enumerator.empty() && PalCaseFold(n.instanceId).compare(0, prefix.size(), prefix) != 0) {
        continue;
      }
      out->push_back(d);
    }
    if (usbScan) {
      ++scans_;
      // Whatever is away counts this scan; it shows up again at the next one when due.
      for (auto& d : devs_) {
        // Counted after the listing. With scans 2, a cycled device misses two USB scans: the first
        // leaves 1, the second leaves 0, and the third finds it. Under noReturn the same step to 0
        // marks it lost.
        if (d->awayScans > 0 && --d->awayScans == 0 && d->noReturn) d->lost = true;
      }
      for (auto& h : hubs_) {
        if (h->awayScans > 0) --h->awayScans;
      }
    }
  }
  // Outside the block above, so mu_ is free again before the registry is written.
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetNodeProperties(DEVINST node, DeviceNodeProperties* properties) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = nodes_.find(node);
  // Node numbers are never reused, so a number once handed out keeps finding its node, even while
  // the device is away.
  if (it == nodes_.end()) return ERROR_NOT_FOUND;
  *properties = it->second.props;
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetParent(DEVINST node, DEVINST* parent) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = nodes_.find(node);
  // The root has parent 0, and a walk up the tree ends here with not found.
  if (it == nodes_.end() || it->second.props.parent == 0) return ERROR_NOT_FOUND;
  *parent = it->second.props.parent;
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetInstanceId(DEVINST node, std::u16string* instanceId) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return ERROR_NOT_FOUND;
  *instanceId = it->second.instanceId;
  return ERROR_SUCCESS;
}

DWORD World::Impl::LocateNode(const std::u16string& instanceId, DEVINST* node) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Finds absent nodes as well; the caller has to look at the properties to learn whether the
  // device is there.
  auto it = byId_.find(PalCaseFold(instanceId));
  if (it == byId_.end()) return ERROR_NOT_FOUND;
  *node = it->second;
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetInterfaces(const GUID& cls, const std::u16string& instanceId,
                                 bool presentOnly, std::vector<std::u16string>* paths) {
  // Emptied first, so an error does not leave the caller with paths from an earlier call.
  paths->clear();
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto add = [&](const Node& n) {
    if (presentOnly && !n.present) return;
    for (const auto& [c, p] : n.interfaces) {
      if (c == cls) paths->push_back(p);
    }
  };
  // An empty id means all nodes; an id that was never seen is an error, while a known node without
  // this class gives success and an empty list.
  if (!instanceId.empty()) {
    auto it = byId_.find(PalCaseFold(instanceId));
    if (it == byId_.end()) return ERROR_NOT_FOUND;
    add(nodes_[it->second]);
    return ERROR_SUCCESS;
  }
  for (DEVINST d : order_) add(nodes_[d]);
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetDeviceRegistryDword(const std::u16string& instanceId,
                                          const std::u16string& valueName, DWORD* value) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!PalEqualNoCase(valueName, u"ZqSubst")) return ERROR_FILE_NOT_FOUND;
  // Reads the binding in force, not the requested one, so the value appears when the device
  // arrives under the sharing driver and not when the loader was asked.
  if (!Bound(instanceId)) return ERROR_FILE_NOT_FOUND;
  *value = 1;
  return ERROR_SUCCESS;
}

// Works for host controllers only. The refresh finds the controller disabled, leaves its subtree
// unvisited and so retires all of it.
DWORD World::Impl::DisableNode(DEVINST node, DWORD) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    if (it->second.kind != Kind::kHcd || !it->second.hcd) return ERROR_NOT_SUPPORTED;
    it->second.hcd->enabled = false;
    Refresh();
  }
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD World::Impl::EnableNode(DEVINST node, DWORD) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    if (it->second.kind != Kind::kHcd || !it->second.hcd) return ERROR_NOT_SUPPORTED;
    Hcd* hcd = it->second.hcd;
    hcd->enabled = true;
    // A restarted controller enumerates its whole tree afresh.
    hcd->root->vanished = false;
    for (auto& h : hubs_) {
      if (h->hcd == hcd->index) h->vanished = false;
    }
    Refresh();
  }
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD World::Impl::RegisterNotification(const GUID& cls, pal::DeviceNotifyCallback callback,
                                        DWORD* cookie) {
  if (!callback) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(callbackMu_);
  *cookie = nextCookie_++;
  callbacks_[*cookie] = {cls, std::move(callback)};
  return ERROR_SUCCESS;
}

void World::Impl::UnregisterNotification(DWORD cookie) {
  std::lock_guard<std::recursive_mutex> lock(callbackMu_);
  // An unknown cookie is ignored.
  callbacks_.erase(cookie);
}

// ---------------------------------------------------------------------------------------------
// Loader.

void World::Impl::Reenumerate(Dev* d) {
  // Takes the device away for reenumScans_ USB scans. The caller's Refresh makes it depart, and
  // its return is a real arrival, which is where a new driver takes hold.
  d->awayScans = reenumScans_;
  if (d->hub) {
    // Checks the hubs from the device up to the root, so a hub armed with the vanish fault fails
    // when anything below it is re-enumerated.
    for (Hub* h = d->hub; h; h = h->parent) {
      if (h->vanishFault) h->vanished = true;
    }
  }
}

void World::Impl::ReenumerateHub(Hub* h) {
  // The same for a hub, which is itself the first one checked for the fault. While it is away
  // everything below it departs too, since VisitHub does not enter it.
  h->awayScans = reenumScans_;
  for (Hub* p = h; p; p = p->parent) {
    if (p->vanishFault) p->vanished = true;
  }
}

// Carries out one request to the loader device: choose a driver, cycle a port, store the
// non-unique list or switch port power. Choosing a driver changes nothing visible by itself; the
// usual course is a substitute request followed by a port cycle and then USB scans until the
// device is back.
DWORD World::Impl::Loader(DWORD code, const void* in, DWORD inLength, DWORD* returned) {
  *returned = 0;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    // Recorded before the fault check and the validation, so LoaderCalls also shows requests that
    // failed.
    loaderCalls_.push_back(LoaderCall{code, Bytes(bytes, bytes + (in ? inLength : 0))});
    auto fault = loaderFaults_.find(code);
    if (fault != loaderFaults_.end() && fault->second.second != 0) {
      // "fault loader cycle 5 2" makes two cycle requests return 5 and lets the third through. A
      // count below 0 is never used up, and 0 means the fault is spent.
      if (fault->second.second > 0) --fault->second.second;
      return fault->second.first;
    }
    auto readId = [&](std::u16string* id) {
      // The input is UTF-16 text measured in bytes, so an odd length cannot be right. The text
      // must contain a NUL; what follows it is ignored, and an empty id is refused.
      if (!in || inLength < 2 || inLength % 2 != 0) return false;
      id->assign(reinterpret_cast<const char16_t*>(in), inLength / 2);
      size_t nul = id->find(u'\0');
      if (nul == std::u16string::npos) return false;
      id->resize(nul);
      return !id->empty();
    };
    std::u16string id;
    switch (code) {
      case IOCTL_ZQLOAD_SUBST_DRIVER:
      case IOCTL_ZQLOAD_RESTORE_DRIVER: {
        if (!readId(&id)) return ERROR_INVALID_PARAMETER;
        // The id must have had a node at some time, but the device may be away; the request is
        // then applied when it arrives.
        if (!byId_.count(PalCaseFold(id))) return ERROR_FILE_NOT_FOUND;
        bindings_[PalCaseFold(id)].pending = code == IOCTL_ZQLOAD_SUBST_DRIVER;
        break;
      }
      case IOCTL_ZQLOAD_CYCLE_PORT: {
        if (!readId(&id)) return ERROR_INVALID_PARAMETER;
        auto it = byId_.find(PalCaseFold(id));
        if (it == byId_.end()) return ERROR_FILE_NOT_FOUND;
        Node& n = nodes_[it->second];
        // Interface nodes have no port of their own, so the whole device has to be cycled to
        // change the driver of one of them.
        if (!n.present || (n.kind != Kind::kDevice && n.kind != Kind::kHub)) {
          return ERROR_INVALID_PARAMETER;
        }
        if (n.kind == Kind::kDevice) Reenumerate(n.dev);
        else ReenumerateHub(n.hub);
        // Makes the departure visible at once, so its removal notes are queued before this call
        // returns.
        Refresh();
        break;
      }
      case IOCTL_ZQLOAD_SET_NON_UNIQ:
        hasNonUniq_ = true;
        // Kept as raw bytes for NonUniqDevices; nothing in the world acts on them.
        nonUniq_.assign(static_cast<const uint8_t*>(in),
                        static_cast<const uint8_t*>(in) + (in ? inLength : 0));
        break;
      case IOCTL_ZQLOAD_RESET_POWER: {
        if (!in || inLength != sizeof(ZQ_POWER_RECORD)) return ERROR_INVALID_PARAMETER;
        ZQ_POWER_RECORD r;
        std::memcpy(&r, in, sizeof r);
        auto file = pal::LookupAs<SimHubFile>(pal::HandleFromLow32(static_cast<DWORD>(r.hubHandle)));
        // A handle from another world would carry a Hub pointer that means nothing here. The
        // lookup uses the low 32 bits, so the record is refused if any higher bit is set.
        if (!file || file->world().get() != this || r.hubHandle > 0xFFFFFFFFull) {
          return ERROR_INVALID_HANDLE;
        }
        Hub* hub = static_cast<Hub*>(file->hub());
        // Ports count from 1, and a port above the hub's own number is refused before anything is
        // changed.
        if (r.port == 0 || r.port > hub->ports || r.powerOn > 1) return ERROR_INVALID_PARAMETER;
        for (auto& d : devs_) {
          if (d->hub == hub && d->port == r.port) {
            d->poweredOff = r.powerOn == 0;
            // Power coming back is treated as a fresh connection: the device stays away for
            // reenumScans_ more scans and is reset on arrival. Power off simply holds it absent.
            if (r.powerOn) Reenumerate(d.get());
          }
        }
        for (auto& h : hubs_) {
          if (h->parent == hub && h->port == r.port) {
            h->poweredOff = r.powerOn == 0;
            if (r.powerOn) ReenumerateHub(h.get());
          }
        }
        Refresh();
        break;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }
  RunDeferred();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Host controllers and hubs.

int World::Impl::FindHcdByName(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& hcd : hcds_) {
    if (PalEqualNoCase(name, U16("HCD" + std::to_string(hcd->index)))) {
      return hcd->enabled ? hcd->index : -1;
    }
  }
  for (auto& [d, n] : nodes_) {
    if (n.kind != Kind::kHcd || !n.present) continue;
    for (const auto& [cls, path] : n.interfaces) {
      if (PalEqualNoCase(pal::DeviceNameFromPath(path), name)) return n.hcd->index;
    }
  }
  return -1;
}

// Compares against names rebuilt from the interface paths of present hub nodes, the same way
// Refresh made the names it registered.
Hub* World::Impl::FindHubByName(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& [d, n] : nodes_) {
    if ((n.kind != Kind::kRootHub && n.kind != Kind::kHub) || !n.present) continue;
    for (const auto& [cls, path] : n.interfaces) {
      if (PalEqualNoCase(pal::DeviceNameFromPath(path), name)) return n.hub;
    }
  }
  return nullptr;
}

// The counted pointer keeps the object alive for the new handle even if the device departs
// straight after.
std::shared_ptr<SharedObject> World::Impl::FindShared(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& [d, o] : shared_) {
    if (PalEqualNoCase(o->name, name)) return o;
  }
  return nullptr;
}

// Answers one question, the name of the controller's root hub. That name is the first step for a
// program that walks the tree from controller to hubs.
DWORD World::Impl::HcdControl(int index, DWORD code, const void*, DWORD, void* out,
                              DWORD outLength, DWORD* returned) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  *returned = 0;
  Hcd* hcd = nullptr;
  for (auto& h : hcds_) {
    if (h->index == index) hcd = h.get();
  }
  if (!hcd || !hcd->enabled) return ERROR_DEVICE_NOT_CONNECTED;
  if (code != IOCTL_USB_GET_ROOT_HUB_NAME) return ERROR_INVALID_FUNCTION;
  if (!out || outLength < sizeof(USB_ROOT_HUB_NAME)) return ERROR_INSUFFICIENT_BUFFER;
  std::u16string rid = U16("USB\\ROOT_HUB30\\4&2A6B1F0C&0&" + std::to_string(index));
  std::u16string name = pal::DeviceNameFromPath(InterfacePath(rid, pal::GUID_DEVINTERFACE_USB_HUB));
  // 4 bytes of length field plus the text and its NUL: a name of 20 characters needs 4 + 2 * 21 =
  // 46.
  DWORD needed = static_cast<DWORD>(4 + 2 * (name.size() + 1));
  Bytes b(needed, 0);
  Put<ULONG>(&b, 0, needed);
  std::memcpy(b.data() + 4, name.data(), 2 * name.size());
  // A small buffer gets as much as fits, but the length field still says how much is needed, so
  // the caller can ask again with a larger one.
  DWORD n = std::min(needed, outLength);
  std::memcpy(out, b.data(), n);
  *returned = n;
  return ERROR_SUCCESS;
}

// Serves the hub requests a USB tree viewer makes: port count, what is on a port, the name of a
// hub below and descriptors. Each call checks presence anew, since a handle may outlive the hub's
// stay in the tree.
DWORD World::Impl::HubControl(Hub* hub, DWORD code, const void* in, DWORD inLength, void* out,
                              DWORD outLength, DWORD* returned) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  *returned = 0;
  bool present = false;
  for (auto& [d, n] : nodes_) {
    if (n.hub == hub && (n.kind == Kind::kRootHub || n.kind == Kind::kHub)) present = n.present;
  }
  if (!present) return ERROR_DEVICE_NOT_CONNECTED;
  auto portOf = [&](ULONG* port) {
    // These requests begin with a 4-byte port number, counted from 1. Out-of-range ports fail
    // here, before any lookup.
    if (!in || inLength < 4) return false;
    std::memcpy(port, in, 4);
    return *port >= 1 && *port <= static_cast<ULONG>(hub->ports);
  };
  // What is plugged and present at a port.
  auto devAt = [&](ULONG port) -> Dev* {
    for (auto& d : devs_) {
      if (d->hub == hub && d->port == static_cast<int>(port)) {
        // A device can be plugged and still away or failed, so the node decides. The id has to be
        // worked out again because it may depend on the port.
        std::u16string id = DevInstanceId(d.get());
        auto it = byId_.find(PalCaseFold(id));
        if (it != byId_.end() && nodes_[it->second].present) return d.get();
      }
    }
    return nullptr;
  };
  // The same question for hubs, answered through the node that points at the hub, since hub ids
  // are built inside VisitHub.
  auto hubAt = [&](ULONG port) -> Hub* {
    for (auto& h : hubs_) {
      if (h->parent != hub || h->port != static_cast<int>(port)) continue;
      for (auto& [d, n] : nodes_) {
        if (n.hub == h.get() && n.kind == Kind::kHub && n.present) return h.get();
      }
    }
    return nullptr;
  };
  switch (code) {
    case IOCTL_USB_GET_NODE_INFORMATION: {
      if (!out || outLength < sizeof(USB_NODE_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
      USB_NODE_INFORMATION info{};
      info.NodeType = UsbHub;
      info.u.HubInformation.HubDescriptor.bDescriptorLength = 9;
      info.u.HubInformation.HubDescriptor.bDescriptorType = 0x29;
      info.u.HubInformation.HubDescriptor.bNumberOfPorts = static_cast<BYTE>(hub->ports);
      std::memcpy(out, &info, sizeof info);
      *returned = sizeof info;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_NODE_CONNECTION_INFORMATION_FIXED) return ERROR_INSUFFICIENT_BUFFER;
      // Starts as zeros, which is the answer for an empty port: status 0 means no device
      // connected.
      USB_NODE_CONNECTION_INFORMATION_EX info{};
      info.ConnectionIndex = port;
      std::shared_ptr<UsbDeviceModel> model;
      BYTE address = 0;
      if (Dev* d = devAt(port)) {
        model = d->model;
        address = d->address;
      } else if (Hub* h = hubAt(port)) {
        model = h->model;
        address = h->address;
        info.DeviceIsHub = 1;
      }
      // A device that fails enumeration has no node, so devAt misses it; this loop finds it in
      // devs_ to report the failure. A present device found above replaces the status further
      // down.
      for (auto& d : devs_) {
        if (d->hub == hub && d->port == static_cast<int>(port) && d->failEnumeration &&
            ItemPresent(d->awayScans, d->poweredOff) && !d->lost) {
          info.ConnectionStatus = DeviceFailedEnumeration;
        }
      }
      if (model) {
        info.DeviceDescriptor = model->DeviceDescriptor();
        info.CurrentConfigurationValue = model->currentConfiguration();
        BYTE speed = static_cast<BYTE>(model->speed() - 1);  // 1..4 -> Low..Super
        // The two requests share a layout but not this byte: the older one carries a yes or no for
        // low speed, the EX form the speed code. A full-speed device gives 0 in one and 1 in the
        // other.
        info.Speed = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
                         ? static_cast<BYTE>(speed == UsbLowSpeed)
                         : speed;
        info.DeviceAddress = address;
        info.ConnectionStatus = DeviceConnected;
      }
      // Copies the fixed part only; no list of open pipes follows it.
      std::memcpy(out, &info, USB_NODE_CONNECTION_INFORMATION_FIXED);
      *returned = USB_NODE_CONNECTION_INFORMATION_FIXED;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2: {
      ULONG port = 0;
      if (!portOf(&port) || inLength < sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2)) {
        return ERROR_INVALID_PARAMETER;
      }
      USB_NODE_CONNECTION_INFORMATION_EX_V2 v2;
      std::memcpy(&v2, in, sizeof v2);
      // The caller states the structure size it was built with, and another size is refused.
      if (v2.Length != sizeof v2) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof v2) return ERROR_INSUFFICIENT_BUFFER;
      v2.SupportedUsbProtocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200 | USB_PROTOCOL_USB300;
      v2.Flags = 0;
      // The flags describe the device on the port, so an empty port or a slower device leaves them
      // at 0.
      if (Dev* d = devAt(port); d && d->model->speed() == kSuperSpeed) {
        v2.Flags = USB_V2_FLAG_OPERATING_AT_SUPER_SPEED | USB_V2_FLAG_SUPER_SPEED_CAPABLE;
      }
      std::memcpy(out, &v2, sizeof v2);
      *returned = sizeof v2;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof(USB_NODE_CONNECTION_NAME)) return ERROR_INSUFFICIENT_BUFFER;
      Hub* h = hubAt(port);
      // A port that is empty or holds an ordinary device has no hub name to give.
      if (!h) return ERROR_INVALID_PARAMETER;
      std::u16string name;
      for (auto& [d, n] : nodes_) {
        if (n.hub == h && n.kind == Kind::kHub) name = pal::DeviceNameFromPath(n.interfaces[0].second);
      }
      // The header here is 8 bytes, port and length, so a 20-character name needs 8 + 2 * 21 = 50.
      // A short buffer gets a cut copy with the full length in it, as for the root hub name.
      DWORD needed = static_cast<DWORD>(8 + 2 * (name.size() + 1));
      Bytes b(needed, 0);
      Put<ULONG>(&b, 0, port);
      Put<ULONG>(&b, 4, needed);
      std::memcpy(b.data() + 8, name.data(), 2 * name.size());
      DWORD n = std::min(needed, outLength);
      std::memcpy(out, b.data(), n);
      *returned = n;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      if (!in || inLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INSUFFICIENT_BUFFER;
      // Copied out first because a caller may pass the same buffer for input and output, and the
      // reply begins with this header.
      Bytes request(static_cast<const uint8_t*>(in),
                    static_cast<const uint8_t*>(in) + USB_DESCRIPTOR_REQUEST_HEADER);
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      // The fields sit in the header in little-endian order. A wValue of 0x0302 asks for
      // descriptor type 3, index 2.
      WORD wValue = static_cast<WORD>(request[6] | request[7] << 8);
      WORD wIndex = static_cast<WORD>(request[8] | request[9] << 8);
      WORD wLength = static_cast<WORD>(request[10] | request[11] << 8);
      std::shared_ptr<UsbDeviceModel> model;
      if (Dev* d = devAt(port)) {
        if (d->hubDescriptorsFail) return ERROR_GEN_FAILURE;
        model = d->model;
      } else if (Hub* h = hubAt(port)) {
        model = h->model;
      }
      if (!model) return ERROR_DEVICE_NOT_CONNECTED;
      Bytes descriptor;
      if (!model->GetDescriptor(static_cast<BYTE>(wValue >> 8), static_cast<BYTE>(wValue), wIndex,
                                &descriptor)) {
        return ERROR_GEN_FAILURE;
      }
      // The smallest of what exists, what was asked for and what fits. An 18-byte descriptor with
      // wLength 9 returns 9 bytes after the header. The subtraction cannot wrap, as outLength was
      // checked above.
      size_t n = std::min<size_t>({descriptor.size(), wLength, outLength - USB_DESCRIPTOR_REQUEST_HEADER});
      std::memcpy(out, request.data(), USB_DESCRIPTOR_REQUEST_HEADER);
      std::memcpy(static_cast<uint8_t*>(out) + USB_DESCRIPTOR_REQUEST_HEADER, descriptor.data(), n);
      *returned = static_cast<DWORD>(USB_DESCRIPTOR_REQUEST_HEADER + n);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// ---------------------------------------------------------------------------------------------
// Sharing driver.

void World::Impl::Complete(const std::shared_ptr<SharedObject>& o, Bytes container) {
  if (o->dev && o->dev->delayMs) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(o->dev->delayMs);
    o->delayed.push_back(Completion{std::move(container), due});
    ScheduleDue(due);
    return;
  }
  if (o->dev && o->dev->reorder) {
    // Requests 1, 2 and 3 completed before anyone collects come out as 3, 2, 1.
    o->completed.push_front(std::move(container));
  } else {
    o->completed.push_back(std::move(container));
  }
  if (o->event) SetEvent(o->event);
}

// Tries the queued requests against the model and completes those that can finish. It runs after a
// new submission and after input was queued, the two moments when a waiting request may become
// ready.
void World::Impl::ServicePending(const std::shared_ptr<SharedObject>& o) {
  if (o->dev && o->dev->neverComplete) return;
  UrbContext ctx;
  ctx.model = o->dev->model.get();
  ctx.deviceTag = o->tag;
  ctx.frameNumber = FrameNumber();
  ctx.failDescriptors = o->dev->deviceDescriptorsFail;
  // Requests run in order; one that has nothing yet waits, later ones may still complete.
  bool progress = true;
  while (progress) {
    progress = false;
    for (auto it = o->pending.begin(); it != o->pending.end(); ++it) {
      if (ExecuteUrb(ctx, &*it) == UrbOutcome::kComplete) {
        Bytes done = std::move(*it);
        // Erasing invalidates the iterator, so the search starts over from the front. That also
        // gives older requests another try after each completion; the loop ends after a full pass
        // in which nothing finished.
        o->pending.erase(it);
        Complete(o, std::move(done));
        progress = true;
        break;
      }
    }
  }
}

// The sharing driver's control requests for one arrival of one node. A client binds an event,
// submits containers, waits for the event and collects the finished ones. Collecting still works
// after the device has gone, so the reader can drain what the removal completed.
DWORD World::Impl::SharedControl(const std::shared_ptr<SharedObject>& o, DWORD code,
                                 const void* in, DWORD inLength, void* out, DWORD outLength,
                                 DWORD* returned) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  *returned = 0;
  switch (code) {
    case IOCTL_ZQUSB_INITDRIVER: {
      if (!in || inLength != 4) return ERROR_INVALID_PARAMETER;
      DWORD low;
      std::memcpy(&low, in, 4);
      HANDLE dup = nullptr;
      // The driver keeps its own duplicate, so the client may close its handle without affecting
      // later signals.
      if (!DuplicateHandle(GetCurrentProcess(), pal::HandleFromLow32(low), GetCurrentProcess(), &dup,
                           0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return ERROR_INVALID_HANDLE;
      }
      if (o->event) CloseHandle(o->event);
      o->event = dup;
      // Requests may have finished before an event was bound; without this signal the client would
      // wait for them in vain.
      if (!o->completed.empty()) SetEvent(o->event);
      return ERROR_SUCCESS;
    }
    case IOCTL_ZQUSB_SUBMIT_URB: {
      if (o->gone) return ERROR_DEVICE_NOT_CONNECTED;
      if (!in || inLength < sizeof(urb_container_header_t)) return ERROR_INVALID_PARAMETER;
      urb_container_header_t h;
      std::memcpy(&h, in, sizeof h);
      // Added in 64 bits, because a datasize near 4 GB would wrap in 32 and pass the test. Bytes
      // after the stated size are allowed and dropped when the container is copied.
      if (uint64_t(h.datasize) + sizeof h > inLength) return ERROR_INVALID_PARAMETER;
      if (o->dev->refuseError) return o->dev->refuseError;
      if (h.flags & ZQ_CONTAINER_FLAG_CANCEL) {
        for (auto it = o->pending.begin(); it != o->pending.end(); ++it) {
          urb_container_header_t ph;
          std::memcpy(&ph, it->data(), sizeof ph);
          // Matches the waiting request by irp_id. Finding none is still a success, since the
          // request may have completed in the meantime and its result is then collected as usual.
          if (ph.irp_id == h.irp_id) {
            Bytes c = std::move(*it);
            o->pending.erase(it);
            CompleteUrbWithStatus(&c, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
            Complete(o, std::move(c));
            break;
          }
        }
        return ERROR_SUCCESS;
      }
      const uint8_t* b = static_cast<const uint8_t*>(in);
      // Queued before it is serviced, so a request that finishes at once takes the same path as
      // one that has to wait.
      o->pending.emplace_back(b, b + sizeof h + h.datasize);
      ServicePending(o);
      return ERROR_SUCCESS;
    }
    case IOCTL_ZQUSB_GET_COMPLETE_URB: {
      if (!in || inLength != 4) return ERROR_INVALID_PARAMETER;
      DWORD gap;
      std::memcpy(&gap, in, 4);
      uint64_t used = 0;
      bool first = true;
      while (!o->completed.empty()) {
        const Bytes& c = o->completed.front();
        // Each container is preceded by gap bytes. With a gap of 8, containers of 40 and 60 bytes
        // and a buffer of 100, the first uses 48; the second would end at 116, so it stays queued
        // and 48 is returned.
        uint64_t need = uint64_t(gap) + c.size();
        if (!out || used + need > outLength) {
          // If not even the first fits, the caller is told so and nothing is taken from the queue,
          // so a call with a larger buffer gets it.
          if (first) {
            if (o->event) SetEvent(o->event);  // still waiting to be collected
            return ERROR_MORE_DATA;
          }
          break;
        }
        // The gap is the caller's: left as it was.
        std::memcpy(static_cast<uint8_t*>(out) + used + gap, c.data(), c.size());
        used += need;
        // Removed only after the copy, as c refers to the entry itself.
        o->completed.pop_front();
        first = false;
      }
      // Keeps the event in step with the queue: set while something waits, reset once it is empty.
      // An empty queue is a success with 0 bytes.
      if (o->event) {
        if (o->completed.empty()) ResetEvent(o->event);
        else SetEvent(o->event);
      }
      *returned = static_cast<DWORD>(used);
      return ERROR_SUCCESS;
    }
    case IOCTL_ZQUSB_CANCEL_PENDING: {
      while (!o->pending.empty()) {
        // Each container leaves pending before it is completed, so the loop ends even though
        // Complete may add to another queue.
        Bytes c = std::move(o->pending.front());
        o->pending.pop_front();
        CompleteUrbWithStatus(&c, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
        Complete(o, std::move(c));
      }
      return ERROR_SUCCESS;
    }
    case IOCTL_ZQUSB_CONFIGURE_DEVICE: {
      if (o->gone) return ERROR_DEVICE_NOT_CONNECTED;
      const auto& configs = o->dev->model->Configurations();
      if (configs.empty()) return ERROR_GEN_FAILURE;
      Bytes none;
      // Request 9 is the standard SET_CONFIGURATION, and byte 5 of a configuration descriptor is
      // its value. The first configuration is the one chosen.
      SetupPacket s{0, 9, configs[0][5], 0, 0};
      return o->dev->model->Control(s, &none) == Xfer::kDone ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
    case IOCTL_ZQUSB_GET_OWNER_PID: {
      if (!out || outLength < 4) return ERROR_INSUFFICIENT_BUFFER;
      // The simulated drivers run inside the calling process, so the owner is the process itself.
      DWORD pid = GetCurrentProcessId();
      std::memcpy(out, &pid, 4);
      *returned = 4;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// ---------------------------------------------------------------------------------------------
// The world language.

Dev* World::Impl::FindDev(const std::string& name) {
  for (auto& d : devs_) {
    if (d->name == name) return d.get();
  }
  return nullptr;
}

Hub* World::Impl::FindHubNamed(const std::string& name) {
  for (auto& h : hubs_) {
    if (h->name == name) return h.get();
  }
  return nullptr;
}

// Turns "0:2.1" into a hub and a port: controller 0, the hub on its root port 2, port 1 of that
// hub. The outputs are written only on success.
bool World::Impl::ParseLocation(const std::string& text, Hub** hub, int* port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  int hcdIndex = -1;
  try {
    hcdIndex = std::stoi(text.substr(0, colon));
  } catch (...) {
    return false;
  }
  Hub* at = nullptr;
  for (auto& h : hcds_) {
    if (h->index == hcdIndex) at = h->root.get();
  }
  if (!at) return false;
  std::stringstream ports(text.substr(colon + 1));
  std::string item;
  std::vector<int> path;
  while (std::getline(ports, item, '.')) {
    try {
      size_t used = 0;
      int p = std::stoi(item, &used);
      if (used != item.size() || p < 1 || p > 255) return false;
      path.push_back(p);
    } catch (...) {
      return false;
    }
  }
  // USB allows seven tiers below the controller, so a path has at most seven ports.
  if (path.empty() || path.size() > 7) return false;
  // Every port but the last must already hold a hub, which is why a world text has to name hubs
  // before the devices on them. Hubs that are away still count.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Hub* next = nullptr;
    for (auto& h : hubs_) {
      if (h->parent == at && h->port == path[i]) next = h.get();
    }
    if (!next) return false;
    at = next;
  }
  if (path.back() > at->ports) return false;
  *hub = at;
  *port = path.back();
  return true;
}

// Goes by where things are plugged and not by presence, so a device that is away or without power
// keeps its port. except lets a device be plugged again where it already is.
bool World::Impl::PortTaken(Hub* hub, int port, const void* except) {
  for (auto& d : devs_) {
    if (d.get() != except && d->hub == hub && d->port == port) return true;
  }
  for (auto& h : hubs_) {
    if (h.get() != except && h->parent == hub && h->port == port) return true;
  }
  return false;
}

std::string World::Impl::ListLocked() {
  std::string out;
  auto locationOf = [](Hub* hub, int port) {
    std::vector<int> path{port};
    // Climbs to the root and puts each hub's port in front, giving back the text form
    // ParseLocation reads, such as "0:2.1".
    for (Hub* h = hub; h && h->parent; h = h->parent) path.insert(path.begin(), h->port);
    std::string s = std::to_string(hub ? hub->hcd : 0) + ":";
    for (size_t i = 0; i < path.size(); ++i) s += (i ? "." : "") + std::to_string(path[i]);
    return s;
  };
  for (auto& d : devs_) {
    std::u16string id = DevInstanceId(d.get());
    auto it = byId_.find(PalCaseFold(id));
    bool present = it != byId_.end() && nodes_[it->second].present;
    out += "device " + d->name + " model=" + d->model->Kind() + " at=" +
           (d->hub ? locationOf(d->hub, d->port) : std::string("none")) +
           " present=" + (present ? "1" : "0") + " shared=" + (Bound(id) ? "1" : "0") +
           " id=" + U8(id) + "\n";
  }
  return out;
}

// Runs one command line. The first word is the command, then come plain words and key=value pairs.
// Values are checked before the tree is touched, so a refused command leaves it as it was. Changes
// to the tree end in one Refresh; the caller must then call RunDeferred, which cannot happen here
// under the lock.
bool World::Impl::Apply(const std::string& lineIn, std::string* reply) {
  std::string line = lineIn;
  // The rest of a line after # is a comment; a line with nothing else is a success.
  if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
  std::stringstream ss(line);
  std::vector<std::string> words;
  std::map<std::string, std::string> kv;
  for (std::string w; ss >> w;) {
    size_t eq = w.find('=');
    if (eq != std::string::npos && !words.empty()) {
      std::string v = w.substr(eq + 1);
      // Words are split at spaces, so a value writes them as underscores: product=Test_Disk
      // becomes "Test Disk". A value therefore cannot contain a real underscore.
      std::replace(v.begin(), v.end(), '_', ' ');
      kv[w.substr(0, eq)] = v;
    } else {
      words.push_back(w);
    }
  }
  auto fail = [&](const std::string& message) {
    *reply = "ERR " + message;
    return false;
  };
  auto ok = [&](const std::string& message = "") {
    *reply = message.empty() ? "OK" : "OK " + message;
    return true;
  };
  if (words.empty()) return ok();
  auto hex = [&](const std::string& key, DWORD def, DWORD* out) {
    auto it = kv.find(key);
    if (it == kv.end()) {
      *out = def;
      return true;
    }
    try {
      size_t used = 0;
      unsigned long v = std::stoul(it->second, &used, 16);
      // The whole text must be hex digits and fit 16 bits, the size of the vendor, product and
      // revision fields.
      if (used != it->second.size() || v > 0xFFFF) return false;
      *out = static_cast<DWORD>(v);
      return true;
    } catch (...) {
      return false;
    }
  };
  auto number = [&](const std::string& text, long* out) {
    try {
      size_t used = 0;
      *out = std::stol(text, &used, 0);
      return used == text.size();
    } catch (...) {
      return false;
    }
  };
  auto speedOf = [&](Speed* s) {
    auto it = kv.find("speed");
    // A missing key leaves the caller's default in place.
    if (it == kv.end()) return true;
    static const std::map<std::string, Speed> kSpeeds = {
        {"low", kLowSpeed}, {"full", kFullSpeed}, {"high", kHighSpeed}, {"super", kSuperSpeed}};
    auto sp = kSpeeds.find(it->second);
    if (sp == kSpeeds.end()) return false;
    *s = sp->second;
    return true;
  };
  const std::string& cmd = words[0];
  std::lock_guard<std::recursive_mutex> lock(mu_);
  bool changed = false;
  bool result = true;
  if (cmd == "hcd") {
    long index = -1, ports = 4;
    if (words.size() < 2 || !number(words[1], &index) || index < 0 || index > 9) return fail("bad hcd index");
    if (kv.count("ports") && (!number(kv["ports"], &ports) || ports < 1 || ports > 15)) return fail("bad ports");
    for (auto& h : hcds_) {
      if (h->index == index) return fail("hcd exists");
    }
    auto hcd = std::make_unique<Hcd>();
    hcd->index = static_cast<int>(index);
    hcd->root = std::make_unique<Hub>();
    hcd->root->name = "root" + std::to_string(index);
    hcd->root->hcd = hcd->index;
    hcd->root->ports = static_cast<int>(ports);
    // Taken in creation order, so the hub numbers in location texts depend on the order of the
    // commands.
    hcd->root->ordinal = nextHubOrdinal_++;
    hcd->isVirtual = kv.count("virtual") && kv["virtual"] == "1";
    hcds_.push_back(std::move(hcd));
    changed = true;
  } else if (cmd == "hub") {
    long ports = 4;
    Hub* parent = nullptr;
    int port = 0;
    Speed speed = kHighSpeed;
    DWORD vid, pid;
    // Hubs and devices share one set of names, so a name is looked up in both.
    if (words.size() < 2 || FindHubNamed(words[1]) || FindDev(words[1])) return fail("bad or duplicate name");
    if (!kv.count("at") || !ParseLocation(kv["at"], &parent, &port)) return fail("bad location");
    if (PortTaken(parent, port, nullptr)) return fail("port taken");
    if (kv.count("ports") && (!number(kv["ports"], &ports) || ports < 1 || ports > 15)) return fail("bad ports");
    if (!speedOf(&speed) || !hex("vid", 0, &vid) || !hex("pid", 0, &pid)) return fail("bad value");
    int depth = 1;
    // Counts the hubs from the new one up to the root's first tier. A hub directly on the root has
    // depth 1, and depth 6 is the deepest allowed: a device below it has a path of seven ports,
    // the most ParseLocation accepts.
    for (Hub* h = parent; h->parent; h = h->parent) ++depth;
    if (depth >= 7) return fail("too deep");
    auto hub = std::make_unique<Hub>();
    hub->name = words[1];
    hub->hcd = parent->hcd;
    hub->parent = parent;
    hub->port = port;
    hub->ports = static_cast<int>(ports);
    hub->ordinal = nextHubOrdinal_++;
    ModelOptions o;
    o.vid = static_cast<WORD>(vid);
    o.pid = static_cast<WORD>(pid);
    o.speed = speed;
    o.serial = kv.count("serial") ? kv["serial"] : "";
    hub->model = MakeHubDevice(o, static_cast<BYTE>(ports));
    hubs_.push_back(std::move(hub));
    changed = true;
  } else if (cmd == "device") {
    if (words.size() < 2 || FindHubNamed(words[1]) || FindDev(words[1])) return fail("bad or duplicate name");
    ModelOptions o;
    DWORD vid, pid, rev;
    long blocks = 2048;
    if (!hex("vid", 0, &vid) || !hex("pid", 0, &pid) || !hex("rev", 0, &rev) || !speedOf(&o.speed)) {
      return fail("bad value");
    }
    if (kv.count("blocks") && (!number(kv["blocks"], &blocks) || blocks < 1 || blocks > (1 << 20))) {
      return fail("bad blocks");
    }
    o.vid = static_cast<WORD>(vid);
    o.pid = static_cast<WORD>(pid);
    o.bcdDevice = static_cast<WORD>(rev);
    o.blocks = static_cast<DWORD>(blocks);
    o.serial = kv.count("serial") ? kv["serial"] : "";
    o.product = kv.count("product") ? kv["product"] : "";
    o.manufacturer = kv.count("manufacturer") ? kv["manufacturer"] : "";
    // A string descriptor gives its length in one byte: 126 characters take 2 + 2 * 126 = 254, and
    // longer text would not fit under 255.
    if (o.serial.size() > 126 || o.product.size() > 126 || o.manufacturer.size() > 126) {
      return fail("text too long");
    }
    auto model = MakeModel(kv.count("model") ? kv["model"] : "", o);
    if (!model) return fail("unknown model");
    auto d = std::make_unique<Dev>();
    d->name = words[1];
    d->model = model;
    if (kv.count("service")) {
      if (kv["service"].empty() || kv["service"].size() > 64) return fail("bad service");
      d->service = U16(kv["service"]);
    }
    // Without a location the device exists but stays unplugged, ready for a later plug command.
    if (kv.count("at") && kv["at"] != "none") {
      if (!ParseLocation(kv["at"], &d->hub, &d->port)) return fail("bad location");
      if (PortTaken(d->hub, d->port, nullptr)) return fail("port taken");
    }
    // The last step, so a failed check above simply drops the new device.
    devs_.push_back(std::move(d));
    changed = true;
  } else if (cmd == "plug") {
    Dev* d = words.size() >= 2 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    Hub* hub = nullptr;
    int port = 0;
    if (!kv.count("at") || !ParseLocation(kv["at"], &hub, &port)) return fail("bad location");
    // The device itself is excepted, so plugging it where it already is works and clears the
    // states below.
    if (PortTaken(hub, port, d)) return fail("port taken");
    d->hub = hub;
    d->port = port;
    // A plug by hand ends an absence, a power-off and a loss, so the device can arrive in this
    // command's refresh.
    d->awayScans = 0;
    d->poweredOff = false;
    d->lost = false;
    changed = true;
  } else if (cmd == "unplug") {
    Dev* d = words.size() >= 2 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    // Only the place is cleared; the refresh finds the device nowhere, and Depart finishes its
    // pending requests.
    d->hub = nullptr;
    d->port = 0;
    changed = true;
  } else if (cmd == "report") {
    Dev* d = words.size() >= 3 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    Bytes report;
    const std::string& h = words[2];
    // Two hex digits per byte, so at most 64 bytes.
    if (h.size() % 2 != 0 || h.size() > 128) return fail("bad report");
    for (size_t i = 0; i < h.size(); i += 2) {
      long v;
      if (!number("0x" + h.substr(i, 2), &v)) return fail("bad report");
      report.push_back(static_cast<uint8_t>(v));
    }
    if (!d->model->QueueInput(report)) return fail("device takes no reports");
    // A read may be waiting for just this input, so the queued requests are tried again. A
    // composite device can have one object per interface, hence the loop goes on after a match.
    for (auto& [n, o] : shared_) {
      if (o->dev == d) ServicePending(o);
    }
  } else if (cmd == "scans") {
    long n;
    if (words.size() < 2 || !number(words[1], &n) || n < 1 || n > 1000) return fail("bad count");
    // Applies to later re-enumerations; what is already away keeps its own count.
    reenumScans_ = static_cast<int>(n);
  } else if (cmd == "clear-faults") {
    loaderFaults_.clear();
    enumFailures_ = 0;
    for (auto& d : devs_) {
      d->noReturn = d->ownDriver = d->hubDescriptorsFail = d->deviceDescriptorsFail = false;
      d->failEnumeration = false;
      d->refuseError = 0;
      d->neverComplete = d->reorder = false;
      d->delayMs = 0;
    }
    for (auto& h : hubs_) h->vanishFault = false;
    // Needed for the enumeration fault: devices it held back can arrive in the refresh.
    changed = true;
  } else if (cmd == "fault") {
    if (words.size() < 3) return fail("bad fault");
    const std::string& knob = words[1];
    long value = 0;
    if (knob == "loader") {
      static const std::map<std::string, DWORD> kCodes = {
          {"subst", IOCTL_ZQLOAD_SUBST_DRIVER}, {"restore", IOCTL_ZQLOAD_RESTORE_DRIVER},
          {"cycle", IOCTL_ZQLOAD_CYCLE_PORT}, {"nonuniq", IOCTL_ZQLOAD_SET_NON_UNIQ},
          {"power", IOCTL_ZQLOAD_RESET_POWER}};
      auto code = kCodes.find(words[2]);
      long error = 0, count = -1;
      if (code == kCodes.end() || words.size() < 4 || !number(words[3], &error) || error <= 0 ||
          (words.size() >= 5 && !number(words[4], &count))) {
        return fail("bad loader fault");
      }
      // Without a count the value is -1, and the fault lasts until clear-faults. A second fault
      // for the same request replaces the first.
      loaderFaults_[code->second] = {static_cast<DWORD>(error), static_cast<int>(count)};
    } else if (knob == "enum") {
      if (!number(words[2], &value)) return fail("bad count");
      enumFailures_ = static_cast<int>(value);
    } else if (knob == "hub-vanish") {
      Hub* h = FindHubNamed(words[2]);
      if (!h) return fail("no such hub");
      // Takes effect at the next re-enumeration below the hub, not now.
      h->vanishFault = true;
    } else {
      Dev* d = FindDev(words[2]);
      if (!d) return fail("no such device");
      if (knob == "no-return") d->noReturn = true;
      else if (knob == "own-driver") d->ownDriver = true;
      else if (knob == "enumeration") {
        d->failEnumeration = true;
        // This fault acts on presence, so it needs a refresh; the others are read when their
        // moment comes.
        changed = true;
      }
      else if (knob == "hub-descriptors") d->hubDescriptorsFail = true;
      else if (knob == "device-descriptors") d->deviceDescriptorsFail = true;
      else if (knob == "never-complete") d->neverComplete = true;
      else if (knob == "reorder") d->reorder = true;
      else if (knob == "refuse" || knob == "delay") {
        if (words.size() < 4 || !number(words[3], &value) || value < 0 || value > 600000) {
          return fail("bad value");
        }
        if (knob == "refuse") d->refuseError = static_cast<DWORD>(value);
        else d->delayMs = static_cast<DWORD>(value);
      } else {
        return fail("unknown fault");
      }
    }
  } else if (cmd == "list") {
    *reply = ListLocked() + "OK";
    return true;
  } else {
    return fail("unknown command");
  }
  if (changed) Refresh();
  return result ? ok() : false;
}

DWORD World::Impl::StartControl() {
  // Each line received is handled as in World::ApplyLine, with the deferred registry work done
  // after Apply has released mu_ and before the reply goes out.
  return control_.Start(World::ControlSocketPath(), [this](const std::string& line) {
    std::string reply;
    Apply(line, &reply);
    RunDeferred();
    return reply;
  });
}

void World::Impl::StopControl() { control_.Stop(); }

// ---------------------------------------------------------------------------------------------
// Install.

DWORD World::Impl::Install() {
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    // One world at a time may be installed in the process, as the device names are process-wide.
    // The stored pointer is a strong one, so the world lives at least until Uninstall clears it.
    if (InstalledWorld()) return ERROR_ALREADY_EXISTS;
    InstalledWorld() = shared_from_this();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Set before the refresh, which registers controller and hub names only for an installed
    // world.
    installed_ = true;
    std::u16string loader = kLoaderName;
    if (pal::RegisterDevice(loader, std::make_shared<WorldDriver>(loader)) == ERROR_SUCCESS) {
      registered_.push_back(loader);
    }
    Refresh();
    // Shared objects made before the install are named now.
    for (auto& [d, o] : shared_) {
      pal::RegisterDevice(o->name, std::make_shared<WorldDriver>(o->name));
    }
  }
  RunDeferred();
  // Done last, so the names can be opened by the time callers see these nodes.
  pal::SetDeviceSetup(shared_from_this());
  return ERROR_SUCCESS;
}

// Undoes Install and does nothing for a world that is not the installed one, so it can be called
// twice. Clearing the pointer first makes new opens fail while the names are still being removed.
void World::Impl::Uninstall() {
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    if (InstalledWorld().get() == this) {
      InstalledWorld().reset();
      mine = true;
    }
  }
  if (!mine) return;
  pal::SetDeviceSetup(nullptr);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (const auto& name : registered_) pal::UnregisterDevice(name);
  registered_.clear();
  // These names are not in registered_, so they need their own loop; the objects stay, and a later
  // Install registers them again.
  for (auto& [d, o] : shared_) pal::UnregisterDevice(o->name);
  installed_ = false;
}

// ---------------------------------------------------------------------------------------------
// World.

World::World() : impl_(std::make_shared<Impl>()) {}

World::~World() {
  // The socket goes first, so no command arrives while the world is being taken out. Uninstall is
  // needed here because the installed pointer would otherwise keep the Impl alive after its World.
  impl_->StopControl();
  impl_->Uninstall();
}

std::shared_ptr<World> World::Create() { return std::shared_ptr<World>(new World()); }

const char* World::DefaultWorldText() {
  // The order matters: each line may refer only to controllers and hubs named above it.
  return "# Two host controllers, a hub, one device of each model.\n"
         "hcd 0 ports=4\n"
         "hcd 1 ports=2\n"
         "hub hub1 at=0:2 ports=4\n"
         "device loop1 model=loopback at=0:3 serial=LB000001\n"
         "device disk1 model=storage at=0:2.1 serial=MS000001 blocks=4096\n"
         "device kbd1 model=hid at=1:1 speed=full\n"
         "device combo1 model=composite at=0:2.3 serial=CB000001\n"
         "device dual1 model=twoconfig at=1:2 serial=DC000001\n";
}

std::shared_ptr<World> World::CreateDefault() {
  auto w = Create();
  std::string error;
  w->ApplyText(DefaultWorldText(), &error);
  return w;
}

bool World::ApplyLine(const std::string& line, std::string* reply) {
  bool ok = impl_->Apply(line, reply);
  // Apply has released mu_ by now, so the registry marks can be written before the caller goes on.
  impl_->RunDeferred();
  return ok;
}

// Applies the lines in order and stops at the first that fails, naming its number counted from 1.
// Lines before it stay in force.
bool World::ApplyText(const std::string& text, std::string* error) {
  std::stringstream ss(text);
  std::string line;
  int number = 0;
  while (std::getline(ss, line)) {
    ++number;
    // Lets files with CR LF line ends through, since getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply;
    if (!ApplyLine(line, &reply)) {
      *error = "line " + std::to_string(number) + ": " + reply;
      return false;
    }
  }
  return true;
}

bool World::LoadFile(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream text;
  text << f.rdbuf();
  // Limits the text to 1 MiB, tested before any line is applied, so a file refused for size
  // changes nothing.
  if (text.str().size() > (1u << 20)) {
    *error = "world file too large";
    return false;
  }
  return ApplyText(text.str(), error);
}

DWORD World::Install() { return impl_->Install(); }
void World::Uninstall() {
  impl_->StopControl();
  impl_->Uninstall();
}
DWORD World::StartControl() { return impl_->StartControl(); }
void World::StopControl() { impl_->StopControl(); }

std::u16string World::InstanceIdOf(const std::string& device) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  Dev* d = impl_->FindDev(device);
  // An unknown name gives an empty string. For a device without a serial the id reflects where it
  // is plugged now, so it should be read again after a move.
  return d ? impl_->DevInstanceId(d) : std::u16string();
}

std::u16string World::SharedPathOf(const std::string& device, int interfaceNumber) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return {};
  // A negative number means the device as a whole, otherwise one interface of it. The path is
  // worked out from the id and does not show that the node is bound or present.
  std::u16string id = interfaceNumber < 0 ? impl_->DevInstanceId(d)
                                          : impl_->InterfaceInstanceId(d, interfaceNumber);
  return InterfacePath(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
}

bool World::IsPresent(const std::string& device) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return false;
  // Tells whether the last refresh gave the device a node; it does not refresh by itself, so a
  // device due back stays absent until the next scan.
  auto it = impl_->byId_.find(PalCaseFold(impl_->DevInstanceId(d)));
  return it != impl_->byId_.end() && impl_->nodes_[it->second].present;
}

bool World::IsBoundToSharing(const std::string& device, int interfaceNumber) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return false;
  // Reports the driver in force, so a substitute request shows here only once the device has
  // arrived again.
  return impl_->Bound(interfaceNumber < 0 ? impl_->DevInstanceId(d)
                                          : impl_->InterfaceInstanceId(d, interfaceNumber));
}

std::shared_ptr<UsbDeviceModel> World::Model(const std::string& device) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  Dev* d = impl_->FindDev(device);
  // The model is shared with the world, so a test can watch it or set its faults while requests
  // run.
  return d ? d->model : nullptr;
}

std::vector<LoaderCall> World::LoaderCalls() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  return impl_->loaderCalls_;
}

bool World::NonUniqDevices(Bytes* bytes) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  *bytes = impl_->nonUniq_;
  // Tells a list that was never set from one that was set empty; bytes is filled in both cases.
  return impl_->hasNonUniq_;
}

unsigned long long World::Scans() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  return impl_->scans_;
}

// The result shares ownership of the Impl, so it stays usable after the World object itself is
// gone.
std::shared_ptr<pal::IDeviceSetup> World::DeviceSetup() { return impl_; }

std::string World::List() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
  return impl_->ListLocked();
}

}  // namespace usbsim
