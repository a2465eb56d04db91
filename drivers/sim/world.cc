// The simulated world's topology (host controllers, hubs, devices and the nodes made of
// them), its installation in the process and the World facade. The device setup backend is
// in world_setup.cc, the stand-in drivers in world_drivers.cc, the world language in
// world_file.cc.
#include "pal/setupapi_node_table.h"
#include "drivers/sim/world.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "pal/devio.h"
#include "pal/event_consumer.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world_impl.h"

namespace usbsim {

namespace {

// Allocated once and not destroyed, so a thread still running while the process exits can ask for
// the world without touching a dead object.
std::shared_ptr<World::Impl>& InstalledWorld() {
  static auto* w = new std::shared_ptr<World::Impl>();
  return *w;
}
std::mutex& InstalledMutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Read in the Impl constructor alone, so a change affects worlds created afterwards, not those
// that already exist.
std::atomic<bool> g_noPumpForTesting{false};

}  // namespace

// Returns a shared reference taken under the lock: the caller's world stays alive even if it is
// uninstalled a moment later.
std::shared_ptr<World::Impl> CurrentWorld() {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  return InstalledWorld();
}

// One world per process. A second install is refused, also when it is the same world again.
DWORD InstallWorld(const std::shared_ptr<World::Impl>& world) {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  if (InstalledWorld()) return ERROR_ALREADY_EXISTS;
  InstalledWorld() = world;
  return ERROR_SUCCESS;
}

// Compares before clearing, so a world that lost the race or was not installed cannot throw out
// another one; the result tells the caller whether there is anything to undo.
bool UninstallWorld(const World::Impl* world) {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  if (InstalledWorld().get() != world) return false;
  InstalledWorld().reset();
  return true;
}


// ---------------------------------------------------------------------------------------------
// Topology and enumeration.

World::Impl::Impl() {
  // Without the pump thread, queued notes stay in notes_ and PumpLoop moves no delayed
  // completions.
  if (!g_noPumpForTesting.load(std::memory_order_relaxed)) {
    pump_ = std::thread([this] { PumpLoop(); });
  }
  // The tree's root.
  Node& root = Touch(u"HTREE\\ROOT\\0", Kind::kRoot, 0);
  // The root is marked present by hand instead of through Arrive: it has no interface to announce
  // and no driver to bind.
  root.present = true;
  root.props.present = true;
}

World::Impl::~Impl() {
  StopControl();
  {
    // The flag is set under the pump's mutex; otherwise the pump could test it, miss the change
    // and then sleep through the notification.
    pal::MutexLock lock(&pumpMu_);
    stopPump_ = true;
  }
  pumpCv_.notify_all();
  if (pump_.joinable()) {
    // A thread cannot join itself, which would happen if the last reference were dropped on the
    // pump thread.
    if (pump_.get_id() == std::this_thread::get_id()) pump_.detach();
    else pump_.join();
  }
}

// Finds the node or adds it, and marks it as seen in the running scan; Refresh removes present
// nodes that were not. Presence is not changed here, so callers check it and call Arrive for a
// node that is new or has come back.
Node& World::Impl::Touch(const std::u16string& id, Kind kind, DEVINST parent) {
  Node& n = pal::node_table::FindOrAdd(&nodes_, &order_, &byId_, &nextDevInst_, id);
  n.kind = kind;
  n.props.parent = parent;
  n.seen = true;
  return n;
}

std::u16string World::Impl::DevInstanceId(Dev* d) {
  // Without a serial the id names the place: the hub (or root hub) and the port.
  std::u16string parent = u"none";
  // A hub without a parent is a root hub and is named by its controller: port 3 on controller 0
  // hashes "ROOT0" and adds port 3.
  if (d->hub) {
    parent = d->hub->parent ? U16(d->hub->name) : U16("ROOT" + std::to_string(d->hub->hcd));
  }
  return drivers::UsbDeviceInstanceId(d->model->DeviceDescriptor(), d->model->serial(),
                                      Fnv(parent), d->port);
}

std::u16string World::Impl::InterfaceInstanceId(Dev* d, int iface) {
  return drivers::UsbInterfaceInstanceId(d->model->DeviceDescriptor(), iface, DevInstanceId(d));
}

// Keys are case-folded because instance ids compare without regard to case. An id with no entry
// counts as unbound, and the lookup adds none.
bool World::Impl::Bound(const std::u16string& id) {
  auto it = bindings_.find(PalCaseFold(id));
  return it != bindings_.end() && it->second.bound;
}

// Rebuilt on every scan from the binding and the model. It must run after Arrive, which decides
// whether the node is bound and so which service, description and interface are shown.
void World::Impl::FillDeviceNode(Node& n, Dev* d) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  bool bound = Bound(n.instanceId);
  DeviceNodeProperties& p = n.props;
  std::string kind = d->model->Kind();
  const bool composite = d->model->IsComposite();
  drivers::UsbClassTriple first;
  bool hasFirst = false;
  // The identity of a composite device lies in its interfaces, so no first-interface class is
  // passed for it.
  if (!composite) {
    auto ifs = d->model->Interfaces();
    if (!ifs.empty()) {
      first = {ifs[0].cls, ifs[0].subClass, ifs[0].protocol};
      hasFirst = true;
    }
  }
  drivers::FillUsbDeviceIds(dd, composite, hasFirst ? &first : nullptr, &p);
  static const std::map<std::string, std::pair<const char16_t*, const char16_t*>> kOwn = {
      {"loopback", {u"WinUSB", u"WinUsb Device"}},
      {"storage", {u"USBSTOR", u"USB Mass Storage Device"}},
      {"hid", {u"HidUsb", u"USB Input Device"}},
      {"composite", {u"usbccgp", u"USB Composite Device"}},
      {"twoconfig", {u"WinUSB", u"WinUsb Device"}},
      {"audio", {u"usbaudio", u"USB Audio Device"}}};
  auto own = kOwn.find(kind);
  // Precedence: the sharing service when bound, then a service named for the device, then the
  // table entry for the model kind, then WinUSB.
  p.service = bound ? kSharingService : (own != kOwn.end() ? own->second.first : u"WinUSB");
  if (!bound && !d->service.empty()) p.service = d->service;
  p.description = bound ? drivers::kSharedDeviceDescription
                        : (own != kOwn.end() ? own->second.second : u"USB Device");
  p.friendlyName.clear();
  p.hasAddress = true;
  p.address = static_cast<DWORD>(d->port);
  p.hasBusType = true;
  p.busType = n.hcd && n.hcd->isVirtual ? pal::GUID_BUS_TYPE_ZQVIRTUAL : pal::GUID_BUS_TYPE_USB;
  p.locationInfo = drivers::UsbLocationInfo(d->port, d->hub ? d->hub->ordinal : 0);
  // Depart announces removal with this list, so it has to reflect the current binding while the
  // node is present.
  n.interfaces = {drivers::UsbNodeInterface(n.instanceId, bound)};
}

