// The system backend's view of the device tree: USB devices as udev and sysfs show them, made
// into the nodes, ids and interfaces that the plug manager reads (pal/setupapi.h).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "pal/setupapi_node_table.h"
#include "pal/registry.h"
#include "pal/text.h"
#include "drivers/host/host_impl.h"

namespace usbhost {

using drivers::Hex;

namespace {

std::string Attr(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  std::string s = v ? v : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

long Number(const std::string& text, int base, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, base);
  return end && *end == '\0' ? v : fallback;
}

// sysfs gives the speed in Mbit/s ("1.5", "12", "480", "5000", ...).
int SpeedMbps(const std::string& text) {
  if (text == "1.5") return 1;
  return static_cast<int>(Number(text, 10, 0));
}

// A serial number usable in an instance id: printable, no separator of the id.
bool UsableSerial(const std::string& s) {
  if (s.empty() || s.size() > 126) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '&' || c == '#' || c == ',') return false;
  }
  return true;
}

}  // namespace

std::u16string U16(const std::string& s) { return PalUtf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

bool ParseDescriptors(const Bytes& blob, USB_DEVICE_DESCRIPTOR* dd, std::string* why) {
  if (blob.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
    *why = "short device descriptor (" + std::to_string(blob.size()) + " bytes)";
    return false;
  }
  std::memcpy(dd, blob.data(), sizeof *dd);
  if (dd->bLength != sizeof *dd || dd->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
    *why = "bad device descriptor (length " + std::to_string(dd->bLength) + ", type " +
           std::to_string(dd->bDescriptorType) + ")";
    return false;
  }
  size_t pos = sizeof *dd;
  int configs = 0;
  while (pos < blob.size()) {
    if (blob.size() - pos < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      *why = "short configuration descriptor";
      return false;
    }
    uint16_t total = static_cast<uint16_t>(blob[pos + 2] | blob[pos + 3] << 8);
    if (blob[pos + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || blob[pos] < 9 || total < 9 ||
        total > blob.size() - pos) {
      *why = "bad configuration descriptor " + std::to_string(configs);
      return false;
    }
    pos += total;
    ++configs;
  }
  return true;
}

bool SysDevice::Configuration(int index, Bytes* out) const {
  size_t pos = sizeof(USB_DEVICE_DESCRIPTOR);
  for (int i = 0; pos + 4 <= descriptors.size(); ++i) {
    size_t total = descriptors[pos + 2] | descriptors[pos + 3] << 8;
    if (total < 9 || total > descriptors.size() - pos) return false;
    if (i == index) {
      out->assign(descriptors.begin() + pos, descriptors.begin() + pos + total);
      return true;
    }
    pos += total;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reading udev.

void HostBackend::Impl::ReadDevices(std::map<std::string, SysDevice>* out) {
  out->clear();
  udev_enumerate* e = udev_enumerate_new(udev_);
  if (!e) return;
  udev_enumerate_add_match_subsystem(e, "usb");
  udev_enumerate_scan_devices(e);
  std::vector<std::pair<std::string, SysInterface>> interfaces;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    if (!d) continue;
    const char* type = udev_device_get_devtype(d);
    std::string syspath = udev_device_get_syspath(d);
    if (type && std::strcmp(type, "usb_interface") == 0) {
      udev_device* parent = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
      // Alternate settings other than 0 do not make interfaces of their own.
      if (parent && Number(Attr(d, "bAlternateSetting"), 10, 0) == 0) {
        SysInterface i;
        i.number = static_cast<BYTE>(Number(Attr(d, "bInterfaceNumber"), 16, 0));
        i.cls = static_cast<BYTE>(Number(Attr(d, "bInterfaceClass"), 16, 0));
        i.subClass = static_cast<BYTE>(Number(Attr(d, "bInterfaceSubClass"), 16, 0));
        i.protocol = static_cast<BYTE>(Number(Attr(d, "bInterfaceProtocol"), 16, 0));
        const char* driver = udev_device_get_driver(d);
        i.driver = driver ? driver : "";
        interfaces.push_back({udev_device_get_syspath(parent), i});
      }
    } else if (type && std::strcmp(type, "usb_device") == 0) {
      SysDevice s;
      s.syspath = syspath;
      s.sysname = udev_device_get_sysname(d);
      const char* node = udev_device_get_devnode(d);
      s.devnode = node ? node : "";
      s.busnum = static_cast<int>(Number(Attr(d, "busnum"), 10, 0));
      s.devnum = static_cast<int>(Number(Attr(d, "devnum"), 10, 0));
      s.rootHub = s.sysname.rfind("usb", 0) == 0;
      if (!s.rootHub) {
        size_t cut = s.sysname.find_last_of("-.");
        s.port = cut == std::string::npos
                     ? 0
                     : static_cast<int>(Number(s.sysname.substr(cut + 1), 10, 0));
        udev_device* parent = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
        if (parent) s.parent = udev_device_get_syspath(parent);
      } else if (udev_device* hc = udev_device_get_parent(d)) {
        s.hcParent = udev_device_get_syspath(hc);
        const char* driver = udev_device_get_driver(hc);
        s.hcDriver = driver ? driver : "";
      }
      s.speedMbps = SpeedMbps(Attr(d, "speed"));
      s.maxchild = static_cast<int>(Number(Attr(d, "maxchild"), 10, 0));
      s.configValue = static_cast<int>(Number(Attr(d, "bConfigurationValue"), 10, 0));
      s.manufacturer = Attr(d, "manufacturer");
      s.product = Attr(d, "product");
      s.serial = Attr(d, "serial");
      // The descriptors attribute is binary: read it whole from the file (the udev value
      // stops at the first NUL).
      std::string file = syspath + "/descriptors";
      if (FILE* f = std::fopen(file.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && s.descriptors.size() < (1u << 20)) {
          s.descriptors.insert(s.descriptors.end(), buf, buf + n);
        }
        std::fclose(f);
      }
      s.valid = ParseDescriptors(s.descriptors, &s.dd, &s.invalidWhy);
      (*out)[syspath] = std::move(s);
    }
    udev_device_unref(d);
  }
  udev_enumerate_unref(e);
  for (auto& [parent, i] : interfaces) {
    auto it = out->find(parent);
    if (it != out->end()) it->second.interfaces.push_back(i);
  }
  for (auto& [path, s] : *out) {
    std::sort(s.interfaces.begin(), s.interfaces.end(),
              [](const SysInterface& a, const SysInterface& b) { return a.number < b.number; });
  }
}

// ---------------------------------------------------------------------------------------------
// Nodes.

Node& HostBackend::Impl::Touch(const std::u16string& id, Kind kind, DEVINST parent) {
  Node& n = pal::node_table::FindOrAdd(&nodes_, &order_, &byId_, &nextDevInst_, id);
  n.kind = kind;
  n.props.parent = parent;
  n.seen = true;
  return n;
}

std::u16string HostBackend::Impl::DeviceInstanceId(const SysDevice& d) {
  // Without a usable serial the id names the place: the parent hub and the port.
  return drivers::UsbDeviceInstanceId(d.dd, !d.IsHub() && UsableSerial(d.serial) ? d.serial : "",
                                      drivers::Fnv(d.parent), d.port);
}

std::u16string HostBackend::Impl::InterfaceInstanceId(const SysDevice& d, int iface) {
  return drivers::UsbInterfaceInstanceId(d.dd, iface, DeviceInstanceId(d));
}

bool HostBackend::Impl::Bound(const std::u16string& id) {
  auto it = bindings_.find(PalCaseFold(id));
  return it != bindings_.end() && it->second.bound;
}

bool HostBackend::Impl::Switching(const std::u16string& id) {
  auto it = bindings_.find(PalCaseFold(id));
  return it != bindings_.end() && it->second.switching;
}

void HostBackend::Impl::FillDeviceNode(Node& n, const SysDevice& d) {
  const USB_DEVICE_DESCRIPTOR& dd = d.dd;
  bool bound = Bound(n.instanceId);
  pal::DeviceNodeProperties& p = n.props;
  drivers::UsbClassTriple first;
  if (!d.interfaces.empty()) {
    first = {d.interfaces[0].cls, d.interfaces[0].subClass, d.interfaces[0].protocol};
  }
  drivers::FillUsbDeviceIds(dd, d.IsComposite(), d.interfaces.empty() ? nullptr : &first, &p);
  // The node's service is the kernel driver that has it: the hub driver, or the driver of
  // its first interface; a composite device is the composite parent.
  std::string driver = d.IsHub() ? "usbhub" : d.IsComposite() ? "usbccgp" : "";
  if (driver.empty() && !d.interfaces.empty()) driver = d.interfaces[0].driver;
  p.service = bound ? drivers::kSharingService : U16(driver);
  p.description = bound ? drivers::kSharedDeviceDescription
                        : U16(!d.product.empty() ? d.product
                                                 : (d.IsHub() ? "Generic USB Hub" : "USB Device"));
  p.friendlyName.clear();
  p.hasAddress = true;
  p.address = static_cast<DWORD>(d.port);
  p.hasBusType = true;
  p.busType = pal::GUID_BUS_TYPE_USB;
  if (d.IsHub()) {
    n.interfaces = {{pal::GUID_DEVINTERFACE_USB_HUB,
                     InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_USB_HUB)}};
  } else {
    n.interfaces = {drivers::UsbNodeInterface(n.instanceId, bound)};
  }
}

void HostBackend::Impl::FillInterfaceNode(Node& n, const SysDevice& d, const SysInterface& i) {
  bool bound = Bound(n.instanceId);
  pal::DeviceNodeProperties& p = n.props;
  drivers::FillUsbInterfaceIds(d.dd, i.number, {i.cls, i.subClass, i.protocol}, &p);
  p.service = bound ? drivers::kSharingService : U16(i.driver);
  p.description = bound ? drivers::kSharedDeviceDescription
                        : U16(d.product.empty() ? "USB Device" : d.product);
  p.friendlyName.clear();
  p.hasAddress = false;
  p.address = 0;
  p.hasBusType = true;
  p.busType = pal::GUID_BUS_TYPE_USB;
  p.locationInfo.clear();
  n.iface = i.number;
  n.syspath = d.syspath;
  n.interfaces = {drivers::UsbNodeInterface(n.instanceId, bound)};
}

void HostBackend::Impl::VisitHub(const SysDevice& hub, DEVINST parent, int hcdIndex, int ordinal) {
  std::vector<const SysDevice*> children;
  for (auto& [path, d] : devices_) {
    if (d.parent == hub.syspath) children.push_back(&d);
  }
  std::sort(children.begin(), children.end(),
            [](const SysDevice* a, const SysDevice* b) { return a->port < b->port; });
  for (const SysDevice* d : children) {
    auto away = awayScans_.find(d->syspath);
    if (away != awayScans_.end() && away->second > 0) continue;
    if (!d->valid) {
      // A device whose descriptors make no sense is refused: no node, one log line.
      if (refusedLogged_.insert(d->syspath).second) {
        Log(kLogError, "usbhost: device %s (bus %d address %d) refused: %s", d->sysname.c_str(), d->busnum,
            d->devnum, d->invalidWhy.c_str());
      }
      continue;
    }
    std::u16string id = DeviceInstanceId(*d);
    Node& n = Touch(id, d->IsHub() ? Kind::kHub : Kind::kDevice, parent);
    n.syspath = d->syspath;
    n.hcdIndex = hcdIndex;
    FillDeviceNode(n, *d);
    n.props.locationInfo = drivers::UsbLocationInfo(d->port, ordinal);
    if (!n.present) Arrive(n);
    DEVINST self = n.devInst;
    if (d->IsHub()) {
      VisitHub(*d, self, hcdIndex, static_cast<int>(self));
      continue;
    }
    if (d->IsComposite() && !Bound(id)) {
      for (const SysInterface& i : d->interfaces) {
        Node& in = Touch(InterfaceInstanceId(*d, i.number), Kind::kInterface, self);
        in.hcdIndex = hcdIndex;
        FillInterfaceNode(in, *d, i);
        if (!in.present) Arrive(in);
      }
    }
  }
}

void HostBackend::Impl::Arrive(Node& n) {
  n.present = true;
  drivers::MarkNodePresent(n.devInst, false, &n.props);
  if (n.kind == Kind::kDevice || n.kind == Kind::kInterface) {
    // A device the loader was asked to substitute gets the sharing driver whenever it comes.
    Binding& b = bindings_[PalCaseFold(n.instanceId)];
    if (b.pending && !b.bound) b.apply = true;
  }
}

void HostBackend::Impl::Depart(Node& n) {
  n.present = false;
  drivers::MarkNodeAbsent(&n.props);
  for (const auto& [cls, path] : n.interfaces) QueueNote(pal::DBT_DEVICEREMOVECOMPLETE, cls, path);
  // A device away for a port cycle is still on the bus: its shared object stays. Any other
  // that departs is gone, also when something is seen in its place (the device as it is
  // being removed, or enumerated again, and refused while its descriptors cannot be read).
  auto away = awayScans_.find(n.syspath);
  const bool cycled = away != awayScans_.end() && away->second > 0 && devices_.count(n.syspath);
  if (!cycled) DropShared(PalCaseFold(n.instanceId));
}

void HostBackend::Impl::DropShared(const std::u16string& key) {
  auto it = shared_.find(key);
  if (it == shared_.end()) return;
  std::shared_ptr<SharedObject> o = it->second;
  shared_.erase(it);
  if (installed_) pal::UnregisterDevice(o->name);
  {
    pal::MutexLock lock(&o->mu);
    MarkGone(o);
  }
  bindings_[key].bound = false;
  regOps_.push_back({o->instanceId, false});
  WriteRecord();
  Log(kLogInfo, "usbhost: shared device %s is gone", U8(o->instanceId).c_str());
}

void HostBackend::Impl::Refresh() {
  ReadDevices(&devices_);
  // A shared device whose place holds another enumeration now (unplugged and plugged again
  // between two scans, or seen while it was being enumerated anew) is gone, although its
  // place is not empty: its node may never depart. The binding is carried out again on the
  // device there, when it is seen.
  std::vector<std::u16string> stale;
  for (auto& [key, o] : shared_) {
    auto d = devices_.find(o->syspath);
    // (A number that could not be read is no other enumeration: the device is being removed,
    // and its departure says so.)
    if (d != devices_.end() && !Switching(o->instanceId) && d->second.devnum > 0 &&
        (d->second.busnum != o->device.busnum || d->second.devnum != o->device.devnum)) {
      stale.push_back(key);
    }
  }
  for (const std::u16string& key : stale) {
    DropShared(key);
    Binding& b = bindings_[key];
    if (b.pending) b.apply = true;
  }
  const ScanStart start = BeginScan();
  Node& root = Touch(u"HTREE\\ROOT\\0", Kind::kRoot, 0);
  root.present = root.props.present = true;
  DEVINST rootInst = root.devInst;
  std::vector<const SysDevice*> roots;
  for (auto& [path, d] : devices_) {
    if (d.rootHub) roots.push_back(&d);
  }
  std::sort(roots.begin(), roots.end(),
            [](const SysDevice* a, const SysDevice* b) { return a->busnum < b->busnum; });
  for (const SysDevice* r : roots) {
    int index = r->busnum - 1;
    std::u16string hcId = U16("USBHC\\BUS_" + Hex(r->busnum, 3) + "\\0");
    Node& hn = Touch(hcId, Kind::kHcd, rootInst);
    hn.syspath = r->syspath;
    hn.hcdIndex = index;
    hn.props.service = U16(r->hcDriver.empty() ? "usbhc" : r->hcDriver);
    hn.props.description = u"USB Host Controller";
    hn.props.hardwareIds = {u"USBHC\\BUS"};
    hn.props.hasBusType = false;
    hn.interfaces = {{pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                      InterfacePath(hcId, pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER)}};
    if (!hn.present) Arrive(hn);
    std::u16string rid = U16(std::string(r->speedMbps >= 5000 ? "USB\\ROOT_HUB30\\" : "USB\\ROOT_HUB20\\") +
                             "4&0&" + std::to_string(r->busnum));
    Node& rn = Touch(rid, Kind::kRootHub, hn.devInst);
    rn.syspath = r->syspath;
    rn.hcdIndex = index;
    rn.props.service = u"usbhub";
    rn.props.description = u"USB Root Hub";
    rn.props.hardwareIds = {r->speedMbps >= 5000 ? u"USB\\ROOT_HUB30" : u"USB\\ROOT_HUB20"};
    rn.props.compatibleIds.clear();
    rn.props.hasBusType = true;
    rn.props.busType = pal::GUID_BUS_TYPE_USB;
    rn.interfaces = {{pal::GUID_DEVINTERFACE_USB_HUB, InterfacePath(rid, pal::GUID_DEVINTERFACE_USB_HUB)}};
    if (!rn.present) Arrive(rn);
    VisitHub(*r, rn.devInst, index, static_cast<int>(rn.devInst));
  }
  for (auto& [d, n] : nodes_) {
    if (!n.seen && n.present) Depart(n);
  }
  // Substitutions due now (after a port cycle or an arrival) are carried out.
  for (DEVINST d : order_) {
    Node& n = nodes_[d];
    if (!n.present || (n.kind != Kind::kDevice && n.kind != Kind::kInterface)) continue;
    Binding& b = bindings_[PalCaseFold(n.instanceId)];
    if (!b.apply) continue;
    b.apply = false;
    // Carried out by RunDeferred, outside mu_.
    PlanBindings(n, &due_);
  }
  // A shared device with an interface that a kernel driver holds: it was reset from elsewhere
  // (another program, a resume that resets it), and usbfs let go of every interface it held
  // while the kernel probed its own drivers on them; or it was detached as it arrived, before
  // the kernel had configured it and made its interfaces. The binding asks for the sharing
  // driver: they are taken (by RunDeferred, outside mu_).
  for (auto& [key, o] : shared_) {
    auto b = bindings_.find(key);
    if (b == bindings_.end() || !b->second.bound || !b->second.pending || b->second.switching ||
        b->second.retaking) {
      continue;
    }
    auto d = devices_.find(o->syspath);
    // Enumerated anew: dropped above, and shared again as it is seen.
    if (d == devices_.end() || d->second.devnum != o->device.devnum) continue;
    Retaking r{o, {}};
    for (const SysInterface& i : d->second.interfaces) {
      if ((o->iface < 0 || i.number == o->iface) && !i.driver.empty() && i.driver != "usbfs") {
        r.interfaces.push_back(i.number);
      }
    }
    if (r.interfaces.empty()) continue;
    b->second.retaking = true;
    retake_.push_back(std::move(r));
  }
  // A device bound as a whole shows no interface nodes.
  for (auto& [d, n] : nodes_) {
    if (n.kind != Kind::kInterface || !n.present) continue;
    auto parent = nodes_.find(n.props.parent);
    if (parent != nodes_.end() && Bound(parent->second.instanceId)) {
      n.seen = false;
      Depart(n);
    }
  }
  // Arrival notes for the nodes (and interfaces) that came; an interface that went away while
  // the node stayed (shared, or given back) is removed.
  AnnounceScan(start, true, [this](DWORD event, const GUID& cls, const std::u16string& path) {
    QueueNote(event, cls, path);
  });
  // Host controllers, hubs and shared objects in the device namespace follow presence.
  if (installed_) {
    std::set<std::u16string> want;
    for (auto& [d, n] : nodes_) {
      if (!n.present) continue;
      if (n.kind == Kind::kHcd && n.hcdIndex >= 0 && n.hcdIndex < 10) {
        want.insert(U16("HCD" + std::to_string(n.hcdIndex)));
      }
      if (n.kind == Kind::kHcd || n.kind == Kind::kRootHub || n.kind == Kind::kHub) {
        for (const auto& [cls, path] : n.interfaces) want.insert(pal::DeviceNameFromPath(path));
      }
    }
    for (auto& [id, o] : shared_) want.insert(o->name);
    want.insert(u"zqusbload2");
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (!want.count(*it)) {
        pal::UnregisterDevice(*it);
        it = registered_.erase(it);
      } else {
        want.erase(*it);
        ++it;
      }
    }
    for (const auto& name : want) {
      if (pal::RegisterDevice(name, MakeHostDriver(name)) == ERROR_SUCCESS) registered_.push_back(name);
    }
  }
  for (auto it = awayScans_.begin(); it != awayScans_.end();) {
    it = it->second > 0 ? std::next(it) : awayScans_.erase(it);
  }
}

void HostBackend::Impl::QueueNote(DWORD event, const GUID& cls, const std::u16string& path) {
  {
    pal::MutexLock lock(&noteMu_);
    notes_.push_back(Note{event, cls, path});
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void HostBackend::Impl::RunDeferred() {
  std::vector<std::pair<std::u16string, bool>> ops;
  std::vector<Closing> closing;
  {
    pal::RecursiveMutexLock lock(&mu_);
    ops.swap(regOps_);
  }
  {
    pal::MutexLock lock(&closeMu_);
    closing.swap(toClose_);
  }
  // Closed with no lock held but the object's io (no blocking call of its own is then under
  // way).
  for (Closing& c : closing) {
    if (c.object) {
      pal::RecursiveTimedMutexLock io(&c.object->io, pal::kDeferLock);
      if (!io.TryLock()) {
        // Its last blocking call is still out; the next round closes it.
        pal::MutexLock lock(&closeMu_);
        toClose_.push_back(std::move(c));
        continue;
      }
      {
        pal::MutexLock lock(&c.object->mu);
        if (!c.object->flights.empty()) continue;  // the last transfer back closes it
        c.handle = c.object->handle;
        c.fd = c.object->fd;
        c.object->handle = nullptr;
        c.object->fd = -1;
      }
    }
    if (c.fd >= 0) {
      // Not under the object's lock: the reaper takes its own lock first, then an object's.
      pal::MutexLock reap(&reapMu_);
      reapFds_.erase(c.fd);
    }
    if (c.handle) libusb_close(c.handle);
    if (c.fd >= 0) ::close(c.fd);
  }
  std::vector<Retaking> retake;
  {
    pal::RecursiveMutexLock lock(&mu_);
    retake.swap(retake_);
  }
  for (const Retaking& r : retake) {
    if (BeginWork()) {
      Retake(r.object, r.interfaces);
      EndWork();
    }
    pal::RecursiveMutexLock lock(&mu_);
    bindings_[PalCaseFold(r.object->instanceId)].retaking = false;
  }
  // Substitutions an arrival made due, each under its device's own lock.
  std::vector<Change> due;
  {
    pal::RecursiveMutexLock lock(&mu_);
    due.swap(due_);
  }
  if (!due.empty()) {
    if (BeginWork()) {
      CarryOut(&due);
      EndWork();
    } else {
      // The stop came first: the switches never started, and end here.
      pal::RecursiveMutexLock lock(&mu_);
      for (const Change& c : due) bindings_[PalCaseFold(c.instanceId)].switching = false;
      EndSwitch();
    }
    pal::RecursiveMutexLock lock(&mu_);
    Refresh();
    ops.insert(ops.end(), regOps_.begin(), regOps_.end());
    regOps_.clear();
  }
  // The loader's mark on the node's hardware key, where the plug manager reads it.
  for (const auto& [id, set] : ops) drivers::WriteSubstitutedMark(id, set);
}

void HostBackend::Impl::DeliverNotes() {
  std::deque<Note> notes;
  {
    pal::MutexLock lock(&noteMu_);
    notes.swap(notes_);
  }
  for (const Note& note : notes) callbacks_.Deliver(note.event, note.cls, note.path);
}

void HostBackend::Impl::MonitorLoop() {
  int monitorFd = monitor_ ? udev_monitor_get_fd(monitor_) : -1;
  while (!stop_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {monitorFd, POLLIN, 0}};
    int n = poll(fds, monitorFd >= 0 ? 2 : 1, 1000);
    if (stop_) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    bool changed = false;
    if (n > 0 && monitorFd >= 0 && (fds[1].revents & POLLIN)) {
      while (udev_device* d = udev_monitor_receive_device(monitor_)) {
        udev_device_unref(d);
        changed = true;
      }
    }
    if (changed) {
      pal::RecursiveMutexLock lock(&mu_);
      Refresh();
    }
    RunDeferred();  // also closes the handles the reaper left
    DeliverNotes();
  }
}

// ---------------------------------------------------------------------------------------------
// Device setup backend.

DWORD HostBackend::Impl::EnumerateNodes(const std::u16string& enumerator,
                                         std::vector<DEVINST>* out) {
  out->clear();
  {
    pal::RecursiveMutexLock lock(&mu_);
    Refresh();
    pal::node_table::ListNodes(nodes_, order_, enumerator, out);
    if (PalEqualNoCase(enumerator, u"USB")) {
      // A cycled port stays away for this scan; the device shows up again at the next.
      for (auto& [path, scans] : awayScans_) {
        if (scans > 0) --scans;
      }
    }
  }
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD HostBackend::Impl::GetDeviceRegistryDword(const std::u16string& instanceId,
                                                 const std::u16string& valueName, DWORD* value) {
  pal::RecursiveMutexLock lock(&mu_);
  if (!PalEqualNoCase(valueName, u"ZqSubst") || !Bound(instanceId)) return ERROR_FILE_NOT_FOUND;
  *value = 1;
  return ERROR_SUCCESS;
}

// Linux has no switch that takes a host controller off the bus and back from user space
// without unbinding its PCI driver, which would drop every other device on it as well.
DWORD HostBackend::Impl::DisableNode(DEVINST node, DWORD) {
  pal::RecursiveMutexLock lock(&mu_);
  if (!nodes_.count(node)) return ERROR_NOT_FOUND;
  return ERROR_NOT_SUPPORTED;
}

DWORD HostBackend::Impl::EnableNode(DEVINST node, DWORD) {
  pal::RecursiveMutexLock lock(&mu_);
  if (!nodes_.count(node)) return ERROR_NOT_FOUND;
  return ERROR_NOT_SUPPORTED;
}

}  // namespace usbhost