// Like FillDeviceNode, for one function of a composite device. It has no port of its own, so
// address and location are cleared, and class 3 (HID) chooses the input driver.
void World::Impl::FillInterfaceNode(Node& n, Dev* d, int iface,
                                    const UsbDeviceModel::InterfaceInfo& info) {
  const USB_DEVICE_DESCRIPTOR& dd = d->model->DeviceDescriptor();
  bool bound = Bound(n.instanceId);
  DeviceNodeProperties& p = n.props;
  drivers::FillUsbInterfaceIds(dd, iface, {info.cls, info.subClass, info.protocol}, &p);
  bool hid = info.cls == 3;
  p.service = bound ? kSharingService : (hid ? u"HidUsb" : u"WinUSB");
  p.description = bound ? drivers::kSharedDeviceDescription
                        : (hid ? u"USB Input Device" : u"WinUsb Device");
  p.friendlyName.clear();
  p.hasAddress = false;
  p.address = 0;
  p.hasBusType = true;
  p.busType = n.hcd && n.hcd->isVirtual ? pal::GUID_BUS_TYPE_ZQVIRTUAL : pal::GUID_BUS_TYPE_USB;
  p.locationInfo.clear();
  n.interfaces = {drivers::UsbNodeInterface(n.instanceId, bound)};
}

// Walks the tree port by port, hubs before devices, and goes down into each hub found. A hub that
// is skipped takes everything below it along: those nodes are not touched and depart at the end of
// the scan.
void World::Impl::VisitHub(Hub* hub, DEVINST parent, Hcd* hcd) {
  for (int port = 1; port <= hub->ports; ++port) {
    for (auto& h : hubs_) {
      if (h->parent != hub || h->port != port) continue;
      if (!ItemPresent(h->awayScans, h->poweredOff) || h->vanished) continue;
      const USB_DEVICE_DESCRIPTOR& dd = h->model->DeviceDescriptor();
      // The empty serial makes the id depend on the parent hub and port, so a hub moved to another
      // port becomes a different node.
      std::u16string id = drivers::UsbDeviceInstanceId(dd, "", Fnv(U16(hub->name)), port);
      Node& n = Touch(id, Kind::kHub, parent);
      n.hub = h.get();
      n.hcd = hcd;
      DeviceNodeProperties& p = n.props;
      const std::string vp = drivers::UsbVidPid(dd);
      p.hardwareIds = {U16(vp + "&REV_" + Hex(dd.bcdDevice, 4)), U16(vp)};
      p.compatibleIds = {u"USB\\Class_09&SubClass_00&Prot_01", u"USB\\Class_09&SubClass_00",
                         u"USB\\Class_09"};
      p.service = u"USBHUB3";
      p.description = u"Generic USB Hub";
      p.hasAddress = true;
      p.address = static_cast<DWORD>(port);
      p.hasBusType = true;
      p.busType = pal::GUID_BUS_TYPE_USB;
      p.locationInfo = drivers::UsbLocationInfo(port, hub->ordinal);
      n.interfaces = {{pal::GUID_DEVINTERFACE_USB_HUB,
                       InterfacePath(id, pal::GUID_DEVINTERFACE_USB_HUB)}};
      if (!n.present) Arrive(n);
      VisitHub(h.get(), n.devInst, hcd);
    }
    for (auto& d : devs_) {
      if (d->hub != hub || d->port != port) continue;
      if (!ItemPresent(d->awayScans, d->poweredOff) || d->lost || d->failEnumeration) continue;
      std::u16string id = DevInstanceId(d.get());
      Node& n = Touch(id, Kind::kDevice, parent);
      n.dev = d.get();
      n.hcd = hcd;
      // Arrival comes before the properties because it applies the pending binding they are built
      // from.
      if (!n.present) Arrive(n);
      FillDeviceNode(n, d.get());
      // An unbound composite device gets one child node per interface. Once the device is bound as
      // a whole, the children are no longer touched, so the same scan removes them.
      if (d->model->IsComposite() && !Bound(id)) {
        // Taken as a value before more nodes are added below, so the children's parent does not
        // depend on the reference `n`.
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

void World::Impl::Arrive(Node& n) {
  n.present = true;
  drivers::MarkNodePresent(n.devInst, n.kind == Kind::kHcd, &n.props);
  if (n.kind == Kind::kDevice || n.kind == Kind::kInterface) {
    // Re-enumeration installs whatever driver was asked for last.
    Binding& b = bindings_[PalCaseFold(n.instanceId)];
    bool wasBound = b.bound;
    // A requested binding takes effect here and not when it is asked for, so the device has to
    // leave and come back. A device with its own driver stays unbound whatever was requested.
    b.bound = b.pending && !(n.dev && n.dev->ownDriver);
    // Queued on a real change alone. RunDeferred writes it to the registry later, once the world
    // lock is free.
    if (b.bound != wasBound) regOps_.push_back(RegOp{n.instanceId, b.bound});
    // The reset and the new address belong to the device node. Interface nodes share its model,
    // and resetting again for each of them would repeat the work.
    if (n.kind == Kind::kDevice && n.dev) {
      n.dev->model->Reset();
      Hcd* hcd = n.hcd;
      if (hcd) {
        n.dev->address = hcd->nextAddress;
        // Addresses run from 1 to 127 and wrap around: 126 is followed by 127, and 127 by 127 %
        // 127 + 1 = 1. Zero, the address of an unconfigured device, is not handed out.
        hcd->nextAddress = static_cast<BYTE>(hcd->nextAddress % 127 + 1);
      }
    }
    if (b.bound) {
      // Each arrival makes a fresh object with a new tag, so queues from before the unplug do not
      // carry over.
      auto o = std::make_shared<SharedObject>();
      o->dev = n.dev;
      o->iface = n.iface;
      o->tag = nextTag_++;
      o->name = pal::DeviceNameFromPath(
          InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
      shared_[n.devInst] = o;
      // Before the world is installed the object is kept without a device name; Install registers
      // it then.
      if (installed_) pal::RegisterDevice(o->name, MakeWorldDriver(o->name));
    }
  }
  if (n.kind == Kind::kHub && n.hub) {
    Hcd* hcd = n.hcd;
    if (hcd) {
      // Hubs draw from the same address counter as the devices on their controller.
      n.hub->address = hcd->nextAddress;
      hcd->nextAddress = static_cast<BYTE>(hcd->nextAddress % 127 + 1);
    }
  }
}

// Undoes Arrive: announces the loss of each interface, then retires the sharing object. Requests
// still waiting are completed with an error instead of being dropped, so that a client waiting for
// them gets an answer.
void World::Impl::Depart(Node& n) {
  n.present = false;
  drivers::MarkNodeAbsent(&n.props);
  for (const auto& [cls, path] : n.interfaces) QueueNote(pal::DBT_DEVICEREMOVECOMPLETE, cls, path);
  auto it = shared_.find(n.devInst);
  if (it != shared_.end()) {
    // This reference keeps the object alive after it leaves the map, for the queue work below.
    std::shared_ptr<SharedObject> o = it->second;
    shared_.erase(it);
    // The name goes first, so no new open finds the object while its requests are being ended.
    if (installed_) pal::UnregisterDevice(o->name);
    o->gone = true;
    // Surprise removal: whatever was pending completes with "device gone".
    while (!o->pending.empty()) {
      PendingUrb c = std::move(o->pending.front());
      o->pending.pop_front();
      c.CompleteWithStatus(ZQ_STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
      // Just the head is returned; the data piece of a split transfer is left out, as no transfer
      // took place.
      o->completed.push_back(drivers::UsbCompletedRecord{std::move(c.head), {}});
    }
    while (!o->isoch.empty()) {
      Bytes c = std::move(o->isoch.front().container);
      o->isoch.pop_front();
      CompleteUrbWithStatus(&c, ZQ_STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
      o->completed.push_back(drivers::UsbCompletedRecord{std::move(c), {}});
    }
    // Signalled once after both queues are emptied, and not at all when there is nothing to
    // collect.
    if (o->event && !o->completed.empty()) SetEvent(o->event);
  }
}

// Rebuilds the tree by mark and sweep: it touches whatever is plugged in and powered, departs the
// present nodes left unseen, announces the arrivals, then brings the device names in line. Running
// it again without a change adds no arrivals.
void World::Impl::Refresh() {
  const ScanStart start = BeginScan();
  Node& root = Touch(u"HTREE\\ROOT\\0", Kind::kRoot, 0);
  root.props.parent = 0;
  DEVINST rootInst = root.devInst;
  for (auto& hcd : hcds_) {
    std::u16string pci = U16("PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A" +
                             std::to_string(hcd->index));
    // The node is touched even for a disabled controller, so that it exists in the list; presence
    // is decided below.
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
      // Skipping the rest leaves the root hub and its whole tree unseen, so they depart together
      // with the controller.
      continue;
    }
    if (!hn.present) Arrive(hn);
    DEVINST hcdInst = hn.devInst;
    Hub* rootHub = hcd->root.get();
    // A vanished root hub leaves its controller present but takes the tree below along.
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
    VisitHub(rootHub, rn.devInst, hcd.get());
  }
  // The sweep waits until all controllers are visited: a device with a serial that moved to
  // another controller keeps its id, is seen there and must not be taken for gone. Removal notes
  // are queued ahead of the arrival notes below.
  for (auto& [d, n] : nodes_) {
    if (!n.seen && n.present) Depart(n);
  }
  // Arrival notes for the nodes (and interfaces) that came.
  AnnounceScan(start, false, [this](DWORD event, const GUID& cls, const std::u16string& path) {
    QueueNote(event, cls, path);
  });
  // Hub and host-controller names in the device namespace follow presence.
  if (installed_) {
    for (auto& hcd : hcds_) {
      std::u16string alias = U16("HCD" + std::to_string(hcd->index));
      // The alias is registered once per controller and stays while the controller is disabled; a
      // failed registration is not recorded, so the next scan tries again.
      if (std::find(registered_.begin(), registered_.end(), alias) == registered_.end() &&
          pal::RegisterDevice(alias, MakeWorldDriver(alias)) == ERROR_SUCCESS) {
        registered_.push_back(alias);
      }
    }
    for (auto& [d, n] : nodes_) {
      if (n.kind != Kind::kHcd && n.kind != Kind::kRootHub && n.kind != Kind::kHub) continue;
      for (const auto& [cls, path] : n.interfaces) {
        std::u16string name = pal::DeviceNameFromPath(path);
        // registered_ is the record of names held, so repeated scans neither register a name twice
        // nor release one that is not held. Names of shared objects are handled in Arrive and
        // Depart instead.
        bool registered = std::find(registered_.begin(), registered_.end(), name) != registered_.end();
        if (n.present && !registered) {
          pal::RegisterDevice(name, MakeWorldDriver(name));
          registered_.push_back(name);
        } else if (!n.present && registered) {
          pal::UnregisterDevice(name);
          registered_.erase(std::find(registered_.begin(), registered_.end(), name));
        }
      }
    }
  }
}

// Takes the queued registry writes under the lock and performs them after letting it go. Call it
// without holding mu_: the mutex is recursive, so an outer hold would still cover the writes.
void World::Impl::RunDeferred() {
  std::vector<RegOp> ops;
  {
    pal::RecursiveMutexLock lock(&mu_);
    ops.swap(regOps_);
  }
  for (const RegOp& op : ops) drivers::WriteSubstitutedMark(op.instanceId, op.set);
}

// Takes the pump's mutex while the caller may hold mu_. The order is therefore mu_ before pumpMu_,
// and PumpLoop lets pumpMu_ go before it takes mu_; reversing that could deadlock.
void World::Impl::QueueNote(DWORD event, const GUID& cls, const std::u16string& path) {
  {
    pal::MutexLock lock(&pumpMu_);
    notes_.push_back(Note{event, cls, path});
  }
  pumpCv_.notify_all();
}

void World::Impl::PumpLoop() {
  for (;;) {
    std::deque<Note> notes;
    {
      pal::MutexLock lock(&pumpMu_);
      auto ready = [&]() REQUIRES(pumpMu_) {
        return stopPump_ || !notes_.empty() ||
               (hasDue_ && std::chrono::steady_clock::now() >= nextDue_);
      };
      // The condition is tested again after each wake-up, since a wait can end without cause or at
      // a time that has since changed.
      while (!ready()) {
        if (hasDue_) lock.WaitUntil(pumpCv_, nextDue_);
        else lock.Wait(pumpCv_);
      }
      // Stopping wins over work left in the queue; notes not yet taken are dropped.
      if (stopPump_) return;
      notes.swap(notes_);
      // Cleared before the queues are examined. Whatever is still waiting sets the next due time
      // again below; left set, a past time would keep the loop spinning.
      hasDue_ = false;
    }
    // Delayed completions whose time has come, announced once mu_ is let go: the event's
    // consumer may collect and answer them on this thread, as the real bus's would.
    std::vector<std::shared_ptr<pal::EventObject>> offers;
    {
      pal::RecursiveMutexLock lock(&mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto& [d, o] : shared_) {
        bool moved = false;
        // Just the front is tested, so the queue is expected to be in order of due time.
        while (!o->delayed.empty() && o->delayed.front().due <= now) {
          if (o->dev && o->dev->reorder) {
            // Putting each record in front reverses them: A and B falling due together are
            // collected as B, then A.
            o->completed.push_front(std::move(o->delayed.front().record));
          } else {
            o->completed.push_back(std::move(o->delayed.front().record));
          }
          o->delayed.pop_front();
          moved = true;
        }
        if (moved && o->event) {
          if (o->eventObject) {
            offers.push_back(o->eventObject);
          } else {
            SetEvent(o->event);
          }
        }
        if (!o->delayed.empty()) ScheduleDue(o->delayed.front().due);
        RunDueIsochronous(o);
      }
    }
    // Both mutexes are free from here on, so completions and notification callbacks can call back
    // into the world from this thread.
    for (const auto& event : offers) pal::OfferOrSetEvent(event);
    for (const Note& note : notes) callbacks_.Deliver(note.event, note.cls, note.path);
  }
}

// ---------------------------------------------------------------------------------------------
// Install.

DWORD World::Impl::Install() {
  // The process-wide place is claimed first: if another world holds it, this one returns with
  // nothing changed.
  if (DWORD e = InstallWorld(shared_from_this()); e != ERROR_SUCCESS) return e;
  {
    pal::RecursiveMutexLock lock(&mu_);
    // Set before Refresh, which registers hub and controller names for an installed world alone.
    installed_ = true;
    std::u16string loader = kLoaderName;
    if (pal::RegisterDevice(loader, MakeWorldDriver(loader)) == ERROR_SUCCESS) {
      registered_.push_back(loader);
    }
    Refresh();
    // Shared objects made before the install are named now.
    for (auto& [d, o] : shared_) {
      pal::RegisterDevice(o->name, MakeWorldDriver(o->name));
    }
  }
  // Runs after the block has released mu_, because the scan may have queued registry changes.
  RunDeferred();
  // Published last, so whoever obtains the setup interface finds the nodes and names already in
  // place.
  pal::SetDeviceSetup(shared_from_this());
  return ERROR_SUCCESS;
}

void World::Impl::Uninstall() {
  // Makes a second call a no-op, as when the World destructor follows an explicit Uninstall.
  if (!UninstallWorld(this)) return;
  pal::SetDeviceSetup(nullptr);
  pal::RecursiveMutexLock lock(&mu_);
  for (const auto& name : registered_) pal::UnregisterDevice(name);
  registered_.clear();
  // The names go but the shared objects stay in the map, which lets a later Install name them
  // again.
  for (auto& [d, o] : shared_) pal::UnregisterDevice(o->name);
  installed_ = false;
}

// ---------------------------------------------------------------------------------------------
// World.

World::World() : impl_(std::make_shared<Impl>()) {}

// The installed slot and the device setup registration hold references to impl_, so dropping the
// World's own would not end it; Uninstall releases those two. Control stops first, so no command
// arrives during the teardown.
World::~World() {
  impl_->StopControl();
  impl_->Uninstall();
}

void World::SetNoPumpForTesting(bool on) {
  g_noPumpForTesting.store(on, std::memory_order_relaxed);
}

std::shared_ptr<World> World::Create() { return std::shared_ptr<World>(new World()); }

const char* World::DefaultWorldText() {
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
  // Runs for a refused line too, so changes queued before the refusal are still written. By now
  // Apply has returned and the lock is free.
  impl_->RunDeferred();
  return ok;
}

bool World::ApplyText(const std::string& text, std::string* error) {
  std::stringstream ss(text);
  std::string line;
  int number = 0;
  while (std::getline(ss, line)) {
    ++number;
    // getline leaves the carriage return of a CRLF line ending in place, where it would become
    // part of the last word.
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
  // The limit is 1 MiB: exactly 1048576 bytes still pass. Nothing has been applied when it is
  // exceeded.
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

// The id is computed from the device's description and place, not looked up among the nodes, so it
// is available for an unplugged device too; an unknown name gives an empty string.
std::u16string World::InstanceIdOf(const std::string& device) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  Dev* d = impl_->FindDev(device);
  return d ? impl_->DevInstanceId(d) : std::u16string();
}

std::u16string World::SharedPathOf(const std::string& device, int interfaceNumber) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return {};
  // A negative interface number means the device as a whole, here and in the other methods that
  // take one. The path is built whether or not the device is bound at the moment.
  std::u16string id = interfaceNumber < 0 ? impl_->DevInstanceId(d)
                                          : impl_->InterfaceInstanceId(d, interfaceNumber);
  return InterfacePath(id, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
}

namespace {
// The sharing-driver object of a device or interface (world lock held), or null.
std::shared_ptr<SharedObject> SharedObjectOf(World::Impl* w, const std::string& device,
                                             int interfaceNumber) REQUIRES(w->mu_) {
  Dev* d = w->FindDev(device);
  if (!d) return nullptr;
  const std::u16string id = interfaceNumber < 0 ? w->DevInstanceId(d)
                                                : w->InterfaceInstanceId(d, interfaceNumber);
  // Goes from name to instance id, to node, to object; a device that is not bound has a node but
  // no object and gives null.
  auto node = w->byId_.find(PalCaseFold(id));
  if (node == w->byId_.end()) return nullptr;
  auto it = w->shared_.find(node->second);
  return it == w->shared_.end() ? nullptr : it->second;
}
}  // namespace

bool World::DataBufferStats(const std::string& device, int interfaceNumber, size_t* pooled,
                            size_t* misses) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  const std::shared_ptr<SharedObject> o = SharedObjectOf(impl_.get(), device, interfaceNumber);
  // On false, both outputs are left untouched.
  if (!o) return false;
  *pooled = o->buffers.buffers();
  *misses = o->buffers.misses();
  return true;
}

std::vector<DWORD> World::HandedOver(const std::string& device, int interfaceNumber) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  const std::shared_ptr<SharedObject> o = SharedObjectOf(impl_.get(), device, interfaceNumber);
  return o ? std::vector<DWORD>(o->handedOver.begin(), o->handedOver.end()) : std::vector<DWORD>();
}

bool World::WithUrbOperations(const std::string& device, int interfaceNumber,
                              const std::function<void(const drivers::UsbUrbOperations&)>& f) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  const std::shared_ptr<SharedObject> o = SharedObjectOf(impl_.get(), device, interfaceNumber);
  // `f` runs with the world lock held, and the table refers to the local context, so it must not
  // be kept after `f` returns.
  if (!o || o->gone) return false;
  const UrbContext ctx = impl_->ContextOf(o);
  f(UrbOperations(ctx));
  return true;
}

bool World::IsPresent(const std::string& device) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return false;
  // A device that was declared but has not been seen in a scan has no node and counts as absent.
  auto it = impl_->byId_.find(PalCaseFold(impl_->DevInstanceId(d)));
  return it != impl_->byId_.end() && impl_->nodes_[it->second].present;
}

bool World::IsBoundToSharing(const std::string& device, int interfaceNumber) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  Dev* d = impl_->FindDev(device);
  if (!d) return false;
  // Reads the binding in force; one that is requested but waits for the next arrival does not
  // count yet.
  return impl_->Bound(interfaceNumber < 0 ? impl_->DevInstanceId(d)
                                          : impl_->InterfaceInstanceId(d, interfaceNumber));
}

std::shared_ptr<UsbDeviceModel> World::Model(const std::string& device) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  Dev* d = impl_->FindDev(device);
  // The shared pointer keeps the model alive after the lock is released, but calls made through it
  // are not covered by that lock.
  return d ? d->model : nullptr;
}

std::vector<LoaderCall> World::LoaderCalls() {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  return impl_->loaderCalls_;
}

// The bytes are copied out in either case; the result tells whether a value was set, which sets an
// empty value apart from none.
bool World::NonUniqDevices(Bytes* bytes) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  *bytes = impl_->nonUniq_;
  return impl_->hasNonUniq_;
}

unsigned long long World::Scans() {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  return impl_->scans_;
}

// The world itself implements the setup interface, so the returned pointer shares ownership and
// can outlive the World facade.
std::shared_ptr<pal::IDeviceSetup> World::DeviceSetup() { return impl_; }

void World::UseVirtualFrameClock() {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  // A repeated call must not take the clock's value again, or frames already counted by
  // AdvanceFrames would be lost.
  if (impl_->virtualFrames_) return;
  // Continue from the monotonic clock's frame, so what is already scheduled keeps its place.
  impl_->virtualFrame_ = GetTickCount64();
  impl_->virtualFrames_ = true;
}

void World::AdvanceFrames(unsigned long long frames) {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  // With the real clock running there is nothing to advance, and the call does nothing.
  if (!impl_->virtualFrames_) return;
  impl_->virtualFrame_ += frames;
  // Transfers that fall due run on the caller's thread before this returns: from frame 1000,
  // advancing by 10 serves what is due up to 1010 without waiting for the pump.
  for (auto& [node, o] : impl_->shared_) impl_->RunDueIsochronous(o);
}

unsigned long long World::CurrentFrame() {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  return impl_->CurrentFrame();
}

std::string World::List() {
  pal::RecursiveMutexLock lock(&impl_->mu_);
  return impl_->ListLocked();
}

}  // namespace usbsim

